// In-kernel tests of the processor code: the oops report of a deliberate kernel fault, TLB
// refills of kernel virtual areas, the user-copy, string and checksum routines against a user
// page followed by an unmapped one, and system calls made through the trap. They run in the
// init thread (a kernel thread: no address space of its own, the kernel's user-access limit).
#include "ktest.h"

#include <asm/bug.h>
#include <asm/cacheflush.h>
#include <asm/checksum.h>
#include <asm/irqflags.h>
#include <asm/memory.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/mm.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/stubs.h> // the identity record
#include <tavro/vmalloc.h>

extern "C" char cpu_test_fault_insn[];

namespace {

// --- a user page followed by an unmapped one --------------------------------------------------

// While it exists, user addresses [user_base, user_base + 4096) are a zeroed, writable page of
// the kernel's directory (which a kernel thread runs on) and the next page is unmapped.
class user_window {
public:
	static constexpr unsigned long user_base = 0x00400000;
	static constexpr unsigned long boundary = user_base + PAGE_SIZE;

	user_window()
	{
		table_ = (pte_t *)get_zeroed_page(gfp_kernel);
		data_ = get_zeroed_page(gfp_kernel);
		KT_EXPECT(table_ && data_);
		if (!table_ || !data_)
			return;
		// Present, readable, writable, accessed, modified, valid, dirty, cacheable.
		table_[pte_index(user_base)] = (pte_t)((virt_to_phys(data_) >> PAGE_SHIFT) << pte_pfn_shift) | 0x79f;
		swapper_pg_dir[pgd_index(user_base)] = (pgd_t)table_;
		local_flush_tlb_all();
	}
	~user_window()
	{
		pgd_clear(&swapper_pg_dir[pgd_index(user_base)]);
		local_flush_tlb_all();
		free_page((unsigned long)table_);
		free_page(data_);
	}
	bool ok() const { return table_ && data_; }
	// The kernel's view of the user page.
	u8 *kernel_view() const { return (u8 *)data_; }

private:
	pte_t *table_ = nullptr;
	unsigned long data_ = 0;
};

void fill(u8 *p, unsigned n, u8 seed)
{
	for (unsigned i = 0; i < n; i++)
		p[i] = (u8)(seed + i * 7);
}

// The number of bytes in [p, p + n) that differ from `value`.
unsigned count_not(const u8 *p, unsigned n, u8 value)
{
	unsigned c = 0;
	for (unsigned i = 0; i < n; i++)
		c += p[i] != value;
	return c;
}

KTEST(copy_from_user_stops_at_an_unmapped_page_and_zeroes_the_rest)
{
	user_window w;
	if (!w.ok())
		return;
	fill(w.kernel_view(), PAGE_SIZE, 1);
	// Source offsets before the boundary and source/destination alignments of every path:
	// 32-byte blocks, unaligned source, the leading partial store, and short copies.
	struct Case {
		unsigned before, len, dst_off;
	} cases[] = {{40, 100, 0}, {40, 100, 1}, {37, 100, 0}, {37, 100, 2}, {3, 10, 0},
		     {2, 3, 0},    {1, 2, 3},     {64, 65, 0},  {0, 20, 0}};
	for (const Case &c : cases) {
		u8 buf[128];
		memset(buf, 0xaa, sizeof(buf));
		unsigned long src = user_window::boundary - c.before;
		unsigned long left = copy_from_user(buf + c.dst_off, user_ptr<const void>(src), c.len);
		KT_EXPECT_EQ(left, c.len - c.before);
		KT_EXPECT(memcmp(buf + c.dst_off, w.kernel_view() + PAGE_SIZE - c.before, c.before) == 0);
		KT_EXPECT_EQ(count_not(buf + c.dst_off + c.before, c.len - c.before, 0), 0);
		KT_EXPECT_EQ(count_not(buf + c.dst_off + c.len, sizeof(buf) - c.dst_off - c.len, 0xaa), 0);
	}
}

KTEST(copy_to_user_reports_the_bytes_from_the_faulting_word_on)
{
	user_window w;
	if (!w.ok())
		return;
	u8 src[128];
	fill(src, sizeof(src), 9);
	struct Case {
		unsigned before, len, src_off;
	} cases[] = {{40, 100, 0}, {12, 100, 0}, {40, 100, 1}, {37, 100, 0}, {3, 10, 2},
		     {2, 3, 0},    {1, 7, 1}};
	for (const Case &c : cases) {
		memset(w.kernel_view(), 0, PAGE_SIZE);
		unsigned long dst = user_window::boundary - c.before;
		unsigned long left = copy_to_user(user_ptr<void>(dst), src + c.src_off, c.len);
		KT_EXPECT_EQ(left, c.len - c.before);
		KT_EXPECT(memcmp(w.kernel_view() + PAGE_SIZE - c.before, src + c.src_off, c.before) == 0);
	}
}

KTEST(clear_user_reports_the_bytes_not_set_on_every_path)
{
	user_window w;
	if (!w.ok())
		return;
	// Short (below 4 bytes), leading partial store, 64-byte blocks, the computed jump into
	// the word stores, and the last partial store.
	struct Case {
		unsigned before, len;
	} cases[] = {{2, 3}, {1, 2}, {3, 10}, {32, 100}, {64, 100}, {66, 100}, {97, 100}, {0, 8}};
	for (const Case &c : cases) {
		memset(w.kernel_view(), 0x55, PAGE_SIZE);
		unsigned long dst = user_window::boundary - c.before;
		unsigned long left = clear_user(user_ptr<void>(dst), c.len);
		KT_EXPECT_EQ(left, c.len - c.before);
		KT_EXPECT_EQ(count_not(w.kernel_view() + PAGE_SIZE - c.before, c.before, 0), 0);
	}
}

KTEST(single_accesses_to_an_unmapped_page_give_efault)
{
	user_window w;
	if (!w.ok())
		return;
	u32 v = 1;
	KT_EXPECT_EQ(get_user(v, user_ptr<const u32>(user_window::boundary)), -EFAULT);
	KT_EXPECT_EQ(v, 0);
	KT_EXPECT_EQ(put_user(7u, user_ptr<u32>(user_window::boundary + 8)), -EFAULT);
	KT_EXPECT_EQ(put_user(0x1234u, user_ptr<u32>(user_window::boundary - 4)), 0);
	KT_EXPECT_EQ(get_user(v, user_ptr<const u32>(user_window::boundary - 4)), 0);
	KT_EXPECT_EQ(v, 0x1234);
	u16 h = 0;
	KT_EXPECT_EQ(get_user(h, user_ptr<const u16>(user_window::boundary - 4)), 0);
	KT_EXPECT_EQ(h, 0x1234);
	// A misaligned address gives EFAULT too, not an address-error oops.
	KT_EXPECT_EQ(get_user(v, user_ptr<const u32>(user_window::boundary - 6)), -EFAULT);
	KT_EXPECT_EQ(get_user(h, user_ptr<const u16>(user_window::boundary - 3)), -EFAULT);
	KT_EXPECT_EQ(put_user(1u, user_ptr<u32>(user_window::boundary - 7)), -EFAULT);
	KT_EXPECT_EQ(put_user((u16)1, user_ptr<u16>(user_window::boundary - 5)), -EFAULT);
	KT_EXPECT_EQ(get_user(v, user_ptr<const u32>(user_window::boundary - 4)), 0);
	KT_EXPECT_EQ(v, 0x1234);
}

KTEST(user_strings_stop_at_nul_count_fault_and_user_limit)
{
	user_window w;
	if (!w.ok())
		return;
	u8 *page = w.kernel_view();
	memcpy(page, "abc", 4);
	user_ptr<const char> abc(user_window::user_base);
	KT_EXPECT_EQ(strnlen_user(abc, 10), 4);
	KT_EXPECT_EQ(strnlen_user(abc, 3), 4);
	char buf[8];
	memset(buf, 'x', sizeof(buf));
	memcpy(page + 16, "abcdef", 7);
	KT_EXPECT_EQ(strncpy_from_user(buf, user_ptr<const char>(user_window::user_base + 16), 3), 3);
	KT_EXPECT(memcmp(buf, "abcx", 4) == 0);
	KT_EXPECT_EQ(strncpy_from_user(buf, user_ptr<const char>(user_window::user_base + 16), 8), 6);
	KT_EXPECT(strcmp(buf, "abcdef") == 0);

	// No NUL before the unmapped page: a fault.
	memset(page + PAGE_SIZE - 8, 'y', 8);
	user_ptr<const char> tail(user_window::boundary - 8);
	KT_EXPECT_EQ(strnlen_user(tail, 100), 0);
	KT_EXPECT_EQ(strncpy_from_user(buf, tail, 100), -EFAULT);

	// With a user task's limit a kernel address is refused.
	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	KT_EXPECT_EQ(strnlen_user(user_ptr<const char>((unsigned long)"kernel"), 10), 0);
	KT_EXPECT_EQ(strncpy_from_user(buf, user_ptr<const char>((unsigned long)"kernel"), 8), -EFAULT);
	set_fs(old);
}

// The last user page, full of non-zero bytes: with the user limit, the walk must stop at
// 0x80000000 instead of reading on into the kernel's memory.
KTEST(user_string_walks_stop_at_the_end_of_user_space)
{
	constexpr unsigned long last_page = 0x7ffff000;
	pte_t *table = (pte_t *)get_zeroed_page(gfp_kernel);
	unsigned long data = get_zeroed_page(gfp_kernel);
	KT_EXPECT(table && data);
	if (!table || !data)
		return;
	memset((void *)data, 'z', PAGE_SIZE);
	table[pte_index(last_page)] = (pte_t)((virt_to_phys(data) >> PAGE_SHIFT) << pte_pfn_shift) | 0x79f;
	swapper_pg_dir[pgd_index(last_page)] = (pgd_t)table;
	local_flush_tlb_all();

	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	KT_EXPECT_EQ(strnlen_user(user_ptr<const char>(0x7ffffff0), 100), 0);
	// Within the limit the maximum still rules.
	KT_EXPECT_EQ(strnlen_user(user_ptr<const char>(0x7ffffff0), 8), 9);
	// The copy stops there too: nothing past the 16 user bytes reaches the buffer.
	char buf[40];
	memset(buf, 'x', sizeof(buf));
	KT_EXPECT_EQ(strncpy_from_user(buf, user_ptr<const char>(0x7ffffff0), 32), -EFAULT);
	KT_EXPECT_EQ(buf[15], 'z');
	KT_EXPECT_EQ(buf[16], 'x');
	KT_EXPECT_EQ(strncpy_from_user(buf, user_ptr<const char>(0x7ffffff0), 8), 8);
	set_fs(old);

	pgd_clear(&swapper_pg_dir[pgd_index(last_page)]);
	local_flush_tlb_all();
	free_page((unsigned long)table);
	free_page(data);
}

// --- checksums -----------------------------------------------------------------------------

// RFC 1071 over little-endian halfwords, folded to 16 bits (0xffff read as 0).
u32 rfc1071(const u8 *p, int len)
{
	u32 sum = 0;
	for (int i = 0; i + 1 < len; i += 2)
		sum += p[i] | p[i + 1] << 8;
	if (len & 1)
		sum += p[len - 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return sum == 0xffff ? 0 : sum;
}

u32 fold(u32 sum)
{
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return sum == 0xffff ? 0 : sum;
}

KTEST(csum_partial_hand_worked_values)
{
	char buf[8] = {'a', 'b', 'c', 0, 'a', 'b', 'c', 0};
	KT_EXPECT_EQ(csum_partial(buf, 3, 0), 0x62c4);
	KT_EXPECT_EQ(csum_partial(buf, 2, 0), 0x6261);
	char odd[8] = {0, 'a', 'b', 'c'};
	KT_EXPECT_EQ(csum_partial(odd + 1, 3, 0), 0x62c4);
	KT_EXPECT_EQ(csum_partial(odd + 1, 2, 0), 0x6261);
}

KTEST(csum_partial_matches_rfc1071_for_every_alignment)
{
	static u8 buf[400];
	fill(buf, sizeof(buf), 3);
	static const int lengths[] = {0, 1, 7, 8, 9, 55, 56, 57, 63, 64, 95, 96, 127, 128, 129,
				      200, 255, 256, 300, 383};
	for (int len : lengths)
		for (int align = 0; align < 16; align++) {
			u32 got = fold(csum_partial(buf + align, len, 0));
			if (got != rfc1071(buf + align, len)) {
				ktest_fail(__FILE__, __LINE__, "len %d align %d: %x != %x", len, align,
					   got, rfc1071(buf + align, len));
				return;
			}
		}
}

KTEST(csum_partial_copy_from_user_zeroes_what_it_could_not_read)
{
	user_window w;
	if (!w.ok())
		return;
	fill(w.kernel_view(), PAGE_SIZE, 5);
	u8 dst[100];
	memset(dst, 0xaa, sizeof(dst));
	int err = 0;
	u32 sum = csum_partial_copy_from_user(user_window::boundary - 40, dst, 100, 0, &err);
	KT_EXPECT_EQ(err, -EFAULT);
	KT_EXPECT(memcmp(dst, w.kernel_view() + PAGE_SIZE - 40, 40) == 0);
	KT_EXPECT_EQ(count_not(dst + 40, 60, 0), 0);
	KT_EXPECT_EQ(fold(sum), rfc1071(dst, 40));

	err = 0;
	sum = csum_partial_copy_from_user(user_window::boundary - 100, dst, 100, 0, &err);
	KT_EXPECT_EQ(err, 0);
	KT_EXPECT_EQ(fold(sum), rfc1071(w.kernel_view() + PAGE_SIZE - 100, 100));
}

// --- TLB refills of kernel virtual areas --------------------------------------------------

// The TLB entry that maps addr now, in EntryLo form without the global bit; 0 when none.
u32 tlb_entrylo_of(unsigned long addr)
{
	irq_guard g;
	u32 old = read_c0_entryhi();
	write_c0_entryhi((addr & ~0x1fffu) | (old & ASID_MASK));
	tlb_probe();
	int index = (int)read_c0_index();
	u32 lo = 0;
	if (index >= 0) {
		tlb_read();
		lo = (addr & PAGE_SIZE) ? read_c0_entrylo1() : read_c0_entrylo0();
	}
	write_c0_entryhi(old);
	return lo & ~1u;
}

KTEST(vmalloc_area_is_refilled_from_the_kernel_page_table)
{
	volatile u32 *p = (volatile u32 *)vmalloc(2 * PAGE_SIZE);
	KT_EXPECT(p != nullptr);
	if (!p)
		return;
	KT_EXPECT((unsigned long)p >= vmalloc_start);
	local_flush_tlb_all();
	p[0] = 0x12345678;
	p[1024] = 0x9abcdef0;
	for (int i = 0; i < 2; i++) {
		unsigned long addr = (unsigned long)p + i * PAGE_SIZE;
		pte_t e = *pte_offset(pgd_offset_k(addr), addr);
		KT_EXPECT(pte_present(e));
		KT_EXPECT_EQ(tlb_entrylo_of(addr), (e >> 6) & ~1u);
		u32 via_kseg0 = *(volatile u32 *)phys_to_virt(pte_pfn(e) << PAGE_SHIFT);
		KT_EXPECT_EQ(via_kseg0, i ? 0x9abcdef0 : 0x12345678);
	}
	local_flush_tlb_all();
	KT_EXPECT_EQ(tlb_entrylo_of((unsigned long)p), 0);
	KT_EXPECT_EQ(p[1024], 0x9abcdef0); // refilled again
	vfree((void *)p);
}

// A directory made before the kernel area got its page table lacks the entry: the fault
// copies it from the kernel's directory and the access goes on.
KTEST(kernel_area_fault_copies_the_directory_entry)
{
	volatile u32 *p = (volatile u32 *)vmalloc(PAGE_SIZE);
	pgd_t *dir = (pgd_t *)get_zeroed_page(gfp_kernel);
	KT_EXPECT(p && dir);
	if (!p || !dir)
		return;
	p[0] = 0x55aa55aa;
	unsigned idx = pgd_index((unsigned long)p);
	memcpy(dir, swapper_pg_dir, PAGE_SIZE);
	pgd_clear(&dir[idx]);
	mm_struct fake = {};
	fake.pgd = dir;
	fake.context = current->active_mm->context;

	mm_struct *old_mm;
	unsigned long old_pgd;
	{
		irq_guard g;
		old_mm = current->active_mm;
		old_pgd = pgd_current;
		current->active_mm = &fake;
		pgd_current = (unsigned long)dir;
		local_flush_tlb_all();
	}
	u32 v = p[0];
	{
		irq_guard g;
		current->active_mm = old_mm;
		pgd_current = old_pgd;
		local_flush_tlb_all();
	}
	KT_EXPECT_EQ(v, 0x55aa55aa);
	KT_EXPECT_EQ(dir[idx], swapper_pg_dir[idx]);
	free_page((unsigned long)dir);
	vfree((void *)p);
}

// --- system calls through the trap --------------------------------------------------------

struct syscall_result {
	long v0, a3;
	u32 s[9]; // s0-s7, s8 after the call
};

// A call with s0-s7 and s8 set to known values, which the call must give back unchanged.
syscall_result trap_call(long nr, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0)
{
	syscall_result r;
	register long v0_ __asm__("$2") = nr;
	register long a0_ __asm__("$4") = a0;
	register long a1_ __asm__("$5") = a1;
	register long a2_ __asm__("$6") = a2;
	register long a3_ __asm__("$7") = a3;
	__asm__ volatile("li $16, 0x16161616\n\tli $17, 0x17171717\n\tli $18, 0x18181818\n\t"
			 "li $19, 0x19191919\n\tli $20, 0x20202020\n\tli $21, 0x21212121\n\t"
			 "li $22, 0x22222222\n\tli $23, 0x23232323\n\tli $30, 0x30303030\n\t"
			 "syscall\n\t"
			 "sw $16, 0(%5)\n\tsw $17, 4(%5)\n\tsw $18, 8(%5)\n\tsw $19, 12(%5)\n\t"
			 "sw $20, 16(%5)\n\tsw $21, 20(%5)\n\tsw $22, 24(%5)\n\tsw $23, 28(%5)\n\t"
			 "sw $30, 32(%5)"
			 : "+r"(v0_), "+r"(a3_), "+r"(a0_), "+r"(a1_), "+r"(a2_)
			 : "r"(r.s)
			 : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$16",
			   "$17", "$18", "$19", "$20", "$21", "$22", "$23", "$24", "$25", "$30",
			   "hi", "lo", "memory");
	r.v0 = v0_;
	r.a3 = a3_;
	return r;
}

bool s_regs_kept(const syscall_result &r)
{
	static const u32 want[9] = {0x16161616, 0x17171717, 0x18181818, 0x19191919, 0x20202020,
				    0x21212121, 0x22222222, 0x23232323, 0x30303030};
	return memcmp(r.s, want, sizeof(want)) == 0;
}

KTEST(unknown_system_calls_fail_with_enosys_and_keep_the_callee_saved_registers)
{
	static const long numbers[] = {4017, 4236, 17, 3999, 4235};
	for (long nr : numbers) {
		syscall_result r = trap_call(nr);
		KT_EXPECT_EQ(r.a3, 1);
		KT_EXPECT_EQ(r.v0, ENOSYS);
		KT_EXPECT(s_regs_kept(r));
	}
}

KTEST(stack_arguments_are_read_only_from_user_space)
{
	// A kernel thread's stack lies in KSEG0: a call with 5 arguments (mount) must not take
	// kernel words as its 5th argument.
	syscall_result r = trap_call(4021, 0, 0, 0, 0);
	KT_EXPECT_EQ(r.a3, 1);
	KT_EXPECT_EQ(r.v0, EFAULT);
	KT_EXPECT(s_regs_kept(r));
}

KTEST(indirect_syscall_refuses_itself)
{
	syscall_result r = trap_call(4000, 4000);
	KT_EXPECT_EQ(r.a3, 1);
	KT_EXPECT_EQ(r.v0, EINVAL);
	r = trap_call(4000, 4236);
	KT_EXPECT_EQ(r.v0, ENOSYS);
	r = trap_call(4000, 4017);
	KT_EXPECT_EQ(r.v0, ENOSYS);
}

KTEST(sysmips_commands)
{
	// Address-error mode: only the low two bits of the thread flags follow the argument.
	u32 old_flags = current->thread.mflags;
	syscall_result r = trap_call(4149, 7, 1);
	KT_EXPECT_EQ(r.a3, 0);
	KT_EXPECT_EQ(current->thread.mflags & 3, 1);
	trap_call(4149, 7, 0);
	KT_EXPECT_EQ(current->thread.mflags & 3, 0);
	current->thread.mflags = old_flags;

	KT_EXPECT_EQ(trap_call(4149, 10).v0, EIO);
	KT_EXPECT_EQ(trap_call(4149, 12345).v0, EINVAL);
	// The atomic set refuses a misaligned word and one that reaches kernel space before it
	// touches memory.
	KT_EXPECT_EQ(trap_call(4149, 2001, 0x00400002, 1).v0, EINVAL);
	KT_EXPECT_EQ(trap_call(4149, 2001, 0x7ffffffc, 1).v0, EFAULT);
}

// --- system calls from user mode -------------------------------------------------------------

// A user program, copied to user_code: system calls with stack arguments at the edge of user
// space. It writes its results into the last user page and ends with exit(0).
// Results: [0] v0, [1] a3 of number 4017, [2] s0 after it; ipc(semctl) with the 5th
// argument read from sp + 16: [3] v0, [4] a3 with a null pointer, [5] v0 with an unmapped
// one; [6] v0, [7] a3 with sp = 0x7fffffec (the 6th word would lie at 0x80000000); [8] v0 of
// a 5-argument call with sp = 0x7ffffffc; [9] v0 with a misaligned sp; [10] sp and [11] gp
// after that call.
__asm__(".pushsection .text\n"
	".set push\n.set noreorder\n"
	".globl cpu_user_prog\n"
	"cpu_user_prog:\n"
	"	lui	$23, 0x7fff\n"
	"	ori	$23, 0xf000\n"
	"	li	$16, 0x1234\n"
	"	li	$2, 4017\n"
	"	syscall\n"
	"	sw	$2, 0($23)\n"
	"	sw	$7, 4($23)\n"
	"	sw	$16, 8($23)\n"
	"	lui	$29, 0x8000\n"
	"	addiu	$29, -24\n"		/* 0x7fffffe8: the words up to 0x7fffffff */
	"	sw	$0, 16($29)\n"
	"	sw	$0, 20($29)\n"
	"	li	$4, 3\n"
	"	li	$2, 4117\n"
	"	syscall\n"
	"	sw	$2, 12($23)\n"
	"	sw	$7, 16($23)\n"
	"	lui	$8, 0x0040\n"
	"	ori	$8, 0x1000\n"
	"	sw	$8, 16($29)\n"
	"	li	$4, 3\n"
	"	li	$2, 4117\n"
	"	syscall\n"
	"	sw	$2, 20($23)\n"
	"	lui	$29, 0x8000\n"
	"	addiu	$29, -20\n"		/* 0x7fffffec */
	"	sw	$0, 16($29)\n"
	"	li	$4, 3\n"
	"	li	$2, 4117\n"
	"	syscall\n"
	"	sw	$2, 24($23)\n"
	"	sw	$7, 28($23)\n"
	"	lui	$29, 0x8000\n"
	"	addiu	$29, -4\n"		/* 0x7ffffffc */
	"	li	$2, 4021\n"
	"	syscall\n"
	"	sw	$2, 32($23)\n"
	"	lui	$29, 0x8000\n"
	"	addiu	$29, -23\n"		/* 0x7fffffe9 */
	"	li	$28, 0x5555\n"
	"	li	$4, 3\n"
	"	li	$2, 4117\n"
	"	syscall\n"
	"	sw	$2, 36($23)\n"
	"	sw	$29, 40($23)\n"
	"	sw	$28, 44($23)\n"
	"	li	$4, 0\n"
	"	li	$2, 4001\n"
	"	syscall\n"
	"1:	b	1b\n"
	"	nop\n"
	".globl cpu_user_prog_end\n"
	"cpu_user_prog_end:\n"
	".set pop\n.popsection\n");

extern "C" char cpu_user_prog[], cpu_user_prog_end[];
extern "C" void ret_from_sys_call();

constexpr unsigned long user_code = 0x00400000;
constexpr unsigned long user_last_page = 0x7ffff000;

// Maps two user pages into the kernel's directory, which kernel threads run on.
struct user_pages {
	pte_t *low_table, *high_table;
	unsigned long code, data;

	user_pages()
	{
		low_table = (pte_t *)get_zeroed_page(gfp_kernel);
		high_table = (pte_t *)get_zeroed_page(gfp_kernel);
		code = get_zeroed_page(gfp_kernel);
		data = get_zeroed_page(gfp_kernel);
		if (!ok())
			return;
		map(low_table, user_code, code);
		map(high_table, user_last_page, data);
		local_flush_tlb_all();
	}
	~user_pages()
	{
		pgd_clear(&swapper_pg_dir[pgd_index(user_code)]);
		pgd_clear(&swapper_pg_dir[pgd_index(user_last_page)]);
		local_flush_tlb_all();
		free_page((unsigned long)low_table);
		free_page((unsigned long)high_table);
		free_page(code);
		free_page(data);
	}
	bool ok() const { return low_table && high_table && code && data; }
	static void map(pte_t *table, unsigned long uaddr, unsigned long page)
	{
		table[pte_index(uaddr)] = (pte_t)((virt_to_phys(page) >> PAGE_SHIFT) << pte_pfn_shift) | 0x79f;
		swapper_pg_dir[pgd_index(uaddr)] = (pgd_t)table;
	}
};

// Becomes a user program: its frame at the top of the kernel stack says user mode at
// user_code, and the common return path takes it there.
int enter_user_mode(void *)
{
	set_fs(USER_DS);
	pt_regs *regs = __user_frame_of(current);
	memset(regs, 0, sizeof(*regs));
	regs->cp0_epc = user_code;
	regs->regs[29] = user_last_page + 0x800;
	regs->cp0_status = (read_c0_status() & ~(ST0_CU0 | ST0_KSU)) | 0x10 | ST0_EXL | ST0_IE;
	__asm__ volatile("move $sp, %0\n\tj ret_from_sys_call\n\tnop" : : "r"(regs) : "memory");
	__builtin_unreachable();
}

KTEST(user_stack_arguments_are_checked_word_by_word)
{
	user_pages pages;
	KT_EXPECT(pages.ok());
	if (!pages.ok())
		return;
	memcpy((void *)pages.code, cpu_user_prog, cpu_user_prog_end - cpu_user_prog);
	flush_icache_range(user_code, user_code + PAGE_SIZE);
	int pid = kernel_thread(enter_user_mode, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT(pid > 0);
	unsigned status = 1;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 0);

	const u32 *r = (const u32 *)pages.data;
	KT_EXPECT_EQ(r[0], ENOSYS);
	KT_EXPECT_EQ(r[1], 1);
	KT_EXPECT_EQ(r[2], 0x1234);
	KT_EXPECT_EQ(r[3], EINVAL); // the null pointer came from sp + 16
	KT_EXPECT_EQ(r[4], 1);
	KT_EXPECT_EQ(r[5], EFAULT); // the unmapped pointer too
	KT_EXPECT_EQ(r[6], EFAULT); // no kernel word as the 6th argument
	KT_EXPECT_EQ(r[7], 1);
	KT_EXPECT_EQ(r[8], EFAULT);
	KT_EXPECT_EQ(r[9], EFAULT);
	KT_EXPECT_EQ(r[10], 0x7fffffe9);
	KT_EXPECT_EQ(r[11], 0x5555);
}

// The node name keeps at most 64 characters and its NUL: a longer name is cut, and the
// field after it is not touched.
KTEST(sysmips_setname_truncates_to_64_characters)
{
	char saved_node[65], saved_domain[65];
	memcpy(saved_node, system_utsname.nodename, 65);
	memcpy(saved_domain, system_utsname.domainname, 65);
	memset(system_utsname.domainname, 'd', 64);
	system_utsname.domainname[64] = 0;

	char name[80];
	memset(name, 'n', 70);
	name[70] = 0;
	syscall_result r = trap_call(4149, 1, (long)name);
	KT_EXPECT_EQ(r.a3, 0);
	KT_EXPECT_EQ(strlen(system_utsname.nodename), 64);
	KT_EXPECT_EQ(system_utsname.domainname[0], 'd');

	r = trap_call(4149, 1, (long)"short");
	KT_EXPECT_EQ(r.a3, 0);
	KT_EXPECT(strcmp(system_utsname.nodename, "short") == 0);
	// A name on an unmapped page: EFAULT, and the node name stays.
	r = trap_call(4149, 1, 0x00001000);
	KT_EXPECT_EQ(r.a3, 1);
	KT_EXPECT_EQ(r.v0, EFAULT);
	KT_EXPECT(strcmp(system_utsname.nodename, "short") == 0);

	memcpy(system_utsname.nodename, saved_node, 65);
	memcpy(system_utsname.domainname, saved_domain, 65);
}

// --- the oops report ----------------------------------------------------------------------

// A line of the report against a pattern: 'X' is one lower-case hexadecimal digit, 'D' one
// or more decimal digits, '*' the rest of the line; everything else stands for itself.
bool line_matches(const char *line, const char *pattern)
{
	for (; *pattern; pattern++) {
		if (*pattern == '*')
			return true;
		if (*pattern == 'X') {
			if (!((*line >= '0' && *line <= '9') || (*line >= 'a' && *line <= 'f')))
				return false;
			line++;
		} else if (*pattern == 'D') {
			if (*line < '0' || *line > '9')
				return false;
			while (*line >= '0' && *line <= '9')
				line++;
		} else if (*line++ != *pattern) {
			return false;
		}
	}
	return *line == 0;
}

// The log written since `start`, split into lines without their level prefixes.
struct log_lines {
	char text[4096];
	const char *line[64];
	int count = 0;

	explicit log_lines(u32 start)
	{
		unsigned n = 0;
		for (u32 i = start; i != log_end && n < sizeof(text) - 1; i++)
			text[n++] = log_buf[i & LOG_BUF_MASK];
		text[n] = 0;
		char *p = text;
		while (*p && count < 64) {
			if (p[0] == '<' && p[1] >= '0' && p[1] <= '9' && p[2] == '>')
				p += 3;
			line[count++] = p;
			char *nl = strchr(p, '\n');
			if (!nl)
				break;
			*nl = 0;
			p = nl + 1;
		}
	}
	// The first line at or after `from` that starts with `prefix`, or -1.
	int find(int from, const char *prefix) const
	{
		for (int i = from; i < count; i++)
			if (!strncmp(line[i], prefix, strlen(prefix)))
				return i;
		return -1;
	}
};

unsigned long hex_at(const char *p)
{
	return simple_strtoul(p, nullptr, 16);
}

// A load from an unmapped user address, with no continuation: the oops, then the end of
// this thread.
__attribute__((noinline)) int oops_thread(void *)
{
	strcpy(current->comm, "cpu_oops");
	printk(KERN_INFO "cpu_test: a deliberate kernel fault and its oops follow\n");
	u32 v;
	__asm__ volatile(".globl cpu_test_fault_insn\n"
			 "cpu_test_fault_insn:\n\tlw %0, 16($0)"
			 : "=r"(v));
	return (int)v;
}

KTEST(kernel_fault_prints_the_oops_report_and_ends_the_task)
{
	int loglevel = console_loglevel;
	u32 start = log_end;
	int pid = kernel_thread(oops_thread, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT(pid > 0);
	unsigned status = 0;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status & 0x7f, 11); // ended with SIGSEGV
	console_loglevel = loglevel;

	log_lines log(start);
	int l = log.find(0, "Unable to handle kernel paging request");
	KT_EXPECT(l >= 0);
	if (l < 0)
		return;
	const char *const report[] = {
		"Unable to handle kernel paging request at virtual address 00000010, epc == XXXXXXXX, ra == XXXXXXXX",
		"Oops in fault.cpp, line D:",
		"$0 : 00000000 XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX",
		"$8 : XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX",
		"$16: XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX",
		"$24: XXXXXXXX XXXXXXXX                   XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX",
		"Hi : XXXXXXXX",
		"Lo : XXXXXXXX",
		"epc  : XXXXXXXX    *",
		"Status: XXXXXXXX",
		"Cause : XXXXXXXX",
		"Process cpu_oops (pid: D, stackpage=XXXXXXXX)",
		"Stack:*",
	};
	constexpr int report_lines = sizeof(report) / sizeof(report[0]);
	for (int i = 0; i < report_lines; i++) {
		if (l + i >= log.count || !line_matches(log.line[l + i], report[i])) {
			ktest_fail(__FILE__, __LINE__, "line %d: '%s' is not '%s'", i,
				   l + i < log.count ? log.line[l + i] : "", report[i]);
			return;
		}
	}
	unsigned long fault_pc = (unsigned long)cpu_test_fault_insn;
	const char *first = log.line[l];
	KT_EXPECT_EQ(hex_at(strstr(first, "epc == ") + 7), fault_pc);
	KT_EXPECT_EQ(hex_at(log.line[l + 8] + 7), fault_pc);
	KT_EXPECT_EQ(hex_at(log.line[l + 10] + 8) & 0x7c, 2 << 2); // TLB miss on a load
	KT_EXPECT_EQ(simple_strtoul(log.line[l + 11] + strlen("Process cpu_oops (pid: "), nullptr, 10),
		     pid);

	// The stack dump: 8 words per line, continuation lines indented by six blanks.
	int stack = l + report_lines - 1;
	KT_EXPECT(line_matches(log.line[stack], "Stack: XXXXXXXX*"));
	int trace = log.find(stack, "Call Trace:");
	KT_EXPECT(trace > stack);
	for (int i = stack + 1; i < trace; i++)
		KT_EXPECT(line_matches(log.line[i], "       XXXXXXXX*"));
	KT_EXPECT(line_matches(log.line[trace], "Call Trace: [<XXXXXXXX>]*"));
	// A blank line, then the nine code words around the faulting one.
	int code = log.find(trace, "Code:");
	KT_EXPECT(code > trace);
	if (code < 0)
		return;
	KT_EXPECT_EQ(log.line[code - 1][0], 0);
	KT_EXPECT(line_matches(log.line[code],
			       "Code: XXXXXXXX  XXXXXXXX  XXXXXXXX <XXXXXXXX> XXXXXXXX  XXXXXXXX  XXXXXXXX  XXXXXXXX  XXXXXXXX "));
	KT_EXPECT_EQ(hex_at(strchr(log.line[code], '<') + 1), *(u32 *)fault_pc);
}
// A break or trap instruction in kernel code is fatal (returning would execute it again
// forever): the oops, with the text of the trap, ends the thread.
int kernel_break(void *)
{
	printk(KERN_INFO "cpu_test: a deliberate break in kernel code and its oops follow\n");
	__asm__ volatile("break 7");
	return 0;
}

int kernel_trap(void *)
{
	printk(KERN_INFO "cpu_test: a deliberate trap in kernel code and its oops follow\n");
	__asm__ volatile("teq $0, $0, 7");
	return 0;
}

// BUG() prints its line and raises an oops even when the task has page 0 mapped.
int kernel_bug(void *)
{
	printk(KERN_INFO "cpu_test: a deliberate BUG() and its oops follow\n");
	BUG();
}

KTEST(break_trap_and_bug_in_kernel_code_end_the_thread)
{
	int loglevel = console_loglevel;
	struct {
		int (*fn)(void *);
		const char *text;
	} cases[] = {{kernel_break, "Break instruction in kernel code in traps.cpp, line D:"},
		     {kernel_trap, "Trap instruction in kernel code in traps.cpp, line D:"},
		     {kernel_bug, "kernel BUG at cpu_test.cpp:D!"}};
	for (const auto &c : cases) {
		u32 start = log_end;
		int pid = kernel_thread(c.fn, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
		unsigned status = 0;
		KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
		KT_EXPECT_EQ(status & 0x7f, 11);
		log_lines log(start);
		int l = log.find(0, c.text[0] == 'B' ? "Break" : c.text[0] == 'T' ? "Trap" : "kernel BUG");
		KT_EXPECT(l >= 0 && line_matches(log.line[l], c.text));
		// BUG() raises its oops by a store to an address that is never mapped.
		if (c.fn == kernel_bug)
			KT_EXPECT(log.find(l, "Unable to handle kernel paging request at virtual address fffffffc") > l);
	}
	console_loglevel = loglevel;
}
// Only pages wholly inside the range go back to the allocator: a partial page at either end
// may hold other data.
KTEST(free_initrd_mem_frees_only_whole_pages)
{
	unsigned long block = __get_free_pages(gfp_kernel, 1);
	KT_EXPECT(block != 0);
	if (!block)
		return;
	page *first = virt_to_page(block), *second = first + 1;
	// As the boot-time allocator leaves the pages of an initial RAM disk: reserved, unused.
	for (int i = 0; i < 2; i++) {
		page_set(first + i, pg_reserved);
		set_page_count(first + i, 0);
	}
	free_initrd_mem(block + 100, block + 2 * PAGE_SIZE - 100);
	KT_EXPECT(page_test(first, pg_reserved) && page_test(second, pg_reserved));
	free_initrd_mem(block, block + PAGE_SIZE + 100);
	KT_EXPECT(!page_test(first, pg_reserved));
	KT_EXPECT_EQ(first->count, 0); // back on a free list
	KT_EXPECT(page_test(second, pg_reserved));
	free_initrd_mem(block + PAGE_SIZE, block + 2 * PAGE_SIZE);
	KT_EXPECT(!page_test(second, pg_reserved));
}
} // namespace

// The handler of the IPC multiplexer call, which the system-call table reaches directly.
extern "C" long sys_ipc(unsigned call, int first, int second, unsigned long third,
			unsigned long ptr, long fifth);

// The IPC multiplexer refuses a pointer outside user memory before any handler runs; with
// the kernel's limit the same pointer reaches the handler.
KTEST(ipc_refuses_a_pointer_outside_user_memory)
{
	static u32 word = 7;
	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	KT_EXPECT_EQ(sys_ipc(3, 0, 0, 0, (unsigned long)&word, 0), -EFAULT); // semctl
	KT_EXPECT_EQ(sys_ipc(22, 0, 0, 0, 0x80000000, 0), -EFAULT);          // shmdt
	set_fs(KERNEL_DS);
	KT_EXPECT(sys_ipc(3, 0, 0, 0, (unsigned long)&word, 0) != -EFAULT);
	set_fs(old);
}
