// Swap areas: swapon and swapoff, the slot use counts, handing out free slots by priority, the
// read-back of every slot of an area that is switched off, and the /proc/swaps text.
#include <asm/cacheflush.h>
#include <tavro/blkdev.h>
#include <tavro/buffer.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mm.h>
#include <tavro/mm_file.h>
#include <tavro/mmzone.h>
#include <tavro/namei.h>
#include <tavro/pagemap.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/swap.h>
#include <tavro/timex.h>
#include <tavro/user.h>
#include <tavro/vmalloc.h>

#include "internal.h"
#include "swap_area.h"
#include "swap_header.h"

swap_info_struct swap_info[max_swapfiles];
unsigned nr_swapfiles;
swap_list_t swap_list = {-1, -1};
long nr_swap_pages;
long total_swap_pages;

namespace {

int least_priority;
int swap_overflow;

const char bad_file[] = "Bad swap file entry ";
const char unused_file[] = "Unused swap file entry ";
const char bad_offset[] = "Bad swap offset entry ";
const char unused_offset[] = "Unused swap offset entry ";

// --- handing out slots ------------------------------------------------------------------------

unsigned long scan_swap_map(swap_info_struct *si)
{
	unsigned long offset;
	if (si->cluster_nr) {
		while (si->cluster_next <= si->highest_bit) {
			offset = si->cluster_next++;
			if (si->swap_map[offset])
				continue;
			si->cluster_nr--;
			goto got_page;
		}
	}
	si->cluster_nr = swapfile_cluster;

	// A run of a whole cluster of free slots.
	offset = si->lowest_bit;
	for (;;) {
		const unsigned long last = offset + swapfile_cluster - 1;
		if (last >= si->highest_bit)
			break;
		unsigned long used = 0;
		for (unsigned long nr = offset; nr <= last; nr++)
			if (si->swap_map[nr]) {
				used = nr + 1;
				break;
			}
		if (!used)
			goto got_page;
		offset = used;
	}
	// First fit; lowest moves past the used slots.
	for (offset = si->lowest_bit; offset <= si->highest_bit; offset++) {
		if (si->swap_map[offset]) {
			si->lowest_bit = offset + 1;
			continue;
		}
		goto got_page;
	}
	si->lowest_bit = si->max;
	si->highest_bit = 0;
	return 0;

got_page:
	if (offset == si->lowest_bit)
		si->lowest_bit++;
	if (offset == si->highest_bit)
		si->highest_bit--;
	if (si->lowest_bit > si->highest_bit) {
		si->lowest_bit = si->max;
		si->highest_bit = 0;
	}
	si->swap_map[offset] = 1;
	nr_swap_pages--;
	si->cluster_next = offset + 1;
	return offset;
}

} // namespace

swp_entry get_swap_page()
{
	swp_entry entry = {0};
	irq_guard g;
	int type = swap_list.next;
	if (type < 0 || nr_swap_pages <= 0)
		return entry;
	bool wrapped = false;
	while (type >= 0) {
		swap_info_struct *p = &swap_info[type];
		if ((p->flags & swp_writeok) == swp_writeok) {
			if (unsigned long offset = scan_swap_map(p)) {
				entry = make_swp_entry(type, offset);
				// Round robin among areas of equal priority.
				const int next = p->next;
				swap_list.next = (next >= 0 && swap_info[next].prio == p->prio)
							 ? next
							 : swap_list.head;
				return entry;
			}
		}
		type = p->next;
		if (!wrapped && (type < 0 || p->prio != swap_info[type].prio)) {
			type = swap_list.head;
			wrapped = true;
		}
	}
	return entry;
}

namespace {

swap_info_struct *swap_info_get(swp_entry entry)
{
	if (!entry.val)
		return nullptr;
	const char *why;
	const unsigned type = swp_type(entry);
	const unsigned long offset = swp_offset(entry);
	swap_info_struct *p;
	if (type >= nr_swapfiles) {
		why = bad_file;
	} else if (p = &swap_info[type], !(p->flags & swp_used)) {
		why = unused_file;
	} else if (offset >= p->max) {
		why = bad_offset;
	} else if (!p->swap_map[offset]) {
		why = unused_offset;
	} else {
		if (swap_list.next >= 0 && p->prio > swap_info[swap_list.next].prio)
			swap_list.next = type;
		return p;
	}
	printk(KERN_ERR "swap_free: %s%08lx\n", why, (unsigned long)entry.val);
	return nullptr;
}

// The count after the decrement.
int swap_entry_free(swap_info_struct *p, unsigned long offset)
{
	int count = p->swap_map[offset];
	if (count < swap_map_max) {
		count--;
		p->swap_map[offset] = static_cast<u16>(count);
		if (!count) {
			if (offset < p->lowest_bit)
				p->lowest_bit = offset;
			if (offset > p->highest_bit)
				p->highest_bit = offset;
			nr_swap_pages++;
		}
	}
	return count;
}

} // namespace

int swap_duplicate(swp_entry entry)
{
	const unsigned type = swp_type(entry);
	if (type >= nr_swapfiles) {
		printk(KERN_ERR "swap_dup: %s%08lx\n", bad_file, (unsigned long)entry.val);
		return 0;
	}
	swap_info_struct *p = &swap_info[type];
	const unsigned long offset = swp_offset(entry);
	irq_guard g;
	if (offset >= p->max || !p->swap_map[offset])
		return 0;
	u16 &count = p->swap_map[offset];
	if (count == swap_map_bad_slot)
		return 0;
	if (count < swap_map_max - 1) {
		count++;
		return 1;
	}
	count = swap_map_max;
	if (swap_overflow++ < 5)
		printk(KERN_WARNING "swap_dup: swap entry overflow\n");
	return 1;
}

void swap_free(swp_entry entry)
{
	irq_guard g;
	if (swap_info_struct *p = swap_info_get(entry))
		swap_entry_free(p, swp_offset(entry));
}

void free_swap_and_cache(swp_entry entry)
{
	page *pg = nullptr;
	{
		irq_guard g;
		swap_info_struct *p = swap_info_get(entry);
		if (!p)
			return;
		if (swap_entry_free(p, swp_offset(entry)) == 1)
			pg = find_trylock_page(&swapper_space, entry.val);
	}
	if (!pg)
		return;
	get_page(pg);
	// Only the cache holds it now, or swap is short: the slot goes, the data stays dirty in
	// memory for whoever still has the page.
	if (pg->count - (pg->buffers ? 1 : 0) == 2 || 2 * nr_swap_pages < total_swap_pages) {
		delete_from_swap_cache(pg);
		page_set(pg, pg_dirty);
	}
	unlock_page(pg);
	put_page(pg);
}

int exclusive_swap_page(page *p)
{
	swp_entry entry = {p->index};
	irq_guard g;
	swap_info_struct *si = swap_info_get(entry);
	if (!si)
		return 0;
	return si->swap_map[swp_offset(entry)] == 1 && p->count - (p->buffers ? 1 : 0) == 2;
}

int remove_exclusive_swap_page(page *p)
{
	BUG_ON(!page_test(p, pg_locked));
	if (p->mapping != &swapper_space)
		return 0;
	if (p->count - (p->buffers ? 1 : 0) != 2)
		return 0;
	swp_entry entry = {p->index};
	{
		irq_guard g;
		swap_info_struct *si = swap_info_get(entry);
		if (!si || si->swap_map[swp_offset(entry)] != 1)
			return 0;
		__delete_from_swap_cache(p);
		page_set(p, pg_dirty);
	}
	if (p->buffers)
		discard_bh_page(p, 0, 0);
	swap_free(entry);
	put_page(p);
	return 1;
}

int is_swap_partition(kdev dev)
{
	for (unsigned i = 0; i < nr_swapfiles; i++)
		if ((swap_info[i].flags & swp_used) && swap_info[i].swap_device == dev)
			return 1;
	return 0;
}

int valid_swaphandles(swp_entry entry, unsigned long *offset)
{
	if (!page_cluster)
		return 0;
	swap_info_struct *si = &swap_info[swp_type(entry)];
	unsigned long toff = (swp_offset(entry) >> page_cluster) << page_cluster;
	int i = 1 << page_cluster;
	if (!toff) {
		toff++;
		i--;
	}
	*offset = toff;
	int ret = 0;
	while (i--) {
		if (toff >= si->max || !si->swap_map[toff] ||
		    si->swap_map[toff] == swap_map_bad_slot)
			break;
		toff++;
		ret++;
	}
	return ret;
}

bool get_swaphandle_info(swp_entry entry, unsigned long *offset, kdev *dev, inode **swapf)
{
	const unsigned type = swp_type(entry);
	const char *why;
	swap_info_struct *p;
	*offset = swp_offset(entry);
	if (type >= nr_swapfiles) {
		why = bad_file;
	} else if (p = &swap_info[type], *offset >= p->max && *offset) {
		why = bad_offset;
	} else if (p->swap_map && !p->swap_map[*offset]) {
		why = unused_offset;
	} else if (!(p->flags & swp_used)) {
		why = unused_file;
	} else {
		*dev = p->swap_device;
		*swapf = nullptr;
		if (*dev)
			return true;
		if (p->swap_file) {
			*swapf = p->swap_file->d_inode;
			return true;
		}
		printk(KERN_ERR "rw_swap_page: no swap file or device\n");
		return false;
	}
	printk(KERN_ERR "rw_swap_page: %s%08lx\n", why, (unsigned long)entry.val);
	return false;
}

// --- swapoff: bringing every slot of an area back -------------------------------------------------

namespace {

// An entry of the region's page tables that names the slot becomes the page again.
void unuse_pte(vm_area_struct *vma, pte_t *pte, swp_entry entry, page *p)
{
	pte_t e = *pte;
	if (pte_none(e) || pte_present(e) || e != swp_entry_to_pte(entry))
		return;
	get_page(p);
	*pte = pte_mkold(mk_pte(p, vma->vm_page_prot));
	swap_free(entry);
	vma->vm_mm->rss++;
}

void unuse_vma(vm_area_struct *vma, swp_entry entry, page *p)
{
	BUG_ON(vma->vm_start >= vma->vm_end);
	pgd_t *dir = pgd_offset(vma->vm_mm, vma->vm_start);
	unsigned long address = vma->vm_start;
	const unsigned long end = vma->vm_end;
	while (address < end) {
		unsigned long next = (address + pgdir_size) & pgdir_mask;
		if (!next || next > end)
			next = end;
		if (pgd_bad(*dir)) {
			pgd_ERROR(*dir);
			pgd_clear(dir);
		} else if (!pgd_none(*dir)) {
			for (unsigned long a = address; a < next; a += PAGE_SIZE)
				unuse_pte(vma, pte_offset(dir, a), entry, p);
		}
		address = next;
		dir++;
	}
}

void unuse_process(mm_struct *mm, swp_entry entry, page *p)
{
	for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
		unuse_vma(vma, entry, p);
}

mm_struct *mm_after(mm_struct *mm)
{
	return list<mm_struct, &mm_struct::mmlist>::item_of(mm->mmlist.next);
}

void mm_get(mm_struct *mm)
{
	irq_guard g;
	mm->mm_users++;
}

bool slot_in_use(const swap_info_struct *si, unsigned long i)
{
	return si->swap_map[i] && si->swap_map[i] != swap_map_bad_slot;
}

// The next in-use slot after prev up to the end, else from slot 1 up to prev; 0 when none is
// left (free and bad slots are passed over).
unsigned long find_next_to_unuse(const swap_info_struct *si, unsigned long prev)
{
	for (unsigned long i = prev + 1; i < si->max; i++)
		if (slot_in_use(si, i))
			return i;
	for (unsigned long i = 1; i <= prev && i < si->max; i++)
		if (slot_in_use(si, i))
			return i;
	return 0;
}

// Every slot of the area is read back and every reference to it (page tables, tmpfs files)
// replaced by the page; 0, or -ENOMEM when a page could not be had.
int try_to_unuse(unsigned type)
{
	swap_info_struct *si = &swap_info[type];
	mm_struct *start_mm = &init_mm;
	mm_get(start_mm);
	bool reset_overflow = false;
	int retval = 0;
	unsigned long i = 0;

	while ((i = find_next_to_unuse(si, i))) {
		const swp_entry entry = make_swp_entry(type, i);
		u16 *swap_map = &si->swap_map[i];
		page *p = read_swap_cache_async(entry);
		if (!p) {
			if (!*swap_map)
				continue; // freed while we slept
			retval = -ENOMEM;
			break;
		}
		// The start space is about to go away: begin again from the list head.
		if (start_mm->mm_users == 1) {
			mmput(start_mm);
			start_mm = &init_mm;
			mm_get(start_mm);
		}
		wait_on_page(p);
		lock_page(p);

		int swcount = *swap_map;
		if (swcount > 1) {
			_flush_page_to_ram(p);
			if (start_mm == &init_mm)
				shmem_unuse(entry, p);
			else
				unuse_process(start_mm, entry, p);
		}
		if (*swap_map > 1) {
			// Round the list from the start; the first space of this round that lowers
			// the count is where the next slot's search begins (unless the start did).
			bool set_start = *swap_map >= swcount;
			mm_struct *new_start = start_mm;
			for (mm_struct *mm = mm_after(start_mm); *swap_map > 1 && mm != start_mm;
			     mm = mm_after(mm)) {
				swcount = *swap_map;
				if (mm == &init_mm) {
					set_start = true;
					shmem_unuse(entry, p);
				} else {
					unuse_process(mm, entry, p);
				}
				if (set_start && *swap_map < swcount) {
					if (new_start != start_mm)
						mmput(new_start);
					mm_get(mm);
					new_start = mm;
					set_start = false;
				}
			}
			if (new_start != start_mm) {
				mmput(start_mm);
				start_mm = new_start;
			}
		}

		// A saturated count goes back to the swap cache's one reference. The slot stays in
		// use, so the free count does not change: it grows when that reference goes below.
		if (*swap_map == swap_map_max) {
			irq_guard g;
			*swap_map = 1;
			reset_overflow = true;
		}

		BUG_ON((*swap_map > 0) != (p->mapping == &swapper_space));
		if (*swap_map > 1 && page_test(p, pg_dirty)) {
			rw_swap_page(1, p);
			lock_page(p);
		}
		if (p->mapping == &swapper_space)
			delete_from_swap_cache(p);
		page_set(p, pg_dirty);
		unlock_page(p);
		put_page(p);
		if (current->need_resched)
			schedule();
	}
	mmput(start_mm);
	if (reset_overflow) {
		printk(KERN_WARNING "swapoff: cleared swap entry overflow\n");
		swap_overflow = 0;
	}
	return retval;
}

// Links area type into the priority list before the first area of lower or equal priority.
void link_by_priority(int type)
{
	swap_info_struct *p = &swap_info[type];
	int prev = -1;
	int i = swap_list.head;
	for (; i >= 0; i = swap_info[i].next) {
		if (p->prio >= swap_info[i].prio)
			break;
		prev = i;
	}
	p->next = i;
	if (prev < 0) {
		swap_list.head = swap_list.next = type;
	} else {
		swap_info[prev].next = type;
	}
}

unsigned long used_slots(const swap_info_struct *p)
{
	unsigned long used = 0;
	for (unsigned long j = 0; j < p->max; j++)
		if (p->swap_map[j] && p->swap_map[j] != swap_map_bad_slot)
			used++;
	return used;
}

// The read's completion unlocked the header page; the buffers the read gave it go with it.
void release_header(page *header)
{
	lock_page(header);
	discard_bh_page(header, 0, 0);
	unlock_page(header);
	__free_pages(header, 0);
}

} // namespace

extern "C" long sys_swapoff(const char *specialfile)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	lookup_state nd;
	int err = user_path_walk(specialfile, &nd);
	if (err)
		return err;

	int prev = -1, type;
	swap_info_struct *p = nullptr;
	{
		irq_guard g;
		for (type = swap_list.head; type >= 0; type = swap_info[type].next) {
			p = &swap_info[type];
			if ((p->flags & swp_writeok) == swp_writeok && p->swap_file == nd.dentry)
				break;
			prev = type;
		}
		if (type < 0) {
			err = -EINVAL;
		} else {
			if (prev < 0)
				swap_list.head = p->next;
			else
				swap_info[prev].next = p->next;
			if (type == swap_list.next)
				swap_list.next = swap_list.head;
			nr_swap_pages -= p->pages;
			total_swap_pages -= p->pages;
			p->flags = swp_used;
		}
	}
	if (err) {
		path_release(&nd);
		return err;
	}

	err = try_to_unuse(type);
	if (err) {
		irq_guard g;
		link_by_priority(type);
		nr_swap_pages += p->pages;
		total_swap_pages += p->pages;
		p->flags = swp_writeok;
		path_release(&nd);
		return err;
	}
	// The opener's reference swapon took goes with the device.
	if (p->swap_device)
		blkdev_put(p->swap_file->d_inode->i_bdev, bdev_file);
	path_release(&nd);

	lookup_state held = {};
	held.dentry = p->swap_file;
	held.mnt = p->swap_vfsmnt;
	u16 *map;
	{
		irq_guard g;
		map = p->swap_map;
		p->swap_file = nullptr;
		p->swap_vfsmnt = nullptr;
		p->swap_device = 0;
		p->max = 0;
		p->swap_map = nullptr;
		p->flags = 0;
	}
	path_release(&held);
	vfree(map);
	return 0;
}

extern "C" long sys_swapon(const char *specialfile, int swap_flags)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	swap_info_struct *p;
	unsigned type;
	{
		irq_guard g;
		for (type = 0; type < nr_swapfiles; type++)
			if (!(swap_info[type].flags & swp_used))
				break;
		if (type >= max_swapfiles)
			return -EPERM;
		if (type >= nr_swapfiles)
			nr_swapfiles = type + 1;
		p = &swap_info[type];
		*p = {};
		p->flags = swp_used;
		p->next = -1;
	}
	bool used_least = false;
	if (swap_flags & 0x8000) {
		p->prio = swap_flags & 0x7fff;
	} else {
		p->prio = --least_priority;
		used_least = true;
	}

	lookup_state nd = {};
	bool have_path = false;
	bdev *bd = nullptr;
	page *header = nullptr;
	u16 *map = nullptr;
	unsigned long maxpages = 0; // the area's size in pages, 0 when unknown
	swap_header_info info{};
	inode *swap_inode;
	int error = user_path_walk(specialfile, &nd);
	if (error)
		goto bad_swap;
	have_path = true;
	p->swap_file = nd.dentry;
	p->swap_vfsmnt = nd.mnt;
	swap_inode = nd.dentry->d_inode;

	if (S_ISBLK(swap_inode->i_mode)) {
		const kdev dev = swap_inode->i_rdev;
		p->swap_device = dev;
		set_blocksize(dev, PAGE_SIZE);
		error = bd_acquire(swap_inode);
		if (error)
			goto bad_swap;
		// The opener's own reference on the record, which blkdev_put drops (and a failed
		// blkdev_get already has); the node's binding keeps the one bd_acquire took.
		bd = bdget(dev);
		error = -ENOMEM;
		if (!bd)
			goto bad_swap;
		error = blkdev_get(bd, FMODE_READ | FMODE_WRITE, 0, bdev_file);
		if (error) {
			bd = nullptr;
			goto bad_swap;
		}
		set_blocksize(dev, PAGE_SIZE);
		error = -ENODEV;
		if (!dev || (blk_size[MAJOR(dev)] && !blk_size[MAJOR(dev)][MINOR(dev)]))
			goto bad_swap;
		if (blk_size[MAJOR(dev)])
			maxpages = blk_size[MAJOR(dev)][MINOR(dev)] >> (PAGE_SHIFT - 10);
	} else if (S_ISREG(swap_inode->i_mode)) {
		maxpages = static_cast<unsigned long>(swap_inode->i_size >> PAGE_SHIFT);
	} else {
		error = -EINVAL;
		goto bad_swap;
	}

	error = -EBUSY;
	for (unsigned i = 0; i < nr_swapfiles; i++) {
		swap_info_struct *q = &swap_info[i];
		if (i == type || !q->swap_file)
			continue;
		if (q->swap_file->d_inode->i_mapping == swap_inode->i_mapping)
			goto bad_swap;
	}

	header = _alloc_pages(gfp_user, 0);
	if (!header) {
		printk("Unable to start swapping: out of memory :-)\n");
		error = -ENOMEM;
		goto bad_swap;
	}
	lock_page(header);
	rw_swap_page_nolock(0, make_swp_entry(type, 0),
			    reinterpret_cast<char *>(page_address(header)));

	{
		u8 *hdr = reinterpret_cast<u8 *>(page_address(header));
		info = swap_header_read(hdr);
		// The map comes before the size checks: a header claiming more slots than
		// memory could map is refused for want of memory, whatever the area's size.
		if (info.error == swap_header_error::none) {
			error = -ENOMEM;
			// A map larger than the machine's memory cannot be had.
			if (info.max * sizeof(u16) > num_physpages * PAGE_SIZE)
				goto bad_swap;
			map = static_cast<u16 *>(__vmalloc(info.max * sizeof(u16),
							   gfp_kernel_highmem, pte_kernel_prot));
			if (!map)
				goto bad_swap;
			error = -EINVAL;
			if (!swap_header_fill_map(hdr, info, map))
				goto bad_swap;
			info.error = swap_header_check_size(info, maxpages);
		}
		error = -EINVAL;
		switch (info.error) {
		case swap_header_error::none:
			break;
		case swap_header_error::no_signature:
			printk("Unable to find swap-space signature\n");
			goto bad_swap;
		case swap_header_error::bad_version:
			printk(KERN_WARNING "Unable to handle swap header version %d\n",
			       static_cast<int>(info.version));
			goto bad_swap;
		case swap_header_error::too_short:
			printk(KERN_WARNING "Swap area shorter than signature indicates\n");
			goto bad_swap;
		case swap_header_error::empty:
			printk(KERN_WARNING "Empty swap-file\n");
			goto bad_swap;
		default:
			goto bad_swap;
		}
	}

	// A swap file is read and written through its block map: a hole would let the slot's
	// blocks land wherever the filesystem put nothing, so every page of it must be mapped.
	if (!p->swap_device) {
		error = -EINVAL;
		if (!mapping_has_bmap(swap_inode))
			goto bad_swap;
		const unsigned per_page = PAGE_SIZE >> swap_inode->i_sb->s_blocksize_bits;
		for (unsigned long slot = 0; slot < info.max; slot++)
			for (unsigned k = 0; k < per_page; k++)
				if (!mapping_bmap(swap_inode,
						  static_cast<int>(slot * per_page + k)))
					goto bad_swap;
	}

	{
		irq_guard g;
		p->swap_map = map;
		p->lowest_bit = info.lowest;
		p->highest_bit = info.highest;
		p->max = info.max;
		p->pages = info.good;
		p->cluster_next = 1;
		p->flags = swp_writeok;
		nr_swap_pages += info.good;
		total_swap_pages += info.good;
		link_by_priority(type);
	}
	printk(KERN_INFO "Adding Swap: %dk swap-space (priority %d)\n",
	       static_cast<int>(info.good << (PAGE_SHIFT - 10)), p->prio);
	release_header(header);
	return 0;

bad_swap:
	if (bd)
		blkdev_put(bd, bdev_file);
	{
		irq_guard g;
		p->swap_device = 0;
		p->swap_file = nullptr;
		p->swap_vfsmnt = nullptr;
		p->swap_map = nullptr;
		p->flags = 0;
		if (used_least)
			++least_priority;
	}
	if (map)
		vfree(map);
	if (have_path)
		path_release(&nd);
	if (header)
		release_header(header);
	return error;
}

int get_swaparea_info(char *buf)
{
	char *page_buf = reinterpret_cast<char *>(__get_free_pages(gfp_kernel, 0));
	if (!page_buf)
		return -ENOMEM;
	int len = sprintf(buf, "Filename\t\t\tType\t\tSize\tUsed\tPriority\n");
	for (unsigned i = 0; i < nr_swapfiles; i++) {
		swap_info_struct *p = &swap_info[i];
		if (!(p->flags & swp_used) || !p->swap_map)
			continue;
		char *path = __d_path(p->swap_file, p->swap_vfsmnt, current->fs->root,
				      current->fs->rootmnt, page_buf, PAGE_SIZE);
		// A path can be nearly a page long: a line that does not fit into the page is
		// left out rather than written past it.
		const int room = static_cast<int>(PAGE_SIZE) - len;
		const int n = snprintf(buf + len, static_cast<size_t>(room), "%-31s %s%d\t%d\t%d\n",
				       path, p->swap_device ? "partition\t" : "file\t\t",
				       p->pages << (PAGE_SHIFT - 10),
				       static_cast<int>(used_slots(p) << (PAGE_SHIFT - 10)), p->prio);
		if (n < room)
			len += n;
		else
			buf[len] = 0;
	}
	free_pages(reinterpret_cast<unsigned long>(page_buf), 0);
	return len;
}

void si_swapinfo(sysinfo *val)
{
	unsigned long used = 0;
	irq_guard g;
	for (unsigned i = 0; i < nr_swapfiles; i++)
		if (swap_info[i].flags == swp_used && swap_info[i].swap_map)
			used += used_slots(&swap_info[i]);
	val->freeswap = nr_swap_pages + used;
	val->totalswap = total_swap_pages + used;
}
