// In-kernel tests of reclaim and swap: a swap area on a RAM disk unit, a program whose
// anonymous memory is larger than what is free, swapoff while its pages are out, the
// out-of-memory killer with no swap, and kswapd bringing a zone back above its watermark.
#include "../memory/internal.h"
#include "../memory/reclaim_rules.h"
#include "../memory/swap_area.h"
#include "ktest.h"
#include "namefs_fixture.h"
#include "pagefile_fixture.h"
#include "swap_fixture.h"
#include "user_mode.h"
#include <abi/fcntl.h>
#include <abi/stat.h>
#include <asm/uaccess.h>
#include <tavro/blkdev.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/irq.h>
#include <tavro/mm.h>
#include <tavro/mm_file.h>
#include <tavro/mmzone.h>
#include <tavro/namei.h>
#include <tavro/pagemap.h>
#include <tavro/rd.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/string.h>
#include <tavro/swap.h>
#include <tavro/timex.h>
#include <tavro/user.h>

// The programs are ktest/user/swap_hog.c and swap_shared.c.
extern "C" char ktest_user_swap_hog[], ktest_user_swap_hog_end[];
extern "C" char ktest_user_swap_shared[], ktest_user_swap_shared_end[];

namespace {

// Kernel pages held until only `leave` pages are free.
struct memory_hog {
	page_list held;
	unsigned long n = 0;
	explicit memory_hog(unsigned long leave)
	{
		held.init();
		while (nr_free_pages() > leave && grab())
			;
	}
	// One more page; false when none could be had.
	bool grab()
	{
		page *p = _alloc_pages(gfp_kernel, 0);
		if (!p)
			return false;
		held.push_front(p);
		n++;
		return true;
	}
	void release()
	{
		while (page *p = held.pop_front())
			__free_pages(p, 0);
		n = 0;
	}
	~memory_hog() { release(); }
};

// The next failure of reclaim is the tenth of a burst that began a second ago: the killer acts
// at once instead of after a second of failures (its rate rule is checked on the host).
void arm_the_killer()
{
	oom_burst.first = (u32)jiffies - 100;
	oom_burst.last = (u32)jiffies;
	oom_burst.count = 9;
}

zone *kernel_zone()
{
	return contig_page_data.node_zonelists[gfp_kernel & gfp_zone_mask].zones[0];
}

} // namespace

KTEST(swapon_reads_the_header_and_swapoff_gives_the_slots_back)
{
	const long free_before = nr_swap_pages, total_before = total_swap_pages;
	{
		swap_disk d(64);
		KT_EXPECT(d.fd >= 0);
		KT_EXPECT_EQ(sys_swapon("/swap", 0), 0);
		KT_EXPECT_EQ(nr_swap_pages, free_before + 63);
		KT_EXPECT_EQ(total_swap_pages, total_before + 63);
		KT_EXPECT(is_swap_partition(MKDEV(RAMDISK_MAJOR, swap_unit)));
		// The same area twice is refused.
		KT_EXPECT_EQ(sys_swapon("/swap", 0), -EBUSY);
		char *text = reinterpret_cast<char *>(__get_free_page(gfp_kernel));
		int len = get_swaparea_info(text);
		KT_EXPECT(len > 0);
		if (len > 0) {
			text[len] = 0;
			KT_EXPECT(strstr(text, "Filename\t\t\tType\t\tSize\tUsed\tPriority\n") ==
				  text);
			KT_EXPECT(strstr(text,
					 "/swap                           partition\t252\t0\t-"));
		}
		free_page(reinterpret_cast<unsigned long>(text));
		sysinfo si = {};
		si_swapinfo(&si);
		KT_EXPECT_EQ(si.totalswap, total_before + 63);
		KT_EXPECT_EQ(sys_swapoff("/swap"), 0);
		KT_EXPECT_EQ(nr_swap_pages, free_before);
		KT_EXPECT_EQ(total_swap_pages, total_before);
		KT_EXPECT(!is_swap_partition(MKDEV(RAMDISK_MAJOR, swap_unit)));
		KT_EXPECT_EQ(sys_swapoff("/swap"), -EINVAL);
	}
	{
		// Bad slots: listed ones are never handed out; one at the slot count is refused
		// after the list is applied, and the area is left off.
		const u32 bad[] = {2, 3, 64};
		swap_disk d(64, bad, 3);
		KT_EXPECT_EQ(sys_swapon("/swap", 0), -EINVAL);
		KT_EXPECT_EQ(total_swap_pages, total_before);
	}
	{
		const u32 bad[] = {2, 3};
		swap_disk d(64, bad, 2);
		KT_EXPECT_EQ(sys_swapon("/swap", 0x8000 | 5), 0);
		KT_EXPECT_EQ(total_swap_pages, total_before + 61);
		// Slots come out from 1 up, passing the bad ones.
		swp_entry a = get_swap_page(), b = get_swap_page();
		KT_EXPECT_EQ(swp_offset(a), 1);
		KT_EXPECT_EQ(swp_offset(b), 4);
		KT_EXPECT_EQ(nr_swap_pages, free_before + 59);
		// A slot's uses: one more and two less frees it.
		KT_EXPECT_EQ(swap_duplicate(a), 1);
		swap_free(a);
		swap_free(a);
		swap_free(b);
		KT_EXPECT_EQ(nr_swap_pages, free_before + 61);
		KT_EXPECT_EQ(swap_duplicate(a), 0); // free now
		KT_EXPECT_EQ(sys_swapoff("/swap"), 0);
	}
	{
		// A header that claims more slots than the unit has pages is refused as too short;
		// one whose use map would be larger than memory is refused for want of memory
		// before its size is looked at.
		struct row {
			u32 slots;
			long result;
		} rows[] = {{(u32)(rd_length[swap_unit] / PAGE_SIZE + 1), -EINVAL},
			    {0xfffffe, -ENOMEM}};
		for (const row &r : rows) {
			swap_disk d(8);
			u8 *buf = reinterpret_cast<u8 *>(__get_free_page(gfp_kernel));
			sys_lseek((unsigned)d.fd, 0, 0);
			sys_read((unsigned)d.fd, reinterpret_cast<char *>(buf), PAGE_SIZE);
			put_le32(buf + 1028, r.slots);
			sys_lseek((unsigned)d.fd, 0, 0);
			sys_write((unsigned)d.fd, reinterpret_cast<char *>(buf), PAGE_SIZE);
			free_page(reinterpret_cast<unsigned long>(buf));
			KT_EXPECT_EQ(sys_swapon("/swap", 0), r.result);
			KT_EXPECT_EQ(total_swap_pages, total_before);
		}
	}
}

KTEST(proc_swaps_leaves_out_a_line_that_would_run_past_its_page)
{
	swap_disk d(8);
	// A device node for the same unit at the end of a path of 4079 characters (16
	// directories of 250-character names and one of 60): its line is longer than a page.
	static char path[4096];
	char name[252];
	memset(name, 'd', 250);
	name[250] = 0;
	unsigned len = 0;
	unsigned dirs = 0;
	for (; dirs < 17; dirs++) {
		if (dirs == 16)
			name[60] = 0;
		len += sprintf(path + len, "/%s", name);
		KT_EXPECT_EQ(sys_mkdir(path, 0755), 0);
	}
	sprintf(path + len, "/s");
	KT_EXPECT_EQ(strlen(path), 4079u);
	KT_EXPECT_EQ(sys_mknod(path, S_IFBLK | 0600, MKDEV(RAMDISK_MAJOR, swap_unit)), 0);
	KT_EXPECT_EQ(sys_swapon(path, 0), 0);
	// The text goes into one page; the page after it must stay as it was.
	char *text = reinterpret_cast<char *>(__get_free_pages(gfp_kernel, 1));
	KT_EXPECT(text != nullptr);
	if (text) {
		memset(text + PAGE_SIZE, 0xa5, PAGE_SIZE);
		const int n = get_swaparea_info(text);
		bool untouched = true;
		for (unsigned i = PAGE_SIZE; i < 2 * PAGE_SIZE; i++)
			untouched &= static_cast<u8>(text[i]) == 0xa5;
		KT_EXPECT(untouched);
		KT_EXPECT_EQ(n, (int)strlen("Filename\t\t\tType\t\tSize\tUsed\tPriority\n"));
		free_pages(reinterpret_cast<unsigned long>(text), 1);
	}
	KT_EXPECT_EQ(sys_swapoff(path), 0);
	sys_unlink(path);
	*strrchr(path, '/') = 0;
	while (dirs--) {
		sys_rmdir(path);
		*strrchr(path, '/') = 0;
	}
}

namespace {
constexpr unsigned second_swap_unit = 12;
} // namespace

KTEST(areas_of_equal_priority_take_turns_and_a_higher_one_fills_first)
{
	swap_disk d(8);
	long fd2 = write_swap_area("/swap2", second_swap_unit, 8);
	KT_EXPECT(d.fd >= 0 && fd2 >= 0);
	struct row {
		int first_prio, second_prio;
		// The area (0 /swap, 1 /swap2) of each of the 14 slots handed out.
		const char *areas;
	} rows[] = {
		// The area switched on last stands first among equals; then they alternate.
		{0x8000 | 5, 0x8000 | 5, "10101010101010"},
		// The higher one is used until it is full.
		{0x8000 | 3, 0x8000 | 7, "11111110000000"},
		{0x8000 | 7, 0x8000 | 3, "00000001111111"},
		// Without a priority each later area gets a lower one: the first fills first.
		{0, 0, "00000001111111"},
	};
	for (const row &r : rows) {
		KT_EXPECT_EQ(sys_swapon("/swap", r.first_prio), 0);
		KT_EXPECT_EQ(sys_swapon("/swap2", r.second_prio), 0);
		unsigned second = 0;
		while (second + 1 < max_swapfiles &&
		       swap_info[second].swap_device != MKDEV(RAMDISK_MAJOR, second_swap_unit))
			second++;
		swp_entry got[14];
		char areas[15] = {};
		for (unsigned i = 0; i < 14; i++) {
			got[i] = get_swap_page();
			areas[i] = got[i].val ? (swp_type(got[i]) == second ? '1' : '0') : '-';
		}
		KT_EXPECT(!strcmp(areas, r.areas));
		if (strcmp(areas, r.areas))
			printk("# priorities %#x and %#x gave %s\n", r.first_prio, r.second_prio, areas);
		// Both are full now.
		KT_EXPECT_EQ(get_swap_page().val, 0u);
		for (swp_entry e : got)
			swap_free(e);
		KT_EXPECT_EQ(sys_swapoff("/swap2"), 0);
		KT_EXPECT_EQ(sys_swapoff("/swap"), 0);
	}
	if (fd2 >= 0)
		sys_close((unsigned)fd2);
	sys_unlink("/swap2");
	rd_drop_unit(second_swap_unit);
}

KTEST(a_slot_duplicated_to_its_limit_stays_in_use_until_swapoff)
{
	const long free_before = nr_swap_pages, total_before = total_swap_pages;
	swap_disk d(64);
	KT_EXPECT_EQ(sys_swapon("/swap", 0), 0);
	const u32 start = log_end;
	const swp_entry e = get_swap_page();
	KT_EXPECT_EQ(swp_offset(e), 1);
	// Count 1 from get_swap_page; the 0x7ffe-th duplicate saturates it at 0x7fff.
	bool counted = true;
	for (unsigned i = 1; i < 0x7ffe; i++)
		counted &= swap_duplicate(e) == 1;
	KT_EXPECT(counted);
	KT_EXPECT_EQ(count_in_log(start, "swap_dup: swap entry overflow"), 0u);
	for (unsigned i = 0; i < 10; i++)
		KT_EXPECT_EQ(swap_duplicate(e), 1);
	KT_EXPECT_EQ(count_in_log(start, "swap_dup: swap entry overflow"), 5u);
	// A saturated slot is never freed by its users.
	for (unsigned i = 0; i < 100; i++)
		swap_free(e);
	KT_EXPECT_EQ(nr_swap_pages, free_before + 62);
	KT_EXPECT_EQ(swap_duplicate(e), 1);
	// swapoff clears it, says so, and leaves the free count as it was before swapon.
	KT_EXPECT_EQ(sys_swapoff("/swap"), 0);
	KT_EXPECT_EQ(count_in_log(start, "swapoff: cleared swap entry overflow"), 1u);
	KT_EXPECT_EQ(count_in_log(start, "swap_dup: swap entry overflow"), 5u);
	KT_EXPECT_EQ(nr_swap_pages, free_before);
	KT_EXPECT_EQ(total_swap_pages, total_before);
}

namespace {
int (*file_bmap)(page_mapping *, long);
// The test file's block map with a hole at file block 21 (in slot 5).
int bmap_with_a_hole(page_mapping *m, long block)
{
	return block == 21 ? 0 : file_bmap(m, block);
}
} // namespace

KTEST(a_swap_file_is_used_through_its_block_map_and_one_with_holes_is_refused)
{
	page_file pf(16 * PAGE_SIZE);
	long fd = pf.open(O_RDWR);
	u8 *buf = reinterpret_cast<u8 *>(__get_free_page(gfp_kernel));
	KT_EXPECT(fd >= 0 && buf);
	if (fd < 0 || !buf)
		return;
	memset(buf, 0, PAGE_SIZE);
	put_le32(buf + 1024, 1);
	put_le32(buf + 1028, 16);
	memcpy(buf + 4086, "SWAPSPACE2", 10);
	KT_EXPECT_EQ(sys_write((unsigned)fd, reinterpret_cast<char *>(buf), PAGE_SIZE), PAGE_SIZE);
	free_page(reinterpret_cast<unsigned long>(buf));
	sys_close((unsigned)fd);
	pf.sync(); // swap reads the disk, not the file's cache

	// Its blocks would be written through the hole: refused, and nothing is left on.
	file_bmap = pf_aops.bmap;
	pf_aops.bmap = bmap_with_a_hole;
	const long total_before = total_swap_pages;
	KT_EXPECT_EQ(sys_swapon("/f", 0), -EINVAL);
	pf_aops.bmap = file_bmap;
	KT_EXPECT_EQ(total_swap_pages, total_before);

	KT_EXPECT_EQ(sys_swapon("/f", 0), 0);
	KT_EXPECT_EQ(total_swap_pages, total_before + 15);
	char *text = reinterpret_cast<char *>(__get_free_page(gfp_kernel));
	int len = get_swaparea_info(text);
	if (len > 0) {
		text[len] = 0;
		KT_EXPECT(strstr(text, "/f                              file\t\t60\t0\t"));
	}
	free_page(reinterpret_cast<unsigned long>(text));
	// A page written to a slot lands in the file's blocks of that slot, on the disk.
	pf_synchronous = true;
	page *p = _alloc_pages(gfp_user, 0);
	u8 *data = reinterpret_cast<u8 *>(page_address(p));
	for (unsigned k = 0; k < PAGE_SIZE; k++)
		data[k] = (u8)(k * 13 + 7);
	const swp_entry e = get_swap_page();
	KT_EXPECT_EQ(swp_offset(e), 1);
	KT_EXPECT_EQ(add_to_swap_cache(p, e), 0);
	swap_free(e);
	rw_swap_page(WRITE, p);
	wait_on_page(p);
	KT_EXPECT(!page_test(p, pg_error));
	KT_EXPECT(!memcmp(pf.disk_at(swp_offset(e) * PAGE_SIZE), data, PAGE_SIZE));
	// And reads back from there.
	memset(data, 0, PAGE_SIZE);
	lock_page(p);
	rw_swap_page(READ, p);
	wait_on_page(p);
	KT_EXPECT(page_test(p, pg_uptodate));
	KT_EXPECT_EQ(data[100], (u8)(100 * 13 + 7));
	lock_page(p);
	delete_from_swap_cache(p);
	unlock_page(p);
	put_page(p);
	pf_synchronous = false;
	KT_EXPECT_EQ(sys_swapoff("/f"), 0);
	KT_EXPECT_EQ(total_swap_pages, total_before);
}

KTEST(a_failed_swap_write_leaves_the_page_dirty_in_the_swap_cache)
{
	swap_disk d(64);
	KT_EXPECT_EQ(sys_swapon("/swap", 0), 0);
	const kdev dev = MKDEV(RAMDISK_MAJOR, swap_unit);
	page *p = _alloc_pages(gfp_user, 0);
	KT_EXPECT(p != nullptr);
	if (!p)
		return;
	u32 *words = reinterpret_cast<u32 *>(page_address(p));
	for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
		words[i] = i * 3 + 1;
	const swp_entry e = get_swap_page();
	KT_EXPECT_EQ(add_to_swap_cache(p, e), 0); // locks the page
	swap_free(e); // as if the entry that held the slot had gone: the cache keeps its use
	// Reclaim's write, which fails: the unit looks one block long for a while, so the slot
	// lies beyond its end.
	KT_EXPECT(blk_size[RAMDISK_MAJOR] != nullptr);
	if (!blk_size[RAMDISK_MAJOR])
		return;
	int &unit_size = blk_size[RAMDISK_MAJOR][MINOR(dev)];
	const int saved_size = unit_size;
	unit_size = 1;
	page_set(p, pg_launder);
	rw_swap_page(WRITE, p);
	wait_on_page(p);
	KT_EXPECT(page_test(p, pg_error));
	unit_size = saved_size;
	put_page(p); // only the cache holds it now: freeable, were its data on disk
	zone *z = contig_page_data.node_zonelists[gfp_user & gfp_zone_mask].zones[0];
	for (int i = 0; i < 50 && page_test(p, pg_error); i++)
		try_to_free_pages(z, gfp_noio, 0);
	// Kept, dirty again for a later write, with its data.
	page *q = lookup_swap_cache(e);
	KT_EXPECT(q == p);
	if (q == p) {
		KT_EXPECT(page_test(p, pg_dirty) && !page_test(p, pg_error));
		bool same = true;
		for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
			same &= words[i] == i * 3 + 1;
		KT_EXPECT(same);
		lock_page(p);
		delete_from_swap_cache(p);
		unlock_page(p);
	}
	if (q)
		put_page(q);
	KT_EXPECT_EQ(nr_swap_pages, total_swap_pages);
	KT_EXPECT_EQ(sys_swapoff("/swap"), 0);
}

KTEST(anonymous_memory_larger_than_free_memory_goes_to_swap_and_comes_back_intact)
{
	swap_disk d(512);
	KT_EXPECT_EQ(sys_swapon("/swap", 0), 0);
	const u32 swapped_before = kstat.pswpout;
	const u32 pages = 400;
	{
		memory_hog hog(200);
		const u32 args[] = {pages, 0};
		user_image img = {ktest_user_swap_hog, ktest_user_swap_hog_end};
		img.args = args;
		img.nargs = 2;
		user_process up;
		KT_EXPECT(up.start(img));
		KT_EXPECT_EQ(up.wait_exit(), 0);
		KT_EXPECT_EQ(up.shared()[2], 0); // no page lost
		KT_EXPECT(kstat.pswpout - swapped_before >= pages - 200);
	}
	// Every slot the program used is free again after its exit.
	KT_EXPECT_EQ(nr_swap_pages, total_swap_pages);
	KT_EXPECT_EQ(sys_swapoff("/swap"), 0);
}

KTEST(swapoff_brings_the_pages_of_a_living_program_back)
{
	swap_disk d(512);
	KT_EXPECT_EQ(sys_swapon("/swap", 0), 0);
	const u32 pages = 400;
	const u32 args[] = {pages, 1};
	user_image img = {ktest_user_swap_hog, ktest_user_swap_hog_end};
	img.args = args;
	img.nargs = 2;
	user_process up;
	memory_hog hog(200);
	KT_EXPECT(up.start(img));
	// A program that died on the way has no address space left to look at.
	const bool reached = up.wait_checkpoint(1, 100000);
	KT_EXPECT(reached);
	if (!reached) {
		sys_swapoff("/swap");
		return;
	}
	const long used = total_swap_pages - nr_swap_pages;
	KT_EXPECT(used >= (long)pages - 200);
	const unsigned long rss_out = up.mm()->rss;
	// Room for the pages to come back.
	hog.release();
	KT_EXPECT_EQ(sys_swapoff("/swap"), 0);
	KT_EXPECT_EQ(total_swap_pages, 0);
	KT_EXPECT(up.mm()->rss >= rss_out + used - 8);
	up.resume(1);
	KT_EXPECT_EQ(up.wait_exit(), 0);
	KT_EXPECT_EQ(up.shared()[2], 0);
}

KTEST(a_shared_anonymous_mapping_stays_one_memory_for_parent_and_child_through_swap)
{
	swap_disk d(512);
	KT_EXPECT_EQ(sys_swapon("/swap", 0), 0);
	const u32 pages = 400;
	const u32 args[] = {pages};
	user_image img = {ktest_user_swap_shared, ktest_user_swap_shared_end};
	img.args = args;
	img.nargs = 1;
	user_process up;
	KT_EXPECT(up.start(img));
	// The child waits while the pages go out: they are the tmpfs file's, which reclaim moves
	// to the swap cache and writes.
	KT_EXPECT(up.wait_checkpoint(1, 100000));
	{
		// All that is free and 250 pages more, which reclaim has to find.
		memory_hog hog(~0ul);
		const unsigned long want = nr_free_pages() + 250;
		while (hog.n < want && hog.grab())
			;
		KT_EXPECT(total_swap_pages - nr_swap_pages >= 250);
	}
	up.resume(1);
	KT_EXPECT_EQ(up.wait_exit(), 0);
	volatile u32 *r = up.shared();
	KT_EXPECT((int)r[4] > 0);
	KT_EXPECT_EQ(r[2], 0); // the child saw the parent's data
	KT_EXPECT_EQ(r[3], 0); // the parent sees the child's
	// The file went with its last mapping, and its slots with it.
	KT_EXPECT_EQ(nr_swap_pages, total_swap_pages);
	KT_EXPECT_EQ(sys_swapoff("/swap"), 0);
}

namespace {

constexpr unsigned long tmpfs_base = 0x20000000;
constexpr unsigned tmpfs_pages = 64;

struct tmpfs_case {
	file *f;
	long used_out; // slots in use once the pages were pushed out
	bool mapped_ok, data_ok;
};

// In a space of its own: maps the file, writes every page, pushes memory out until the pages
// are in swap, reads them back (faults through the file's vector), and unmaps.
int tmpfs_pages_through_swap(void *arg)
{
	auto *c = static_cast<tmpfs_case *>(arg);
	mm_struct *mm = current->mm;
	const unsigned long len = tmpfs_pages * PAGE_SIZE;
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(c->f, tmpfs_base, len, prot_read | prot_write,
					map_shared | map_fixed, 0);
	up_write(&mm->mmap_sem);
	c->mapped_ok = a == tmpfs_base;
	if (!c->mapped_ok)
		return 1;
	bool ok = true;
	for (unsigned i = 0; i < tmpfs_pages; i++)
		ok &= put_user(i * 7 + 3, user_ptr<u32>(tmpfs_base + i * PAGE_SIZE)) == 0;
	{
		memory_hog hog(~0ul);
		const unsigned long want = nr_free_pages() + tmpfs_pages / 2;
		while (hog.n < want && hog.grab())
			;
		c->used_out = total_swap_pages - nr_swap_pages;
	}
	for (unsigned i = 0; i < tmpfs_pages; i++) {
		u32 v = 0;
		ok &= get_user(v, user_ptr<const u32>(tmpfs_base + i * PAGE_SIZE)) == 0 &&
		      v == i * 7 + 3;
	}
	c->data_ok = ok;
	// Out again, so that the truncation finds them in swap.
	{
		memory_hog hog(~0ul);
		const unsigned long want = nr_free_pages() + tmpfs_pages / 2;
		while (hog.n < want && hog.grab())
			;
	}
	down_write(&mm->mmap_sem);
	do_munmap(mm, tmpfs_base, len);
	up_write(&mm->mmap_sem);
	return 0;
}

} // namespace

KTEST(tmpfs_pages_go_to_swap_and_truncation_frees_the_slots_beyond_the_end)
{
	swap_disk d(512);
	KT_EXPECT_EQ(sys_swapon("/swap", 0), 0);
	// The largest file is allowed, one byte more is not.
	KT_EXPECT_EQ(ptr_err(shmem_file_setup("big", 0x20080010001ll)), -EINVAL);
	file *f = shmem_file_setup("pages", tmpfs_pages * PAGE_SIZE);
	KT_EXPECT(!is_err(f));
	if (is_err(f)) {
		sys_swapoff("/swap");
		return;
	}
	tmpfs_case c = {f, 0, false, false};
	KT_EXPECT_EQ(run_in_new_space(tmpfs_pages_through_swap, &c), 0);
	KT_EXPECT(c.mapped_ok && c.data_ok);
	KT_EXPECT(c.used_out >= (long)tmpfs_pages / 2);
	const long used = total_swap_pages - nr_swap_pages;
	KT_EXPECT(used >= (long)tmpfs_pages / 2);
	// Cut to 16 pages: every slot of the pages beyond goes, those of the first 16 stay.
	inode *i = f->f_dentry->d_inode;
	down(&i->i_sem);
	KT_EXPECT_EQ(vmtruncate(i, 16 * PAGE_SIZE), 0);
	up(&i->i_sem);
	const long kept = total_swap_pages - nr_swap_pages;
	KT_EXPECT(kept <= 16);
	KT_EXPECT(kept >= used - (long)(tmpfs_pages - 16));
	// The file goes with its last user, and its slots with it.
	fput(f);
	KT_EXPECT_EQ(nr_swap_pages, total_swap_pages);
	KT_EXPECT_EQ(sys_swapoff("/swap"), 0);
}

namespace {
void drop_raw_io(user_process *)
{
	current->cap_effective &= ~(1u << CAP_SYS_RAWIO);
}
} // namespace

KTEST(without_swap_the_out_of_memory_killer_ends_the_hog)
{
	KT_EXPECT_EQ(total_swap_pages, 0);
	// The mapping itself is allowed; its pages are what cannot be had.
	const int old_overcommit = sysctl_overcommit_memory;
	sysctl_overcommit_memory = 1;
	// A process with the raw-I/O capability is asked to end (SIGTERM), others are killed.
	struct row {
		void (*setup)(user_process *);
		unsigned status;
	} rows[] = {{drop_raw_io, SIGKILL}, {nullptr, SIGTERM}};
	for (const row &r : rows) {
		arm_the_killer();
		memory_hog hog(150);
		const u32 args[] = {400, 0};
		user_image img = {ktest_user_swap_hog, ktest_user_swap_hog_end};
		img.args = args;
		img.nargs = 2;
		img.setup = r.setup;
		user_process up;
		KT_EXPECT(up.start(img));
		KT_EXPECT_EQ(up.wait_exit(), r.status);
		// The system goes on: the hog's memory is back.
		hog.release();
		KT_EXPECT(nr_free_pages() > 400);
	}
	sysctl_overcommit_memory = old_overcommit;
}

KTEST(the_out_of_memory_killer_never_chooses_init)
{
	KT_EXPECT_EQ(total_swap_pages, 0);
	// The only process with an address space is made to look like init for a while: the
	// killer finds nobody and says so instead of killing it (or panicking).
	const u32 args[] = {64, 1};
	user_image img = {ktest_user_swap_hog, ktest_user_swap_hog_end};
	img.args = args;
	img.nargs = 2;
	user_process up;
	KT_EXPECT(up.start(img));
	KT_EXPECT(up.wait_checkpoint(1, 100000));
	task *t = up.tsk();
	const int pid = t->pid;
	t->pid = 1;
	arm_the_killer();
	const int result = out_of_memory();
	t->pid = pid;
	KT_EXPECT_EQ(result, -ENOMEM);
	KT_EXPECT(!(t->flags & PF_MEMDIE));
	up.resume(1);
	KT_EXPECT_EQ(up.wait_exit(), 0);
}

KTEST(an_allocation_nothing_can_satisfy_fails_when_only_init_could_be_killed)
{
	KT_EXPECT_EQ(total_swap_pages, 0);
	// The only process with an address space is made to look like init: the killer spares
	// it, and the allocation that nothing can satisfy fails (with nobody at all to choose the
	// system would panic instead, which the boot with two megabytes shows).
	const u32 args[] = {64, 1};
	user_image img = {ktest_user_swap_hog, ktest_user_swap_hog_end};
	img.args = args;
	img.nargs = 2;
	user_process up;
	KT_EXPECT(up.start(img));
	KT_EXPECT(up.wait_checkpoint(1, 100000));
	task *t = up.tsk();
	const int pid = t->pid;
	t->pid = 1;
	arm_the_killer();
	{
		// Takes every page it can get: the allocation that finally fails ends the loop,
		// where a retry for ever would hang here.
		memory_hog hog(0);
		t->pid = pid;
		KT_EXPECT(hog.n > 0);
		// The last pass hands out pages while more than pages_min + 1 are free.
		KT_EXPECT(nr_free_pages() <= kernel_zone()->pages_min + 1);
		KT_EXPECT(!(t->flags & PF_MEMDIE));
		const unsigned long held = hog.n;
		hog.release();
		KT_EXPECT(nr_free_pages() > held / 2);
	}
	up.resume(1);
	KT_EXPECT_EQ(up.wait_exit(), 0);
}

KTEST(kswapd_brings_a_zone_back_above_its_high_watermark)
{
	// Memory kswapd can free in one reclaim call: clean cache pages of a file, read first so
	// that they lie at the tail of the inactive list. Swapped anonymous memory alone does not
	// do: each of its pages is freed only on a third encounter (unmapped, written, dropped),
	// and the swap area's own RAM disk pages, which never leave memory, fill the scan budget
	// of the first priorities; kswapd gives such a zone up after one failed call.
	constexpr unsigned cached = 80;
	page_file pf(cached * PAGE_SIZE);
	long fd = pf.open(O_RDONLY);
	char *buf = reinterpret_cast<char *>(__get_free_page(gfp_kernel));
	KT_EXPECT(fd >= 0 && buf);
	if (fd < 0 || !buf) {
		free_page(reinterpret_cast<unsigned long>(buf));
		return;
	}
	for (unsigned i = 0; i < cached; i++)
		KT_EXPECT_EQ(sys_read((unsigned)fd, buf, PAGE_SIZE), PAGE_SIZE);
	free_page(reinterpret_cast<unsigned long>(buf));
	sys_close((unsigned)fd);
	KT_EXPECT_EQ(inode_mapping_pages(pf.i), cached);

	swap_disk d(512);
	KT_EXPECT_EQ(sys_swapon("/swap", 0), 0);
	zone *z = kernel_zone();
	const u32 args[] = {300, 1};
	user_image img = {ktest_user_swap_hog, ktest_user_swap_hog_end};
	img.args = args;
	img.nargs = 2;
	user_process up;
	KT_EXPECT(up.start(img));
	KT_EXPECT(up.wait_checkpoint(1, 100000));
	{
		// Just below the low watermark: the allocation wakes kswapd without reclaiming
		// itself.
		memory_hog hog(z->pages_low - 2);
		KT_EXPECT(z->free_pages < z->pages_low);
		for (int i = 0; i < 20 && z->need_balance; i++) {
			current->state = TASK_INTERRUPTIBLE;
			schedule_timeout(1);
		}
		KT_EXPECT(!z->need_balance);
		KT_EXPECT(z->free_pages > z->pages_high);
		// kswapd's work, not a leftover cache's: the file's pages went.
		KT_EXPECT(inode_mapping_pages(pf.i) < cached);
	}
	up.resume(1);
	KT_EXPECT_EQ(up.wait_exit(), 0);
	KT_EXPECT_EQ(up.shared()[2], 0);
	KT_EXPECT_EQ(sys_swapoff("/swap"), 0);
}
