// The memory devices of character major 1 (physical and kernel memory, null, zero, full and the
// two random devices), and chr_dev_init, which registers them and starts the other character
// device layers in order.
#include <abi/fcntl.h>
#include <asm/memory.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/fb.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mem_devices.h>
#include <tavro/miscdevice.h>
#include <tavro/mm.h>
#include <tavro/mm_file.h>
#include <tavro/mmzone.h>
#include <tavro/pgtable.h>
#include <tavro/printk.h>
#include <tavro/random.h>
#include <tavro/rwsem.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/tty.h>
#include <tavro/user.h>
#include <tavro/vmalloc.h>

// Serves several unlike devices from one major number by giving each opened file the operation
// table of its minor. An open arrives at memory_open, which replaces f_op from devlist and runs
// the new table's own open, so later reads and writes go straight to the chosen device. Physical
// and kernel memory share the seek, the mapping and the privilege check at open; they differ in
// whether the position is an offset into RAM or a kernel virtual address. The null, zero and full
// devices are put together from a few shared handlers that keep no position.
#define MEM_MAJOR 1

namespace {

constexpr u32 vm_reserved = 0x80000; // never swapped out
constexpr u32 open_sync = 0x10;      // the synchronous open flag

// The physical end of RAM.
inline unsigned long phys_end()
{
	// high_memory is a kernel virtual address. Taking off KSEG0 gives the physical one, the
	// reverse of the KSEG0 + p by which read_mem and write_mem reach a physical byte.
	return high_memory - KSEG0;
}

inline unsigned long pos32(const s64 *ppos)
{
	// Keeps the low 32 bits, so position 0x100000010 addresses byte 0x10.
	return (unsigned long)(u32)*ppos;
}

// --- /dev/mem and /dev/kmem ---

long do_write_mem(void *p, const char *buf, size_t count, s64 *ppos)
{
	if (copy_from_user(p, user_ptr<const void>(buf), count))
		return -EFAULT;
	*ppos += count;
	return (long)count;
}

long read_mem(file *, char *buf, size_t count, s64 *ppos)
{
	unsigned long p = pos32(ppos), end = phys_end();
	// At or past the end of RAM the read reports end of file. The test also keeps end - p below
	// from wrapping: with end 0x2000000 and p 0x1FFFFF0, a request for 64 bytes is cut to 16.
	if (p >= end)
		return 0;
	if (count > end - p)
		count = end - p;
	if (copy_to_user(user_ptr<void>(buf), reinterpret_cast<void *>(KSEG0 + p), count))
		return -EFAULT;
	*ppos += count;
	return (long)count;
}

long write_mem(file *, const char *buf, size_t count, s64 *ppos)
{
	unsigned long p = pos32(ppos), end = phys_end();
	if (p >= end)
		return 0;
	if (count > end - p)
		count = end - p;
	return do_write_mem(reinterpret_cast<void *>(KSEG0 + p), buf, count, ppos);
}

int mmap_mem(file *f, vm_area_struct *vma)
{
	unsigned long offset = vma->vm_pgoff << PAGE_SHIFT;
	// Device memory beyond RAM, or a synchronous open, is mapped uncached.
	if (offset >= phys_end() || (f->f_flags & open_sync)) {
		// The cache field is cleared before the new mode goes in, since an OR alone would mix it
		// with the old one.
		vma->vm_page_prot = (vma->vm_page_prot & ~pte_cache_mask) | 0x400;
		vma->vm_flags |= vm_io;
	}
	vma->vm_flags |= vm_reserved;
	if (remap_page_range(vma->vm_start, offset, vma->vm_end - vma->vm_start, vma->vm_page_prot))
		return -EAGAIN;
	return 0;
}

// The position is a kernel virtual address. The part below high_memory is copied straight from it;
// what remains goes through vread into a kernel page and from there to the user. A read that
// crosses high_memory uses both ways and returns the sum.
long read_kmem(file *, char *buf, size_t count, s64 *ppos)
{
	unsigned long p = pos32(ppos);
	long read = 0;
	if (p < high_memory) {
		size_t n = count;
		if (n > high_memory - p)
			n = high_memory - p;
		if (copy_to_user(user_ptr<void>(buf), reinterpret_cast<void *>(p), n))
			return -EFAULT;
		p += n;
		buf += n;
		count -= n;
		read = (long)n;
	}
	long virtr = 0;
	if (count > 0) {
		char *kbuf = reinterpret_cast<char *>(__get_free_page(gfp_kernel));
		if (!kbuf)
			return -ENOMEM;
		while (count > 0) {
			unsigned long len = count > PAGE_SIZE ? PAGE_SIZE : count;
			len = (unsigned long)vread(kbuf, reinterpret_cast<char *>(p), len);
			// A return of 0 ends the loop without an error, and the bytes gathered so far are the
			// result.
			if (!len)
				break;
			if (copy_to_user(user_ptr<void>(buf), kbuf, len)) {
				free_page(reinterpret_cast<unsigned long>(kbuf));
				return -EFAULT;
			}
			count -= len;
			buf += len;
			virtr += (long)len;
			p += len;
		}
		free_page(reinterpret_cast<unsigned long>(kbuf));
	}
	*ppos = (s64)(u32)p;
	return virtr + read;
}

long write_kmem(file *, const char *buf, size_t count, s64 *ppos)
{
	unsigned long p = pos32(ppos);
	long wrote = 0;
	if (p < high_memory) {
		size_t n = count;
		if (n > high_memory - p)
			n = high_memory - p;
		// do_write_mem advances the position it is handed. A local copy absorbs that, because
		// *ppos is set once at the end from p, which covers both parts.
		s64 pos = *ppos;
		wrote = do_write_mem(reinterpret_cast<void *>(p), buf, n, &pos);
		if (wrote < 0)
			return wrote;
		p += n;
		buf += n;
		count -= n;
	}
	long virtr = 0;
	if (count > 0) {
		char *kbuf = reinterpret_cast<char *>(__get_free_page(gfp_kernel));
		if (!kbuf)
			return wrote ? wrote : -ENOMEM;
		while (count > 0) {
			unsigned long len = count > PAGE_SIZE ? PAGE_SIZE : count;
			if (copy_from_user(kbuf, user_ptr<const void>(buf), len)) {
				free_page(reinterpret_cast<unsigned long>(kbuf));
				return -EFAULT;
			}
			len = (unsigned long)vwrite(kbuf, reinterpret_cast<char *>(p), len);
			if (!len)
				break;
			count -= len;
			buf += len;
			virtr += (long)len;
			p += len;
		}
		free_page(reinterpret_cast<unsigned long>(kbuf));
	}
	*ppos = (s64)(u32)p;
	return virtr + wrote;
}

// Seeking from the end is refused. No range is checked here: read_mem and write_mem compare the
// position with the end of RAM on each call.
s64 memory_lseek(file *f, s64 offset, int orig)
{
	switch (orig) {
	case 0:
		f->f_pos = offset;
		return f->f_pos;
	case 1:
		f->f_pos += offset;
		return f->f_pos;
	default:
		return -EINVAL;
	}
}

// Checked at open for both mem and kmem. The read, write and mapping handlers do not repeat it, so
// an open file keeps its access.
int open_port(inode *, file *)
{
	return capable(CAP_SYS_RAWIO) ? 0 : -EPERM;
}

// --- null, zero, full ---

long read_null(file *, char *, size_t, s64 *)
{
	return 0;
}

long write_null(file *, const char *, size_t count, s64 *)
{
	return (long)count;
}

long write_full(file *, const char *, size_t, s64 *)
{
	return -ENOSPC;
}

s64 null_lseek(file *f, s64, int)
{
	return f->f_pos = 0;
}

// Zeroes by copying, a page at a time; the bytes not zeroed.
size_t clear_by_copy(unsigned long addr, size_t size)
{
	while (size) {
		size_t chunk = size > PAGE_SIZE ? PAGE_SIZE : size;
		size_t left = clear_user(user_ptr<void>(addr), chunk);
		// clear_user returns the bytes it left. With 4096-byte pages, size 10000 and 96 bytes left
		// of the first chunk, 4000 were done and 6000 is returned.
		if (left)
			return size - (chunk - left);
		size -= chunk;
		addr += chunk;
		if (current->need_resched)
			schedule();
	}
	return 0;
}

// The page-aligned middle of a large /dev/zero read: private writable regions get the shared
// zero page mapped over them copy-on-write instead of being written. The bytes not zeroed.
size_t read_zero_pagealigned(unsigned long addr, size_t size)
{
	mm_struct *mm = current->mm;
	down_read(&mm->mmap_sem);
	vm_area_struct *vma = find_vma(mm, addr);
	while (vma) {
		// find_vma yields the first region ending above addr, so one that starts above addr means
		// a hole. Later regions meet the same test with the advanced addr, so a gap between two
		// regions stops the walk too.
		if (vma->vm_start > addr || !(vma->vm_flags & vm_write))
			goto out_up;
		if (vma->vm_flags & vm_shared)
			break;
		{
			unsigned long count = vma->vm_end - addr;
			if (count > size)
				count = size;
			// The old pages go first, so that the zero page is mapped into empty entries.
			zap_page_range(mm, addr, count);
			// Private writable: the copy-on-write protection.
			zeromap_page_range(addr, count, protection_map[vm_read | vm_write]);
			size -= count;
			addr += count;
		}
		if (!size)
			goto out_up;
		vma = vma->vm_next;
	}
	// Released before the copying, as clear_by_copy may give up the processor between pages.
	up_read(&mm->mmap_sem);
	// A shared region or the end of the regions: the rest by copying.
	return clear_by_copy(addr, size);
out_up:
	up_read(&mm->mmap_sem);
	return size;
}

long read_zero(file *, char *buf, size_t count, s64 *)
{
	if (!count)
		return 0;
	if (!access_ok(user_ptr<void>(buf), count))
		return -EFAULT;
	unsigned long addr = reinterpret_cast<unsigned long>(buf);
	size_t left = count;
	// Remapping works on whole pages only and needs an mm to lock; shorter reads are simply
	// cleared.
	if (count >= PAGE_SIZE * 4 && current->mm) {
		// Up to the next page boundary.
		size_t head = (PAGE_SIZE - (addr & ~PAGE_MASK)) & ~PAGE_MASK;
		// With 4096-byte pages an address ending in 0x234 has a head of 0xDCC bytes. An aligned
		// one would give a full page, which the outer mask turns into 0.
		if (head) {
			size_t unwritten = clear_user(user_ptr<void>(addr), head);
			if (unwritten) {
				size_t done = head - unwritten;
				return done ? (long)done : -EFAULT;
			}
			addr += head;
			left -= head;
		}
		size_t mid = left & PAGE_MASK;
		size_t unwritten = read_zero_pagealigned(addr, mid);
		if (unwritten) {
			// count - left is the head already cleared. For count 20000 and head 1000, mid is
			// 16384; with 4096 of it unwritten the result is 1000 + 12288 = 13288.
			size_t done = count - left + (mid - unwritten);
			return done ? (long)done : -EFAULT;
		}
		addr += mid;
		left -= mid;
	}
	size_t unwritten = clear_by_copy(addr, left);
	size_t done = count - unwritten;
	// A fault after some progress is a short read; -EFAULT is left for a read that cleared
	// nothing.
	return done ? (long)done : -EFAULT;
}

int mmap_zero(file *, vm_area_struct *vma)
{
	// A shared mapping needs pages that all its users see change, which private copies of the zero
	// page cannot give.
	if (vma->vm_flags & vm_shared)
		return shmem_zero_setup(vma);
	if (zeromap_page_range(vma->vm_start, vma->vm_end - vma->vm_start, vma->vm_page_prot))
		return -EAGAIN;
	return 0;
}

} // namespace

const file_operations mem_fops = {
	.llseek = memory_lseek, .read = read_mem, .write = write_mem, .mmap = mmap_mem,
	.open = open_port,
};
const file_operations kmem_fops = {
	.llseek = memory_lseek, .read = read_kmem, .write = write_kmem, .mmap = mmap_mem,
	.open = open_port,
};
const file_operations null_fops = {.llseek = null_lseek, .read = read_null, .write = write_null};
const file_operations zero_fops = {
	.llseek = null_lseek, .read = read_zero, .write = write_null, .mmap = mmap_zero,
};
const file_operations full_fops = {.llseek = null_lseek, .read = read_zero, .write = write_full};

namespace {

struct mem_dev {
	unsigned minor;
	const char *name;
	u16 mode;
	const file_operations *fops;
};

const mem_dev devlist[] = {
	{1, "mem", 0640, &mem_fops},      {2, "kmem", 0640, &kmem_fops},
	{3, "null", 0666, &null_fops},    {5, "zero", 0666, &zero_fops},
	{7, "full", 0666, &full_fops},    {8, "random", 0644, &random_fops},
	{9, "urandom", 0644, &urandom_fops},
};

int memory_open(inode *i, file *f)
{
	unsigned minor = MINOR(i->i_rdev);
	for (const mem_dev &d : devlist) {
		if (d.minor != minor)
			continue;
		f->f_op = d.fops;
		// The null, zero and full tables have no open and succeed at once; for mem and kmem the
		// verdict of open_port becomes the result.
		if (f->f_op->open)
			return f->f_op->open(i, f);
		return 0;
	}
	return -ENXIO;
}

const file_operations memory_fops = {.open = memory_open};

// The device nodes come from the root filesystem's image: this system has no device
// filesystem to publish them in.
void memory_devfs_register() {}

} // namespace

int chr_dev_init()
{
	// A failure is only logged, so that the layers below still start.
	if (register_chrdev(MEM_MAJOR, "mem", &memory_fops))
		printk("unable to get major %d for memory devs\n", MEM_MAJOR);
	memory_devfs_register();
	rand_initialize();
	fbmem_init();
	tty_init();
	misc_init();
	return 0;
}
