// In-kernel tests of file reads and writes through the page cache, on files whose pages live on
// a test block device: reads across pages and at the end, the read-ahead window, writes from a
// user buffer that faults part way, append, the file-size limits, sendfile, readahead and
// direct I/O with its kernel I/O vectors (pinning user pages, locking them, the partial results
// of a transfer). Written data is checked on the device's own bytes.
#include "ktest.h"
#include "pagefile_fixture.h"
#include "user_mode.h"

#include <abi/fcntl.h>
#include <abi/resource.h>
#include <abi/signal.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/iobuf.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/pagemap.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/string.h>
#include <tavro/tqueue.h>

namespace {

char buf[3 * 4096];

file *file_of(long fd)
{
	return current->files->fd[fd];
}

bool cached(inode *i, unsigned long index)
{
	page *p = find_get_page(i->i_mapping, index);
	if (p)
		put_page(p);
	return p != nullptr;
}

bool sigxfsz_pending()
{
	bool pending = sigismember(&current->pending.signal, SIGXFSZ);
	flush_signals(current);
	return pending;
}

// A region of the current (user) space: its address, or 0.
unsigned long user_map(file *f, unsigned long len, unsigned long prot, unsigned long flags,
		       unsigned long pgoff = 0)
{
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long addr = do_mmap_pgoff(f, 0, len, prot, flags, pgoff);
	up_write(&mm->mmap_sem);
	return (addr & ~PAGE_MASK) ? 0 : addr;
}

KTEST(file_read_across_pages_and_at_the_end)
{
	page_file pf(10000);
	long fd = pf.open(O_RDONLY);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 3000, 0), 3000);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 5000), 5000);
	KT_EXPECT(pf_matches(buf, 3000, 5000));
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 0, 1), 8000);
	// The last page holds 10000 - 8192 bytes of the file; the rest of its block is not file.
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 4096), 2000);
	KT_EXPECT(pf_matches(buf, 8000, 2000));
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 4096), 0);
	KT_EXPECT_EQ(sys_pread((unsigned)fd, buf, 100, 0, 9990), 10);
	KT_EXPECT(pf_matches(buf, 9990, 10));
	KT_EXPECT_EQ(sys_pread((unsigned)fd, buf, 100, 0, 20000), 0);
	// Three pages, each read from the disk once.
	KT_EXPECT_EQ(pf_calls.readpage, 3);
	KT_EXPECT_EQ(sys_pread((unsigned)fd, buf, 3 * 4096, 0, 0), 10000);
	KT_EXPECT(pf_matches(buf, 0, 10000));
	KT_EXPECT_EQ(pf_calls.readpage, 3);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, (size_t)-1), -EINVAL);
	sys_close((unsigned)fd);
}

KTEST(file_read_ahead_window_starts_grows_and_resets)
{
	page_file pf(64 * 4096);
	// A small read at the start reads only what it needs.
	long fd = pf.open(O_RDONLY);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 100), 100);
	KT_EXPECT_EQ(pf_calls.readpage, 1);
	KT_EXPECT(!cached(pf.i, 1));
	sys_close((unsigned)fd);

	// A read that crosses the half page starts a window of vm_min_readahead pages.
	pf.drop_cache();
	pf_calls = {};
	fd = pf.open(O_RDONLY);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 3000), 3000);
	KT_EXPECT_EQ(pf_calls.readpage, 4);
	KT_EXPECT(cached(pf.i, 1) && cached(pf.i, 3) && !cached(pf.i, 4));

	// Whole pages read in order: the limit doubles up to vm_max_readahead.
	file *f = file_of(fd);
	u32 last = f->f_ra.f_ramax;
	bool doubled = false, beyond = false;
	for (int n = 0; n < 48; n++) {
		KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 4096), 4096);
		u32 now = f->f_ra.f_ramax;
		if (now == 2 * last)
			doubled = true;
		if (now < last || now > 31)
			beyond = true;
		last = now;
	}
	KT_EXPECT(doubled && !beyond);
	KT_EXPECT_EQ(last, 31);
	KT_EXPECT(pf_matches(buf, 3000 + 47 * 4096, 4096));
	// A read far behind the window is not sequential: the window is gone.
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 0, 0), 0);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 4096), 4096);
	KT_EXPECT_EQ(f->f_ra.f_raend, 0);
	KT_EXPECT_EQ(f->f_ra.f_ramax, 2);
	// Nothing read ahead ran past the end of the file.
	for (int k = 0; k < pf_calls.readpage && k < 128; k++)
		if (pf_calls.read_index[k] >= 64)
			ktest_fail(__FILE__, __LINE__, "page %lu read", pf_calls.read_index[k]);
	sys_close((unsigned)fd);
}

// --- writes from user buffers ------------------------------------------------------------------

struct write_case {
	file *f;
	long short_write, none_mapped;
};

// In a space of its own: a buffer whose second page is not mapped.
int write_from_bad_buffer(void *arg)
{
	auto *c = static_cast<write_case *>(arg);
	unsigned long u = user_map(nullptr, 2 * PAGE_SIZE, prot_read | prot_write,
				   map_private | map_anonymous);
	if (!u)
		return 1;
	{
		mm_struct *mm = current->mm;
		down_write(&mm->mmap_sem);
		do_munmap(mm, u + PAGE_SIZE, PAGE_SIZE);
		up_write(&mm->mmap_sem);
	}
	static char w[100];
	memset(w, 'W', sizeof(w));
	if (copy_to_user(user_ptr<void>(u + PAGE_SIZE - 100), w, 100))
		return 2;
	// 300 bytes from 100 bytes before the hole.
	s64 pos = 1000;
	c->short_write =
		generic_file_write(c->f, reinterpret_cast<char *>(u + PAGE_SIZE - 100), 300, &pos);
	// Nothing readable at all.
	pos = 5000;
	c->none_mapped =
		generic_file_write(c->f, reinterpret_cast<char *>(u + PAGE_SIZE), 300, &pos);
	return 0;
}

KTEST(file_write_from_a_buffer_that_faults_part_way_is_short)
{
	page_file pf(3 * 4096);
	long fd = pf.open(O_RDWR);
	// The pages are cached and up to date before the write.
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 3 * 4096), 3 * 4096);
	write_case c = {file_of(fd), 0, 0};
	KT_EXPECT_EQ(run_in_new_space(write_from_bad_buffer, &c), 0);
	KT_EXPECT_EQ(c.short_write, 100);
	KT_EXPECT_EQ(c.none_mapped, -EFAULT);
	// In the cache: the bytes copied, and the rest of the page as it was.
	KT_EXPECT_EQ(sys_pread((unsigned)fd, buf, 3 * 4096, 0, 0), 3 * 4096);
	KT_EXPECT(pf_matches(buf, 0, 1000));
	bool ws = true;
	for (int k = 0; k < 100; k++)
		ws = ws && buf[1000 + k] == 'W';
	KT_EXPECT(ws);
	KT_EXPECT(pf_matches(buf + 1100, 1100, 3 * 4096 - 1100));
	KT_EXPECT_EQ(pf.i->i_size, 3 * 4096);
	// And on the disk.
	pf.sync();
	KT_EXPECT(pf_matches(pf.disk_at(0), 0, 1000));
	KT_EXPECT_EQ(pf.disk_at(1099)[0], 'W');
	KT_EXPECT(pf_matches(pf.disk_at(1100), 1100, 3 * 4096 - 1100));
	sys_close((unsigned)fd);
}

KTEST(file_write_append_extends_and_reaches_the_disk)
{
	page_file pf(5000);
	long fd = pf.open(O_WRONLY | O_APPEND);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 0, 0), 0);
	KT_EXPECT_EQ(sys_write((unsigned)fd, "appended", 8), 8);
	KT_EXPECT_EQ(pf.i->i_size, 5008);
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 0, 1), 5008);
	// A write across a page boundary, then all of it on the disk.
	static char big[6000];
	for (unsigned k = 0; k < sizeof(big); k++)
		big[k] = (char)(k * 13);
	KT_EXPECT_EQ(sys_write((unsigned)fd, big, sizeof(big)), 6000);
	KT_EXPECT_EQ(pf.i->i_size, 11008);
	sys_close((unsigned)fd);
	pf.sync();
	KT_EXPECT(pf_matches(pf.disk_at(0), 0, 5000));
	KT_EXPECT(!memcmp(pf.disk_at(5000), "appended", 8));
	KT_EXPECT(!memcmp(pf.disk_at(5008), big, sizeof(big)));
	// Read back from the disk, not the cache.
	pf.drop_cache();
	fd = pf.open(O_RDONLY);
	KT_EXPECT_EQ(sys_pread((unsigned)fd, buf, 8, 0, 5000), 8);
	KT_EXPECT(!memcmp(buf, "appended", 8));
	sys_close((unsigned)fd);
}

KTEST(file_write_size_limits)
{
	page_file pf(0);
	long fd = pf.open(O_WRONLY);
	file *f = file_of(fd);
	rlimit saved = current->rlim[RLIMIT_FSIZE];
	current->rlim[RLIMIT_FSIZE].rlim_cur = 20000;
	flush_signals(current);
	s64 pos = 20000;
	KT_EXPECT_EQ(generic_file_write(f, "x", 1, &pos), -EFBIG);
	KT_EXPECT(sigxfsz_pending());
	// Crossing the limit: cut to end at it, no signal.
	pos = 19990;
	KT_EXPECT_EQ(generic_file_write(f, buf, 100, &pos), 10);
	KT_EXPECT_EQ(pos, 20000);
	KT_EXPECT(!sigxfsz_pending());
	KT_EXPECT_EQ(pf.i->i_size, 20000);
	// Growing past the limit by truncation: the signal, and the size stays.
	down(&pf.i->i_sem);
	KT_EXPECT_EQ(vmtruncate(pf.i, 30000), -EFBIG);
	up(&pf.i->i_sem);
	KT_EXPECT(sigxfsz_pending());
	KT_EXPECT_EQ(pf.i->i_size, 20000);
	current->rlim[RLIMIT_FSIZE] = saved;

	// The filesystem's largest file: nothing at it, except a write of nothing.
	pf.i->i_sb->s_maxbytes = 3 * 4096;
	pos = 3 * 4096;
	KT_EXPECT_EQ(generic_file_write(f, buf, 0, &pos), 0);
	KT_EXPECT(!sigxfsz_pending());
	KT_EXPECT_EQ(generic_file_write(f, buf, 1, &pos), -EFBIG);
	KT_EXPECT(sigxfsz_pending());
	pos = 3 * 4096 - 5;
	KT_EXPECT_EQ(generic_file_write(f, buf, 100, &pos), 5);
	pf.i->i_sb->s_maxbytes = 0x7fffffff;
	// Without the large-file flag nothing goes beyond 2 GiB - 1.
	pos = 0x7fffffff;
	KT_EXPECT_EQ(generic_file_write(f, buf, 1, &pos), -EFBIG);
	KT_EXPECT(sigxfsz_pending());
	pos = -1;
	KT_EXPECT_EQ(generic_file_write(f, buf, 1, &pos), -EINVAL);
	sys_close((unsigned)fd);
}

KTEST(file_truncate_drops_pages_and_keeps_the_partial_one)
{
	page_file pf(4 * 4096);
	long fd = pf.open(O_RDWR);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, 3 * 4096), 3 * 4096);
	KT_EXPECT(cached(pf.i, 2));
	down(&pf.i->i_sem);
	KT_EXPECT_EQ(vmtruncate(pf.i, 5000), 0);
	up(&pf.i->i_sem);
	KT_EXPECT_EQ(pf.i->i_size, 5000);
	KT_EXPECT(cached(pf.i, 1) && !cached(pf.i, 2));
	// The page that holds the new end has zeros after it.
	page *p = find_get_page(pf.i->i_mapping, 1);
	if (p) {
		const u8 *d = reinterpret_cast<const u8 *>(page_address(p));
		KT_EXPECT(pf_matches(d, 4096, 5000 - 4096));
		KT_EXPECT(d[5000 - 4096] == 0 && d[4095] == 0);
		put_page(p);
	}
	sys_close((unsigned)fd);
}

// --- sendfile and readahead ----------------------------------------------------------------------

struct send_case {
	int out, in;
	long with_null, with_offset, bad_load, bad_store;
	s32 offset_after;
	s64 in_pos_after_null, in_pos_after_offset;
};

int send_in_space(void *arg)
{
	auto *c = static_cast<send_case *>(arg);
	unsigned long rw =
		user_map(nullptr, PAGE_SIZE, prot_read | prot_write, map_private | map_anonymous);
	unsigned long ro = user_map(nullptr, PAGE_SIZE, prot_read, map_private | map_anonymous);
	if (!rw || !ro)
		return 1;
	file *in = current->files->fd[c->in];
	c->with_null = sys_sendfile(c->out, c->in, nullptr, 1000);
	c->in_pos_after_null = in->f_pos;
	s32 start = 6000;
	put_user(start, user_ptr<s32>(rw));
	c->with_offset = sys_sendfile(c->out, c->in, reinterpret_cast<s32 *>(rw), 500);
	get_user(c->offset_after, user_ptr<s32>(rw));
	c->in_pos_after_offset = in->f_pos;
	// An offset nobody can read, and one that can be read (zero) but not written back.
	c->bad_load = sys_sendfile(c->out, c->in, reinterpret_cast<s32 *>(0x7ff00000), 10);
	c->bad_store = sys_sendfile(c->out, c->in, reinterpret_cast<s32 *>(ro), 10);
	return 0;
}

KTEST(file_sendfile_positions_and_a_failed_offset_store)
{
	page_file pf(10000);
	inode *out_i = pf.make("/g", 0, 128);
	long in = pf.open(O_RDONLY), out = pf.open(O_WRONLY, "/g");
	static char none[4];
	KT_EXPECT_EQ(sys_sendfile((int)out, (int)in, nullptr, 0), 0);
	KT_EXPECT_EQ(sys_sendfile((int)in, (int)in, nullptr, 10), -EBADF); // not open for writing
	KT_EXPECT_EQ(sys_sendfile((int)out, (int)out, nullptr, 10), -EBADF);
	KT_EXPECT_EQ(sys_sendfile((int)out, 77, nullptr, 10), -EBADF);
	(void)none;
	send_case c = {(int)out, (int)in, 0, 0, 0, 0, 0, 0, 0};
	KT_EXPECT_EQ(run_in_new_space(send_in_space, &c), 0);
	KT_EXPECT_EQ(c.with_null, 1000);
	KT_EXPECT_EQ(c.in_pos_after_null, 1000);
	KT_EXPECT_EQ(c.with_offset, 500);
	KT_EXPECT_EQ(c.offset_after, 6500);
	KT_EXPECT_EQ(c.in_pos_after_offset, 1000); // the input position is left alone
	KT_EXPECT_EQ(c.bad_load, -EFAULT);
	KT_EXPECT_EQ(c.bad_store, -EFAULT);
	// What went out: 1000 bytes from 0, 500 from 6000, and the 10 of the failed store.
	KT_EXPECT_EQ(out_i->i_size, 1510);
	pf.sync(out_i);
	KT_EXPECT(pf_matches(pf.disk_at(0, out_i), 0, 1000));
	KT_EXPECT(pf_matches(pf.disk_at(1000, out_i), 6000, 500));
	KT_EXPECT(pf_matches(pf.disk_at(1500, out_i), 0, 10));
	sys_close((unsigned)in);
	sys_close((unsigned)out);
}

KTEST(file_readahead_call_reads_the_pages_of_the_range)
{
	page_file pf(5 * 4096 + 10);
	// The call reads at most half as many pages as are inactive: some cached pages first.
	pf.make("/h", 16 * 4096, 200);
	long hfd = pf.open(O_RDONLY, "/h");
	for (int k = 0; k < 4; k++)
		sys_read((unsigned)hfd, buf, 3 * 4096);
	sys_close((unsigned)hfd);
	pf_calls = {};
	long fd = pf.open(O_RDONLY);
	// Pages 1 and 2, the partial one included.
	KT_EXPECT_EQ(sys_readahead((unsigned)fd, 0, 4096 + 100, 4096 + 10), 0);
	run_task_queue(&tq_disk);
	KT_EXPECT(!cached(pf.i, 0) && cached(pf.i, 1) && cached(pf.i, 2) && !cached(pf.i, 3));
	// Beyond the end nothing is read; up to it, the last partial page is.
	KT_EXPECT_EQ(sys_readahead((unsigned)fd, 0, 9 * 4096, 4096), 0);
	KT_EXPECT_EQ(sys_readahead((unsigned)fd, 0, 4 * 4096, 10 * 4096), 0);
	run_task_queue(&tq_disk);
	KT_EXPECT(cached(pf.i, 4) && cached(pf.i, 5) && !cached(pf.i, 6));
	KT_EXPECT_EQ(pf_calls.readpage, 4);
	KT_EXPECT_EQ(sys_readahead(77, 0, 0, 10), -EBADF);
	long wr = pf.open(O_WRONLY);
	KT_EXPECT_EQ(sys_readahead((unsigned)wr, 0, 0, 10), -EBADF);
	sys_close((unsigned)wr);
	sys_close((unsigned)fd);
}

KTEST(kiovec_locking_gives_up_on_busy_pages_and_finds_a_page_mapped_twice)
{
	kiobuf *v[1] = {};
	KT_EXPECT_EQ(alloc_kiovec(1, v), 0);
	if (!v[0])
		return;
	kiobuf *k = v[0];
	page *a = _alloc_pages(gfp_kernel, 0), *b = _alloc_pages(gfp_kernel, 0);
	k->maplist[0] = a;
	k->maplist[1] = b;
	k->nr_pages = 2;
	KT_EXPECT_EQ(lock_kiovec(1, v, 0), 0);
	KT_EXPECT(k->locked && page_test(a, pg_locked) && page_test(b, pg_locked));
	KT_EXPECT_EQ(unlock_kiovec(1, v), 0);
	KT_EXPECT(!k->locked && !page_test(a, pg_locked) && !page_test(b, pg_locked));
	// Somebody else holds b: without waiting, nothing stays locked.
	KT_EXPECT(try_lock_page(b));
	KT_EXPECT_EQ(lock_kiovec(1, v, 0), -EAGAIN);
	KT_EXPECT(!k->locked && !page_test(a, pg_locked));
	unlock_page(b);
	// The same page twice: it is free again each time the vector lets go of it.
	k->maplist[1] = a;
	KT_EXPECT_EQ(lock_kiovec(1, v, 1), -EINVAL);
	KT_EXPECT(!k->locked && !page_test(a, pg_locked));
	k->nr_pages = 0;
	put_page(a);
	put_page(b);
	free_kiovec(1, v);
}

// --- direct I/O ----------------------------------------------------------------------------------

struct direct_case {
	file *f;
	long unaligned_count, unaligned_offset, at_end, read, write, beyond;
	bool read_ok;
};

int direct_in_space(void *arg)
{
	auto *c = static_cast<direct_case *>(arg);
	unsigned long u = user_map(nullptr, 3 * PAGE_SIZE, prot_read | prot_write,
				   map_private | map_anonymous);
	if (!u)
		return 1;
	char *ubuf = reinterpret_cast<char *>(u);
	s64 pos = 0;
	c->unaligned_count = generic_file_read(c->f, ubuf, 1000, &pos);
	pos = 512;
	c->unaligned_offset = generic_file_read(c->f, ubuf, 1024, &pos);
	pos = 8192;
	c->at_end = generic_file_read(c->f, ubuf, 1024, &pos);
	// Blocks 1 and 2 into a buffer that starts in the middle of a user page.
	pos = 1024;
	c->read = generic_file_read(c->f, ubuf + 3072, 2048, &pos);
	static char k[2048];
	c->read_ok = !copy_from_user(k, user_ptr<const void>(u + 3072), 2048) &&
		     pf_matches(k, 1024, 2048) && pos == 3072;
	// Block 4 written from the buffer, then one block beyond the end.
	memset(k, 'D', 1024);
	copy_to_user(user_ptr<void>(u), k, 1024);
	pos = 4096;
	c->write = generic_file_write(c->f, ubuf, 1024, &pos);
	pos = 8192;
	c->beyond = generic_file_write(c->f, ubuf, 1024, &pos);
	return 0;
}

KTEST(file_direct_io_alignment_and_data)
{
	page_file pf(8192);
	long fd = pf.open(O_RDWR);
	long dfd = pf.open(O_RDWR | O_DIRECT);
	KT_EXPECT(dfd >= 0 && file_of(dfd)->f_iobuf != nullptr);
	// A cached copy of page 1 that the direct write must not leave stale.
	KT_EXPECT_EQ(sys_pread((unsigned)fd, buf, 4096, 0, 4096), 4096);
	direct_case c = {file_of(dfd), 0, 0, 0, 0, 0, 0, false};
	KT_EXPECT_EQ(run_in_new_space(direct_in_space, &c), 0);
	KT_EXPECT_EQ(c.unaligned_count, -EINVAL);
	KT_EXPECT_EQ(c.unaligned_offset, -EINVAL);
	KT_EXPECT_EQ(c.at_end, 0);
	KT_EXPECT_EQ(c.read, 2048);
	KT_EXPECT(c.read_ok);
	KT_EXPECT_EQ(c.write, 1024);
	KT_EXPECT_EQ(c.beyond, 1024);
	KT_EXPECT(pf_calls.direct_io >= 3);
	// Straight on the disk, and seen through the cache too.
	KT_EXPECT(pf.disk_at(4096)[0] == 'D' && pf.disk_at(5119)[0] == 'D');
	KT_EXPECT(pf_matches(pf.disk_at(5120), 5120, 1024));
	KT_EXPECT_EQ(pf.i->i_size, 9216);
	KT_EXPECT_EQ(sys_pread((unsigned)fd, buf, 2048, 0, 4096), 2048);
	KT_EXPECT(buf[0] == 'D' && buf[1023] == 'D' && pf_matches(buf + 1024, 5120, 1024));
	sys_close((unsigned)dfd);
	sys_close((unsigned)fd);
}

KTEST(kiovec_allocation_and_growth)
{
	KT_EXPECT_EQ(alloc_kiovec(0, nullptr), 0);
	kiobuf *v[2] = {};
	KT_EXPECT_EQ(alloc_kiovec(2, v), 0);
	if (!v[0] || !v[1])
		return;
	KT_EXPECT(v[0]->maplist == v[0]->map_array && v[0]->array_len == 129);
	KT_EXPECT(v[0]->bh[0] && v[0]->bh[1023]);
	KT_EXPECT_EQ(expand_kiobuf(v[0], 100), 0);
	KT_EXPECT(v[0]->maplist == v[0]->map_array);
	v[0]->map_array[5] = reinterpret_cast<page *>(0x1234);
	KT_EXPECT_EQ(expand_kiobuf(v[0], 200), 0);
	KT_EXPECT(v[0]->maplist != v[0]->map_array && v[0]->array_len == 200);
	KT_EXPECT(v[0]->maplist[5] == reinterpret_cast<page *>(0x1234));
	v[0]->maplist[5] = nullptr;
	// A failed buffer among good ones: all complete, the error is EIO, the count drops to 0.
	kiobuf *k = v[1];
	k->io_count = 3;
	end_kio_request(k, 1);
	end_kio_request(k, 0);
	end_kio_request(k, 1);
	KT_EXPECT_EQ(k->io_count, 0);
	KT_EXPECT_EQ(k->error, -EIO);
	kiobuf_wait_for_io(k); // returns at once
	// A transfer whose data does not start on a block boundary is refused before any I/O.
	page *pg = _alloc_pages(gfp_kernel, 0);
	k->maplist[0] = pg;
	k->nr_pages = 1;
	k->offset = 512;
	k->length = 1024;
	s32 blocks[1] = {20};
	KT_EXPECT_EQ(brw_kiovec(0, 1, &k, MKDEV(pf_major, 0), blocks, 1024), -EINVAL);
	KT_EXPECT_EQ(k->io_count, 0);
	k->nr_pages = 0;
	put_page(pg);
	free_kiovec(2, v);
}

bool all_zero(const u8 *p, unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

// A transfer's result: the bytes before the first failed buffer (every buffer completing all
// the same, the error noted), holes read as zeros and counted, a missing page EFAULT, and no
// more than the pages the kiobuf holds.
KTEST(brw_kiovec_partial_results)
{
	page_file pf(8192);
	kiobuf *v[1] = {};
	KT_EXPECT_EQ(alloc_kiovec(1, v), 0);
	if (!v[0] || !pf.i)
		return;
	kiobuf *k = v[0];
	page *pg[2] = {_alloc_pages(gfp_kernel, 0), _alloc_pages(gfp_kernel, 0)};
	KT_EXPECT(pg[0] && pg[1]);
	if (!pg[0] || !pg[1])
		return;
	const kdev dev = MKDEV(pf_major, 0);
	const s32 past_the_disk = pf_disk_bytes / pf_block + 10;
	static const struct {
		int pages, length;
		s32 blocks[8];
		int result;
		const char *what;
	} cases[] = {
		{2, 8192, {20, 21, 22, -2, 24, 25, 26, 27}, 3072, "the fourth of eight fails"},
		{2, 8192, {-2, 21, 22, 23, 24, 25, 26, 27}, -EIO, "the first fails"},
		{1, 2048, {-1, 30}, 2048, "a hole, then a block"},
		{1, 8192, {20, 21, 22, 23, 24, 25, 26, 27}, 4096, "one page held of two"},
		{0, 1024, {20}, -EFAULT, "no page in the first slot"},
	};
	for (const auto &c : cases) {
		for (page *p : pg)
			memset(reinterpret_cast<void *>(page_address(p)), 0xee, PAGE_SIZE);
		k->maplist[0] = c.pages ? pg[0] : nullptr;
		k->maplist[1] = pg[1];
		k->nr_pages = c.pages ? c.pages : 1;
		k->offset = 0;
		k->length = c.length;
		s32 blocks[8];
		for (int b = 0; b < 8; b++)
			blocks[b] = c.blocks[b] == -2 ? past_the_disk : c.blocks[b];
		int got = brw_kiovec(0, 1, &k, dev, blocks, (int)pf_block);
		if (got != c.result)
			ktest_fail(__FILE__, __LINE__, "%s: %d, not %d", c.what, got, c.result);
		KT_EXPECT_EQ(k->io_count, 0);
		bool failed = c.blocks[0] == -2 || c.blocks[3] == -2;
		KT_EXPECT_EQ(k->error, failed ? -EIO : 0);
		// What was read is the disk's; a hole is zeros.
		for (int b = 0; b < (got > 0 ? got : 0) / (int)pf_block; b++) {
			const u8 *at = reinterpret_cast<u8 *>(page_address(pg[b / 4])) + (b % 4) * pf_block;
			bool same = blocks[b] == -1 ? all_zero(at, pf_block) :
						      !memcmp(at, pf_disk + blocks[b] * pf_block, pf_block);
			if (!same)
				ktest_fail(__FILE__, __LINE__, "%s: block %d", c.what, b);
		}
	}
	k->nr_pages = 0;
	put_page(pg[0]);
	put_page(pg[1]);
	free_kiovec(1, v);
}

// --- pinning user pages into a kiobuf -------------------------------------------------------

struct pin_case {
	kiobuf *k;
	int unaligned, unaligned_pages, unaligned_offset, unaligned_length;
	bool unaligned_data, counts_up, counts_back, locked, unlocked;
	int second_map;
	int one_page, two_pages;
	int into_hole, into_hole_pages;
	int at_hole, at_hole_pages;
	int read_only_for_device, read_only_for_device_pages, read_only_from_memory;
	int many, many_pages, many_len;
	bool many_grown;
};

int pin_in_space(void *arg)
{
	auto *c = static_cast<pin_case *>(arg);
	kiobuf *k = c->k;
	// Four pages with a hole where the fourth was, and a read-only region elsewhere.
	unsigned long u = user_map(nullptr, 4 * PAGE_SIZE, prot_read | prot_write,
				   map_private | map_anonymous);
	unsigned long ro = user_map(nullptr, 2 * PAGE_SIZE, prot_read, map_private | map_anonymous);
	unsigned long wide = user_map(nullptr, 200 * PAGE_SIZE, prot_read,
				      map_private | map_anonymous);
	if (!u || !ro || !wide || sys_munmap(u + 3 * PAGE_SIZE, PAGE_SIZE))
		return 1;
	static char pattern[3 * 4096];
	for (unsigned i = 0; i < sizeof pattern; i++)
		pattern[i] = (char)(i * 7 + 3);
	if (copy_to_user(user_ptr<void>(u), pattern, sizeof pattern))
		return 2;

	// 100 bytes into the first page, two pages long: three pages, each one reference more
	// while pinned and given back by unmap_kiobuf.
	c->unaligned = map_user_kiobuf(0, k, u + 100, 2 * PAGE_SIZE);
	c->unaligned_pages = k->nr_pages;
	c->unaligned_offset = k->offset;
	c->unaligned_length = k->length;
	if (c->unaligned_pages != 3)
		return 3;
	page *pinned[3];
	int during[3];
	for (int i = 0; i < 3; i++) {
		pinned[i] = k->maplist[i];
		during[i] = pinned[i]->count;
	}
	const char *first = reinterpret_cast<char *>(page_address(pinned[0]));
	const char *last = reinterpret_cast<char *>(page_address(pinned[2]));
	c->unaligned_data = !memcmp(first + 100, pattern + 100, PAGE_SIZE - 100) &&
			    !memcmp(last, pattern + 2 * PAGE_SIZE, PAGE_SIZE);
	c->second_map = map_user_kiobuf(0, k, u, PAGE_SIZE);
	// Locked for a transfer, then given back: unlocked too.
	c->locked = lock_kiovec(1, &k, 0) == 0 && k->locked;
	for (page *p : pinned)
		c->locked = c->locked && page_test(p, pg_locked);
	unmap_kiobuf(k);
	c->unlocked = !k->locked;
	for (page *p : pinned)
		c->unlocked = c->unlocked && !page_test(p, pg_locked);
	c->counts_back = k->nr_pages == 0;
	for (int i = 0; i < 3; i++)
		c->counts_back = c->counts_back && pinned[i]->count == during[i] - 1;
	c->counts_up = during[0] >= 2 && during[1] >= 2 && during[2] >= 2;

	map_user_kiobuf(0, k, u, PAGE_SIZE);
	c->one_page = k->nr_pages;
	unmap_kiobuf(k);
	map_user_kiobuf(0, k, u + PAGE_SIZE - 1, 2);
	c->two_pages = k->nr_pages;
	unmap_kiobuf(k);

	// Running into the hole: the pages before it are pinned, and that is no error; starting
	// in it nothing is.
	c->into_hole = map_user_kiobuf(0, k, u + 2 * PAGE_SIZE + 512, 2 * PAGE_SIZE);
	c->into_hole_pages = k->nr_pages;
	unmap_kiobuf(k);
	c->at_hole = map_user_kiobuf(1, k, u + 3 * PAGE_SIZE, PAGE_SIZE);
	c->at_hole_pages = k->nr_pages;
	unmap_kiobuf(k);

	// A device read stores into the pages: a read-only region refuses it, a device write
	// (which only reads the memory) takes it.
	c->read_only_for_device = map_user_kiobuf(0, k, ro, 2 * PAGE_SIZE);
	c->read_only_for_device_pages = k->nr_pages;
	unmap_kiobuf(k);
	c->read_only_from_memory = map_user_kiobuf(1, k, ro, 2 * PAGE_SIZE);
	unmap_kiobuf(k);

	// More pages than the built-in array holds: it grows.
	c->many = map_user_kiobuf(1, k, wide, 200 * PAGE_SIZE);
	c->many_pages = k->nr_pages;
	c->many_len = k->array_len;
	c->many_grown = k->maplist != k->map_array;
	unmap_kiobuf(k);
	return 0;
}

KTEST(kiobuf_pins_the_pages_of_a_user_range)
{
	kiobuf *v[1] = {};
	KT_EXPECT_EQ(alloc_kiovec(1, v), 0);
	if (!v[0])
		return;
	pin_case c = {};
	c.k = v[0];
	KT_EXPECT_EQ(run_in_new_space(pin_in_space, &c), 0);
	KT_EXPECT_EQ(c.unaligned, 0);
	KT_EXPECT_EQ(c.unaligned_pages, 3);
	KT_EXPECT_EQ(c.unaligned_offset, 100);
	KT_EXPECT_EQ(c.unaligned_length, 2 * PAGE_SIZE);
	KT_EXPECT(c.unaligned_data);
	KT_EXPECT(c.counts_up);
	KT_EXPECT(c.counts_back);
	KT_EXPECT(c.locked);
	KT_EXPECT(c.unlocked);
	KT_EXPECT_EQ(c.second_map, -EINVAL);
	KT_EXPECT_EQ(c.one_page, 1);
	KT_EXPECT_EQ(c.two_pages, 2);
	KT_EXPECT_EQ(c.into_hole, 0);
	KT_EXPECT_EQ(c.into_hole_pages, 1);
	KT_EXPECT_EQ(c.at_hole, -EFAULT);
	KT_EXPECT_EQ(c.at_hole_pages, 0);
	KT_EXPECT_EQ(c.read_only_for_device, -EFAULT);
	KT_EXPECT_EQ(c.read_only_for_device_pages, 0);
	KT_EXPECT_EQ(c.read_only_from_memory, 0);
	KT_EXPECT_EQ(c.many, 0);
	KT_EXPECT_EQ(c.many_pages, 200);
	KT_EXPECT_EQ(c.many_len, 200);
	KT_EXPECT(c.many_grown);
	free_kiovec(1, v);
}

} // namespace
