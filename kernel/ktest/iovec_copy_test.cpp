// In-kernel tests of the consuming copies between I/O vectors and kernel memory: the copy that
// the first element holds whole and the walk over several elements give the same bytes and
// leave the elements advanced alike; a refused element fails the copy and stays as it was.
#include "ktest.h"

#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/net/net.h>
#include <tavro/string.h>

namespace {

struct iovec_case {
	const char *what;
	u32 lens[3]; // the elements' lengths (0: an empty element), laid out one after the other
	int len;     // the bytes to copy
	u32 left[3]; // each element's length afterwards
};

// Every case copies the first len bytes; the elements lie back to back in one buffer, so the
// bytes they hold are the buffer's first len bytes.
const iovec_case cases[] = {
	{"one element holds more", {12, 0, 0}, 5, {7, 0, 0}},
	{"one element holds it exactly", {5, 0, 0}, 5, {0, 0, 0}},
	{"an empty element first", {0, 9, 0}, 5, {0, 4, 0}},
	{"over two elements", {3, 9, 0}, 5, {0, 7, 0}},
	{"over three elements", {2, 2, 9}, 5, {0, 0, 8}},
	{"nothing to copy", {4, 0, 0}, 0, {4, 0, 0}},
};

bool elements_advanced(const iovec *v, const iovec_case &c, unsigned long base)
{
	unsigned long at = base;
	for (int i = 0; i < 3; i++) {
		if (v[i].iov_len != c.left[i] || v[i].iov_base != at + (c.lens[i] - c.left[i]))
			return false;
		at += c.lens[i];
	}
	return true;
}

void make_elements(iovec *v, const iovec_case &c, u8 *buf)
{
	unsigned long at = (unsigned long)buf;
	for (int i = 0; i < 3; i++) {
		v[i] = {(u32)at, c.lens[i]};
		at += c.lens[i];
	}
}

} // namespace

KTEST(memcpy_toiovec_fills_the_elements_in_order)
{
	static const char data[] = "ABCDEFGHIJKL";
	for (const iovec_case &c : cases) {
		u8 buf[16];
		memset(buf, '.', sizeof(buf));
		iovec v[3];
		make_elements(v, c, buf);
		KT_EXPECT_EQ(memcpy_toiovec(v, data, c.len), 0);
		if (memcmp(buf, data, c.len) != 0 || buf[c.len] != '.' ||
		    !elements_advanced(v, c, (unsigned long)buf))
			ktest_fail(__FILE__, __LINE__, "%s", c.what);
	}
}

KTEST(memcpy_fromiovec_drains_the_elements_in_order)
{
	static const char data[] = "abcdefghijkl";
	for (const iovec_case &c : cases) {
		u8 buf[16];
		memcpy(buf, data, sizeof(data));
		iovec v[3];
		make_elements(v, c, buf);
		u8 out[16];
		memset(out, '.', sizeof(out));
		KT_EXPECT_EQ(memcpy_fromiovec(out, v, c.len), 0);
		if (memcmp(out, data, c.len) != 0 || out[c.len] != '.' ||
		    !elements_advanced(v, c, (unsigned long)buf))
			ktest_fail(__FILE__, __LINE__, "%s", c.what);
	}
}

// A kernel address in user context: the element that would hold it all is refused, with
// -EFAULT and the element unchanged, in both directions.
KTEST(iovec_copies_refuse_a_kernel_address_and_leave_the_element)
{
	static u8 kbuf[8];
	u8 tmp[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	iovec to = {(u32)(unsigned long)kbuf, 8};
	int err_to = memcpy_toiovec(&to, tmp, 8);
	iovec from = {(u32)(unsigned long)kbuf, 8};
	int err_from = memcpy_fromiovec(tmp, &from, 8);
	set_fs(old);
	KT_EXPECT_EQ(err_to, -EFAULT);
	KT_EXPECT_EQ(err_from, -EFAULT);
	KT_EXPECT(to.iov_base == (u32)(unsigned long)kbuf && to.iov_len == 8);
	KT_EXPECT(from.iov_base == (u32)(unsigned long)kbuf && from.iov_len == 8);
	KT_EXPECT(kbuf[0] == 0 && kbuf[7] == 0);
}
