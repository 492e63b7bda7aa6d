// In-kernel tests of the memory devices and the misc registry: null, zero and full, physical and
// kernel memory read at known addresses, the minors that do not exist, the raw-I/O capability,
// /dev/zero mapping the zero page over a large private read, and misc registration, listing
// and open by minor.
#include "ktest.h"
#include "namefs_fixture.h"
#include "user_mode.h"

#include <abi/fcntl.h>
#include <asm/memory.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/kernel.h>
#include <tavro/fs.h>
#include <tavro/mem_devices.h>
#include <tavro/miscdevice.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/namei.h>
#include <tavro/page.h>
#include <tavro/pgtable.h>
#include <tavro/string.h>
#include <tavro/user.h>
#include <tavro/vmalloc.h>

namespace {

long open_dev(const char *name, unsigned major, unsigned minor, int flags)
{
	sys_mknod(name, S_IFCHR | 0666, MKDEV(major, minor));
	return sys_open(name, flags, 0);
}

void set_pos(long fd, s64 pos)
{
	file *f = fget((unsigned)fd);
	f->f_pos = pos;
	fput(f);
}

s64 pos_of(long fd)
{
	file *f = fget((unsigned)fd);
	s64 p = f->f_pos;
	fput(f);
	return p;
}

KTEST(mem_null_zero_and_full)
{
	namespace_fixture ns;
	static char buf[300];
	long null = open_dev("/null", 1, 3, O_RDWR);
	long zero = open_dev("/zero", 1, 5, O_RDWR);
	long full = open_dev("/full", 1, 7, O_RDWR);
	KT_EXPECT(null >= 0 && zero >= 0 && full >= 0);
	KT_EXPECT_EQ(sys_read((unsigned)null, buf, 10), 0);
	KT_EXPECT_EQ(sys_write((unsigned)null, buf, 250), 250);
	KT_EXPECT_EQ(sys_lseek((unsigned)null, 100, 0), 0);
	KT_EXPECT_EQ(sys_lseek((unsigned)null, 7, 1), 0);
	KT_EXPECT_EQ(pos_of(null), 0);
	memset(buf, 'x', sizeof(buf));
	KT_EXPECT_EQ(sys_read((unsigned)zero, buf + 1, 250), 250);
	bool zeros = true;
	for (int k = 1; k <= 250; k++)
		zeros &= buf[k] == 0;
	KT_EXPECT(zeros && buf[0] == 'x' && buf[251] == 'x');
	KT_EXPECT_EQ(pos_of(zero), 0);
	KT_EXPECT_EQ(sys_write((unsigned)zero, buf, 33), 33);
	KT_EXPECT_EQ(sys_write((unsigned)full, buf, 1), -ENOSPC);
	memset(buf, 'x', sizeof(buf));
	KT_EXPECT_EQ(sys_read((unsigned)full, buf, 8), 8);
	KT_EXPECT(!memcmp(buf, "\0\0\0\0\0\0\0\0x", 9));
	KT_EXPECT_EQ(sys_read((unsigned)full, buf, 0), 0);
	sys_close((unsigned)null);
	sys_close((unsigned)zero);
	sys_close((unsigned)full);
	// The minors without a device.
	const unsigned missing[] = {0, 4, 6, 10, 200};
	for (unsigned m : missing) {
		char name[8];
		snprintf(name, sizeof(name), "/m%u", m);
		long fd = open_dev(name, 1, m, O_RDONLY);
		if (fd != -ENXIO)
			ktest_fail(__FILE__, __LINE__, "minor %u opened: %ld", m, fd);
	}
}

KTEST(mem_reads_physical_and_kernel_memory)
{
	namespace_fixture ns;
	static char known[64] __attribute__((aligned(16)));
	for (int k = 0; k < 64; k++)
		known[k] = (char)(k * 3 + 1);
	static char buf[80];
	long mem = open_dev("/mem", 1, 1, O_RDWR);
	KT_EXPECT(mem >= 0);
	unsigned long phys = virt_to_phys(reinterpret_cast<unsigned long>(known));
	KT_EXPECT_EQ(sys_lseek((unsigned)mem, (long)phys, 0), (long)phys);
	KT_EXPECT_EQ(sys_read((unsigned)mem, buf, 64), 64);
	KT_EXPECT(!memcmp(buf, known, 64));
	KT_EXPECT_EQ(pos_of(mem), (s64)phys + 64);
	// Written through the device, seen at the kernel address.
	KT_EXPECT_EQ(sys_lseek((unsigned)mem, -60, 1), (long)phys + 4);
	KT_EXPECT_EQ(sys_write((unsigned)mem, "WXYZ", 4), 4);
	KT_EXPECT(!memcmp(known + 4, "WXYZ", 4));
	KT_EXPECT_EQ(sys_lseek((unsigned)mem, 0, 2), -EINVAL);
	// The end of RAM: nothing at or beyond it, a read across it is cut there.
	unsigned long end = high_memory - 0x80000000ul;
	set_pos(mem, (s64)end);
	KT_EXPECT_EQ(sys_read((unsigned)mem, buf, 16), 0);
	set_pos(mem, (s64)end + 4096);
	KT_EXPECT_EQ(sys_read((unsigned)mem, buf, 16), 0);
	set_pos(mem, (s64)end - 10);
	KT_EXPECT_EQ(sys_read((unsigned)mem, buf, 64), 10);
	sys_close((unsigned)mem);

	// /dev/kmem at the kernel virtual address.
	long kmem = open_dev("/kmem", 1, 2, O_RDONLY);
	KT_EXPECT(kmem >= 0);
	set_pos(kmem, (s64)reinterpret_cast<unsigned long>(known));
	KT_EXPECT_EQ(sys_read((unsigned)kmem, buf, 64), 64);
	KT_EXPECT(!memcmp(buf, known, 64));
	sys_close((unsigned)kmem);

	// Through the vmalloc areas: written and read back; beyond the last area nothing goes.
	kmem = open_dev("/kmem", 1, 2, O_RDWR);
	char *v = static_cast<char *>(vmalloc(2 * PAGE_SIZE));
	KT_EXPECT(v != nullptr);
	if (v) {
		memset(v, 0, 2 * PAGE_SIZE);
		set_pos(kmem, (s64)reinterpret_cast<unsigned long>(v + 100));
		KT_EXPECT_EQ(sys_write((unsigned)kmem, "vmalloc area", 12), 12);
		KT_EXPECT(!memcmp(v + 100, "vmalloc area", 12));
		KT_EXPECT_EQ(pos_of(kmem), (s64)reinterpret_cast<unsigned long>(v + 112));
		memset(buf, 'x', sizeof(buf));
		set_pos(kmem, (s64)reinterpret_cast<unsigned long>(v + 98));
		KT_EXPECT_EQ(sys_read((unsigned)kmem, buf, 16), 16);
		KT_EXPECT(!memcmp(buf, "\0\0vmalloc area\0\0", 16));
		vfree(v);
	}
	set_pos(kmem, (s64)0xfffff000u);
	KT_EXPECT_EQ(sys_write((unsigned)kmem, "beyond", 6), 0);
	KT_EXPECT_EQ(sys_read((unsigned)kmem, buf, 6), 0);
	sys_close((unsigned)kmem);

	// Both need the raw-I/O capability.
	as_user u(0);
	KT_EXPECT_EQ(sys_open("/mem", O_RDONLY, 0), -EPERM);
	KT_EXPECT_EQ(sys_open("/kmem", O_RDONLY, 0), -EPERM);
}

// A private writable region of 8 pages; 20000 bytes read from /dev/zero at 100 bytes into it.
int zero_read_in_space(void *)
{
	mm_struct *mm = current->mm;
	unsigned long len = 8 * PAGE_SIZE;
	unsigned long addr = do_mmap_pgoff(nullptr, 0, len, prot_read | prot_write,
					   map_private | map_anonymous, 0);
	if (addr & ~PAGE_MASK)
		return 1;
	// Touch every page so that each has a page of its own first.
	for (unsigned long a = addr; a < addr + len; a += PAGE_SIZE)
		if (put_user(0x5a5a5a5au, user_ptr<u32>(a)))
			return 2;
	if (put_user(0x77u, user_ptr<u32>(addr + 96)))
		return 3;
	long n = zero_fops.read(nullptr, reinterpret_cast<char *>(addr + 100), 20000, nullptr);
	if (n != 20000)
		return 4;
	// The pages wholly inside the range (1 to 3) are the zero page now, mapped read-only;
	// the partial first and last ones were zeroed in place.
	int zero_mapped = 0;
	for (unsigned long a = addr; a < addr + 5 * PAGE_SIZE; a += PAGE_SIZE) {
		pgd_t *dir = pgd_offset(mm, a);
		pte_t e = *pte_offset(dir, a);
		// The zero page of a's cache colour.
		page *zero = virt_to_page(empty_zero_page + (a & zero_page_mask));
		bool is_zero = pte_page(e) == zero && !(e & _PAGE_WRITE);
		bool inside = a >= addr + PAGE_SIZE && a < addr + 4 * PAGE_SIZE;
		if (is_zero != inside)
			return 5;
		zero_mapped += is_zero;
	}
	if (zero_mapped != 3)
		return 9;
	u32 v;
	// The bytes around the range are untouched, the range reads as zeros.
	if (get_user(v, user_ptr<const u32>(addr + 96)) || v != 0x77)
		return 6;
	for (unsigned long a = addr + 100; a < addr + 20100; a += 4)
		if (get_user(v, user_ptr<const u32>(a)) || v)
			return 7;
	if (get_user(v, user_ptr<const u32>(addr + 5 * PAGE_SIZE)) || v != 0x5a5a5a5a)
		return 8;
	return 0;
}

KTEST(mem_zero_maps_the_zero_page_over_a_large_private_read)
{
	KT_EXPECT_EQ(run_in_new_space(zero_read_in_space, nullptr), 0);
}

// --- misc devices -------------------------------------------------------------------------------

int opens;
int counting_open(inode *, file *)
{
	opens++;
	return 0;
}
int failing_open(inode *, file *)
{
	return -EIO;
}
const file_operations counting_fops = {.open = counting_open};
const file_operations failing_fops = {.open = failing_open};

KTEST(misc_register_deregister_and_list)
{
	misc_device a = {MISC_DYNAMIC_MINOR, "alpha", &counting_fops, nullptr, nullptr, nullptr};
	misc_device b = {MISC_DYNAMIC_MINOR, "beta", &counting_fops, nullptr, nullptr, nullptr};
	misc_device c = {130, "gamma", &failing_fops, nullptr, nullptr, nullptr};
	misc_device c2 = {130, "gamma2", &counting_fops, nullptr, nullptr, nullptr};
	KT_EXPECT_EQ(misc_deregister(&a), -EINVAL);
	KT_EXPECT_EQ(misc_register(&a), 0);
	KT_EXPECT_EQ(misc_register(&b), 0);
	KT_EXPECT_EQ(a.minor, 63);
	KT_EXPECT_EQ(b.minor, 62);
	KT_EXPECT_EQ(misc_register(&a), -EBUSY); // already registered
	KT_EXPECT_EQ(misc_register(&c), 0);      // no map bit above 63
	KT_EXPECT_EQ(misc_register(&c2), -EBUSY);

	static char page[PAGE_SIZE];
	char *start = nullptr;
	int eof = -1;
	int n = misc_read_proc(page, &start, 0, 1024, &eof, nullptr);
	const char *listing = "130 gamma\n 62 beta\n 63 alpha\n";
	KT_EXPECT_EQ(n, (int)strlen(listing));
	KT_EXPECT(start == page && eof == 1 && !memcmp(page, listing, strlen(listing)));
	// From an offset inside the second line.
	n = misc_read_proc(page, &start, 12, 1024, &eof, nullptr);
	KT_EXPECT_EQ(n, (int)strlen(listing) - 12);
	KT_EXPECT(!memcmp(start, listing + 12, (size_t)n));
	// Shorter than the text: not the end.
	n = misc_read_proc(page, &start, 0, 5, &eof, nullptr);
	KT_EXPECT_EQ(n, 5);
	KT_EXPECT_EQ(eof, 0);

	{
		namespace_fixture ns;
		opens = 0;
		long fd = open_dev("/alpha", MISC_MAJOR, 63, O_RDONLY);
		KT_EXPECT(fd >= 0);
		KT_EXPECT_EQ(opens, 1);
		file *f = fget((unsigned)fd);
		KT_EXPECT(f && f->f_op == &counting_fops);
		fput(f);
		sys_close((unsigned)fd);
		KT_EXPECT_EQ(open_dev("/gamma", MISC_MAJOR, 130, O_RDONLY), -EIO);
		KT_EXPECT_EQ(open_dev("/none", MISC_MAJOR, 1, O_RDONLY), -ENODEV);
	}

	KT_EXPECT_EQ(misc_deregister(&b), 0);
	KT_EXPECT(!b.next && !b.prev);
	KT_EXPECT_EQ(misc_deregister(&b), -EINVAL);
	// The freed minor is the next dynamic one again.
	misc_device d = {MISC_DYNAMIC_MINOR, nullptr, &counting_fops, nullptr, nullptr, nullptr};
	KT_EXPECT_EQ(misc_register(&d), 0);
	KT_EXPECT_EQ(d.minor, 62);
	n = misc_read_proc(page, &start, 0, 1024, &eof, nullptr);
	KT_EXPECT(!memcmp(page, " 62 \n130 gamma\n 63 alpha\n", (size_t)n) && n == 25);
	KT_EXPECT_EQ(misc_deregister(&d), 0);
	KT_EXPECT_EQ(misc_deregister(&c), 0);
	KT_EXPECT_EQ(misc_deregister(&a), 0);
	n = misc_read_proc(page, &start, 0, 1024, &eof, nullptr);
	KT_EXPECT_EQ(n, 0);
	KT_EXPECT_EQ(eof, 1);
}

} // namespace
