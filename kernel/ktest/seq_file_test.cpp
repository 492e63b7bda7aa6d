// In-kernel tests of sequence files: a producer of numbered records of chosen lengths (one of
// them longer than the first buffer) is read whole, in pieces of many sizes and after seeks,
// and every result is compared with the text built here directly. The producer counts its
// start and stop calls, which must pair up.
#include "ktest.h"

#include <asm/processor.h>
#include <asm/uaccess.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/file.h>
#include <tavro/seq_file.h>
#include <tavro/slab.h>
#include <tavro/string.h>

namespace {

// Record i is "<i>:" followed by lengths[i] letters and a newline.
constexpr int nrecords = 6;
const int lengths[nrecords] = {10, 300, 4000, 10000, 0, 50};
int starts, stops;
int fail_at = -1; // show fails with -EIO for this record

struct record {
	int i;
};
record records[nrecords];

void *rec_start(seq_file *, s64 *pos)
{
	starts++;
	return *pos < nrecords ? &records[*pos] : nullptr;
}
void rec_stop(seq_file *, void *)
{
	stops++;
}
void *rec_next(seq_file *, void *v, s64 *pos)
{
	++*pos;
	return *pos < nrecords ? &records[*pos] : nullptr;
}
int rec_show(seq_file *m, void *v)
{
	int i = static_cast<record *>(v)->i;
	if (i == fail_at)
		return -EIO;
	seq_printf(m, "%d:", i);
	for (int k = 0; k < lengths[i]; k++)
		seq_putc(m, 'a' + (i + k) % 26);
	seq_putc(m, '\n');
	return 0;
}
const seq_ops rec_ops = {rec_start, rec_stop, rec_next, rec_show};

// The whole text, built directly.
char *expected_text(int *len)
{
	int total = 0;
	for (int i = 0; i < nrecords; i++)
		total += 3 + lengths[i];
	char *t = static_cast<char *>(kmalloc(total + 1, gfp_kernel));
	int n = 0;
	for (int i = 0; i < nrecords; i++) {
		n += sprintf(t + n, "%d:", i);
		for (int k = 0; k < lengths[i]; k++)
			t[n++] = 'a' + (i + k) % 26;
		t[n++] = '\n';
	}
	*len = n;
	return t;
}

struct reader {
	file f{};
	mm_segment_t old_fs;

	reader()
	{
		for (int i = 0; i < nrecords; i++)
			records[i].i = i;
		starts = stops = 0;
		fail_at = -1;
		KT_EXPECT_EQ(seq_open(&f, &rec_ops), 0);
		old_fs = get_fs();
		set_fs(KERNEL_DS); // kernel buffers through the user-copy path
	}
	~reader()
	{
		set_fs(old_fs);
		seq_release(nullptr, &f);
	}
	seq_file *m() { return static_cast<seq_file *>(f.private_data); }
	// Reads to the end in pieces of `chunk` bytes.
	int read_all(char *out, int max, int chunk)
	{
		int n = 0;
		while (n < max) {
			int want = chunk < max - n ? chunk : max - n;
			long r = seq_read(&f, out + n, want, &f.f_pos);
			if (r <= 0)
				return r < 0 ? r : n;
			n += r;
		}
		return n;
	}
};

KTEST(seq_read_whole_and_in_pieces_gives_the_same_text)
{
	int len;
	char *want = expected_text(&len);
	char *got = static_cast<char *>(kmalloc(len + 64, gfp_kernel));
	const int chunks[] = {1, 2, 7, 100, 3999, 4096, 5000, 20000};
	for (int chunk : chunks) {
		reader r;
		memset(got, 0, len + 64);
		int n = r.read_all(got, len + 64, chunk);
		KT_EXPECT_EQ(n, len);
		if (memcmp(got, want, len))
			ktest_fail(__FILE__, __LINE__, "text differs for pieces of %d", chunk);
		KT_EXPECT_EQ(r.f.f_pos, len);
		KT_EXPECT_EQ(starts, stops);
		// The long record made the buffer grow twice.
		KT_EXPECT_EQ(r.m()->size, 16384);
		// At the end: 0, and again 0.
		KT_EXPECT_EQ(seq_read(&r.f, got, 10, &r.f.f_pos), 0);
		KT_EXPECT_EQ(seq_read(&r.f, got, 10, &r.f.f_pos), 0);
	}
	kfree(got);
	kfree(want);
}

KTEST(seq_lseek_lands_on_the_byte_and_reading_continues)
{
	int len;
	char *want = expected_text(&len);
	char buf[64];
	// Record starts, middles and ends, inside the long record and at the very end.
	const int offsets[] = {0, 1, 13, 14, 200, 314, 315, 4320, 9000, 14330, len - 1, len};
	for (int off : offsets) {
		reader r;
		// Read a little first, so that the seek has to throw buffered text away.
		KT_EXPECT(seq_read(&r.f, buf, 5, &r.f.f_pos) == 5);
		KT_EXPECT_EQ(seq_lseek(&r.f, off, 0), off);
		KT_EXPECT_EQ(r.f.f_pos, off);
		long n = seq_read(&r.f, buf, sizeof(buf), &r.f.f_pos);
		long expect = len - off < (int)sizeof(buf) ? len - off : (int)sizeof(buf);
		KT_EXPECT_EQ(n, expect);
		if (n > 0 && memcmp(buf, want + off, n))
			ktest_fail(__FILE__, __LINE__, "text after a seek to %d differs", off);
		KT_EXPECT_EQ(starts, stops);
	}
	{
		reader r;
		KT_EXPECT_EQ(seq_lseek(&r.f, 20, 0), 20);
		KT_EXPECT_EQ(seq_lseek(&r.f, 5, 1), 25); // relative to the position
		KT_EXPECT_EQ(seq_read(&r.f, buf, 4, &r.f.f_pos), 4);
		KT_EXPECT(!memcmp(buf, want + 25, 4));
		KT_EXPECT_EQ(seq_lseek(&r.f, 0, 2), -EINVAL);
		KT_EXPECT_EQ(seq_lseek(&r.f, -30, 1), -EINVAL);
		KT_EXPECT_EQ(seq_lseek(&r.f, -1, 0), -EINVAL);
		KT_EXPECT_EQ(r.f.f_pos, 29);
	}
	kfree(want);
}

KTEST(seq_pread_is_refused_with_epipe)
{
	reader r;
	char buf[8];
	s64 pos = 0;
	KT_EXPECT_EQ(seq_read(&r.f, buf, sizeof(buf), &pos), -EPIPE);
	KT_EXPECT_EQ(starts, 0);
}

KTEST(seq_producer_error_ends_the_read_after_the_text_before_it)
{
	int len;
	char *want = expected_text(&len);
	char *got = static_cast<char *>(kmalloc(len, gfp_kernel));
	reader r;
	fail_at = 2;
	int before = 3 + lengths[0] + 3 + lengths[1];
	long n = seq_read(&r.f, got, len, &r.f.f_pos);
	KT_EXPECT_EQ(n, before);
	KT_EXPECT(!memcmp(got, want, before));
	// Nothing copied this time: the error itself.
	KT_EXPECT_EQ(seq_read(&r.f, got, len, &r.f.f_pos), -EIO);
	KT_EXPECT_EQ(starts, stops);
	kfree(got);
	kfree(want);
}

KTEST(seq_read_to_a_bad_address_faults)
{
	reader r;
	set_fs(USER_DS);
	KT_EXPECT_EQ(seq_read(&r.f, reinterpret_cast<char *>(0x80000000), 10, &r.f.f_pos),
		     -EFAULT);
	KT_EXPECT_EQ(starts, stops);
}

} // namespace
