// In-kernel tests of the user-copy and user-string routines against a user page followed by an
// unmapped one, and at the end of user space. They run in the init thread (a kernel thread: no
// address space of its own, the kernel's user-access limit).
#include "ktest.h"
#include "user_pages.h"

#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/string.h>

namespace {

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

// Every distance of the page boundary from the start of a 300-byte copy or clear, with every
// alignment of the kernel side: each path (the 128-byte steps, the 32- and 16-byte blocks,
// single words, the unaligned-source blocks, the partial stores, single bytes) meets the
// boundary somewhere. What is reported not done is exactly what lies beyond it.
KTEST(user_copies_across_a_page_boundary_report_exactly_the_bytes_beyond_it)
{
	user_window w;
	if (!w.ok())
		return;
	constexpr unsigned len = 300, near = 320; // the last `near` bytes of the user page
	u8 *page = w.kernel_view(), *tail = page + PAGE_SIZE - near;
	u8 kbuf[len + 16], src[len + 8];
	fill(src, sizeof(src), 3);
	int bad = 0;
	auto fail = [&](const char *what, unsigned before, unsigned off, unsigned long left) {
		if (bad++ < 4)
			ktest_fail(__FILE__, __LINE__, "%s: %u bytes before the boundary, kernel +%u: %lu left",
				   what, before, off, left);
	};
	fill(tail, near, 5);
	for (unsigned off = 0; off < 8; off++) {
		for (unsigned before = 0; before <= len; before++) {
			unsigned long uaddr = user_window::boundary - before;
			u8 *uview = page + PAGE_SIZE - before;

			// From user memory: the bytes before the boundary, then zeros.
			memset(kbuf, 0xaa, sizeof(kbuf));
			unsigned long left = copy_from_user(kbuf + off, user_ptr<const void>(uaddr), len);
			if (left != len - before || memcmp(kbuf + off, uview, before) != 0 ||
			    count_not(kbuf + off + before, len - before, 0) != 0 ||
			    count_not(kbuf, off, 0xaa) != 0 ||
			    count_not(kbuf + off + len, sizeof(kbuf) - off - len, 0xaa) != 0)
				fail("copy_from_user", before, off, left);

			// To user memory: the bytes before the boundary, and nothing before the start.
			memset(tail, 0x55, near);
			left = copy_to_user(user_ptr<void>(uaddr), src + off, len);
			if (left != len - before || memcmp(uview, src + off, before) != 0 ||
			    count_not(tail, near - before, 0x55) != 0)
				fail("copy_to_user", before, off, left);

			if (off == 0) {
				memset(tail, 0x55, near);
				left = clear_user(user_ptr<void>(uaddr), len);
				if (left != len - before || count_not(uview, before, 0) != 0 ||
				    count_not(tail, near - before, 0x55) != 0)
					fail("clear_user", before, off, left);
			}
			fill(tail, near, 5);
		}
	}
	KT_EXPECT_EQ(bad, 0);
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
	// A misaligned address is emulated whatever the task asked for with sysmips: the value,
	// or EFAULT when a byte lies on the unmapped page; never an address-error oops.
	u32 mflags = current->thread.mflags;
	current->thread.mflags = 0;
	const u8 *page = w.kernel_view();
	KT_EXPECT_EQ(get_user(v, user_ptr<const u32>(user_window::boundary - 6)), 0);
	KT_EXPECT_EQ(v, 0x12340000);
	KT_EXPECT_EQ(get_user(h, user_ptr<const u16>(user_window::boundary - 3)), 0);
	KT_EXPECT_EQ(h, 0x0012);
	KT_EXPECT_EQ(put_user(0xa1b2c3d4u, user_ptr<u32>(user_window::boundary - 11)), 0);
	KT_EXPECT(memcmp(page + PAGE_SIZE - 11, "\xd4\xc3\xb2\xa1", 4) == 0);
	KT_EXPECT_EQ(put_user((u16)0x5566, user_ptr<u16>(user_window::boundary - 13)), 0);
	KT_EXPECT(page[PAGE_SIZE - 13] == 0x66 && page[PAGE_SIZE - 12] == 0x55);
	v = 1;
	KT_EXPECT_EQ(get_user(v, user_ptr<const u32>(user_window::boundary - 2)), -EFAULT);
	KT_EXPECT_EQ(v, 0);
	h = 1;
	KT_EXPECT_EQ(get_user(h, user_ptr<const u16>(user_window::boundary - 1)), -EFAULT);
	KT_EXPECT_EQ(h, 0);
	KT_EXPECT_EQ(put_user(7u, user_ptr<u32>(user_window::boundary - 3)), -EFAULT);
	current->thread.mflags = mflags;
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
	map_user_page(table, last_page, data);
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
} // namespace
