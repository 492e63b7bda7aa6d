// In-kernel tests of file mappings on files whose pages live on a test block device: shared
// writes reach the file through msync, private writes stay private, faults past the end of the
// file give SIGBUS (also after a truncation cuts a mapped page), and the range calls madvise,
// mincore and msync with their errors.
#include "ktest.h"
#include "pagefile_fixture.h"
#include "user_mode.h"

#include <abi/fcntl.h>
#include <abi/signal.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/pagemap.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/swap.h>
#include <tavro/tqueue.h>

namespace {

char buf[4 * 4096];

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

unsigned long map_at(file *f, unsigned long addr, unsigned long len, unsigned long prot,
		     unsigned long flags, unsigned long pgoff = 0)
{
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(f, addr, len, prot, flags | (addr ? map_fixed : 0), pgoff);
	up_write(&mm->mmap_sem);
	return a;
}

struct map_case {
	file *f;
	long results[12];
	u8 seen[8];
};

// --- shared and private mappings --------------------------------------------------------------

int shared_then_private(void *arg)
{
	auto *c = static_cast<map_case *>(arg);
	unsigned long s = map_at(c->f, 0, 2 * PAGE_SIZE, prot_read | prot_write, map_shared);
	unsigned long p = map_at(c->f, 0, 2 * PAGE_SIZE, prot_read | prot_write, map_private);
	if ((s & ~PAGE_MASK) || (p & ~PAGE_MASK))
		return 1;
	// A read through the mapping sees the file.
	get_user(c->seen[0], user_ptr<const u8>(s + 5000));
	copy_to_user(user_ptr<void>(s + 100), "shared!", 7);
	copy_to_user(user_ptr<void>(p + 200), "private", 7);
	c->results[0] = sys_msync(s, 2 * PAGE_SIZE, 4);    // synchronous
	c->results[1] = sys_msync(p, PAGE_SIZE, 4);        // private: nothing to write
	get_user(c->seen[1], user_ptr<const u8>(p + 100)); // the private copy is its own
	c->results[2] = sys_msync(s, PAGE_SIZE, 8);
	c->results[3] = sys_msync(s + 1, PAGE_SIZE, 1);
	c->results[4] = sys_msync(s, 0, 1);
	return 0;
}

KTEST(filemap_shared_writes_reach_the_file_private_ones_do_not)
{
	page_file pf(2 * 4096);
	long fd = pf.open(O_RDWR);
	map_case c = {file_of(fd), {}, {}};
	KT_EXPECT_EQ(run_in_new_space(shared_then_private, &c), 0);
	KT_EXPECT_EQ(c.seen[0], pf_pattern(5000));
	KT_EXPECT_EQ(c.results[0], 0);
	KT_EXPECT_EQ(c.results[1], 0);
	KT_EXPECT_EQ(c.results[2], -EINVAL);
	KT_EXPECT_EQ(c.results[3], -EINVAL);
	KT_EXPECT_EQ(c.results[4], 0);
	// msync wrote the shared page to the disk; the private write went nowhere.
	KT_EXPECT(!memcmp(pf.disk_at(100), "shared!", 7));
	KT_EXPECT(pf_matches(pf.disk_at(200), 200, 7));
	KT_EXPECT(pf_matches(pf.disk_at(0), 0, 100));
	KT_EXPECT(pf_calls.writepage >= 1);
	// The private copy was taken at the private write, from the cached page that already
	// held the shared write.
	KT_EXPECT_EQ(c.seen[1], 's');
	KT_EXPECT_EQ(sys_pread((unsigned)fd, buf, 300, 0, 0), 300);
	KT_EXPECT(!memcmp(buf + 100, "shared!", 7) && pf_matches(buf + 200, 200, 7));
	sys_close((unsigned)fd);
}

KTEST(filemap_mmap_checks_the_mapping_operations)
{
	page_file pf(4096);
	long fd = pf.open(O_RDWR);
	// A mapping that cannot write pages back takes no shared writable region.
	pf_aops.writepage = nullptr;
	struct args {
		file *f;
		unsigned long shared_rw, shared_ro, private_rw;
	} a = {file_of(fd), 0, 0, 0};
	KT_EXPECT_EQ(run_in_new_space(
			     [](void *v) {
				     auto *a = static_cast<args *>(v);
				     a->shared_rw = map_at(a->f, 0, 4096, prot_read | prot_write,
							   map_shared);
				     a->shared_ro = map_at(a->f, 0, 4096, prot_read, map_shared);
				     a->private_rw = map_at(a->f, 0, 4096, prot_read | prot_write,
							    map_private);
				     return 0;
			     },
			     &a),
		     0);
	// Shared on a descriptor open for writing may be made writable later: refused too.
	KT_EXPECT_EQ((long)a.shared_rw, -EINVAL);
	KT_EXPECT_EQ((long)a.shared_ro, -EINVAL);
	KT_EXPECT(!(a.private_rw & ~PAGE_MASK));
	sys_close((unsigned)fd);
	// A file opened read-only has no shared writable mapping either.
	long ro = pf.open(O_RDONLY);
	a = {file_of(ro), 0, 0, 0};
	KT_EXPECT_EQ(run_in_new_space(
			     [](void *v) {
				     auto *a = static_cast<args *>(v);
				     a->shared_rw = map_at(a->f, 0, 4096, prot_read | prot_write,
							   map_shared);
				     return 0;
			     },
			     &a),
		     0);
	KT_EXPECT_EQ((long)a.shared_rw, -EACCES);
	sys_close((unsigned)ro);
}

// --- residency and advice ------------------------------------------------------------------------

constexpr unsigned long fixed = 0x30000000;

int residency_and_advice(void *arg)
{
	auto *c = static_cast<map_case *>(arg);
	// Pages 0-3 of the file at fixed, an anonymous page, then pages 0-1 again after a hole.
	if (map_at(c->f, fixed, 4 * PAGE_SIZE, prot_read, map_shared) != fixed ||
	    map_at(nullptr, fixed + 4 * PAGE_SIZE, PAGE_SIZE, prot_read | prot_write,
		   map_private | map_anonymous) != fixed + 4 * PAGE_SIZE ||
	    map_at(c->f, fixed + 6 * PAGE_SIZE, 2 * PAGE_SIZE, prot_read, map_shared) !=
		    fixed + 6 * PAGE_SIZE)
		return 1;
	unsigned long v =
		map_at(nullptr, 0, PAGE_SIZE, prot_read | prot_write, map_private | map_anonymous);
	unsigned char *vec = reinterpret_cast<unsigned char *>(v);
	// Only page 1 is cached (the test read it).
	c->results[0] = sys_mincore(fixed, 4 * PAGE_SIZE, vec);
	copy_from_user(c->seen, user_ptr<const void>(v), 4);
	c->results[1] = sys_mincore(fixed + 4 * PAGE_SIZE, PAGE_SIZE, vec); // anonymous
	c->results[2] = sys_mincore(fixed + 1, PAGE_SIZE, vec);
	// Over the hole at page 5: the mapped part is filled, then the hole is reported.
	c->results[3] = sys_mincore(fixed + 6 * PAGE_SIZE - PAGE_SIZE, 3 * PAGE_SIZE, vec);
	// Advice.
	c->results[4] = sys_madvise(fixed, PAGE_SIZE, 5);
	c->results[5] = sys_madvise(fixed + 1, PAGE_SIZE, 0);
	c->results[6] = sys_madvise(fixed + PAGE_SIZE, PAGE_SIZE, 1);         // the middle page
	c->results[7] = sys_madvise(fixed + 6 * PAGE_SIZE, 2 * PAGE_SIZE, 3); // will need
	c->results[8] = sys_madvise(fixed + 5 * PAGE_SIZE, PAGE_SIZE, 0);     // the hole
	// A locked region cannot drop its pages.
	{
		mm_struct *mm = current->mm;
		vm_area_struct *vma = find_vma(mm, fixed + 4 * PAGE_SIZE);
		vma->vm_flags |= vm_locked;
		c->results[9] = sys_madvise(fixed + 4 * PAGE_SIZE, PAGE_SIZE, 4);
		vma->vm_flags &= ~vm_locked;
		c->results[10] = sys_madvise(fixed + 4 * PAGE_SIZE, PAGE_SIZE, 4);
	}
	// The regions now: [fixed, +1p) [+1p, +2p) random [+2p, +4p) ...
	mm_struct *mm = current->mm;
	vm_area_struct *a = find_vma(mm, fixed);
	vm_area_struct *b = a ? a->vm_next : nullptr;
	vm_area_struct *d = b ? b->vm_next : nullptr;
	c->results[11] = a && b && d && a->vm_end == fixed + PAGE_SIZE &&
			 b->vm_end == fixed + 2 * PAGE_SIZE && d->vm_end == fixed + 4 * PAGE_SIZE &&
			 (b->vm_flags & vm_rand_read) && !(a->vm_flags & vm_rand_read) &&
			 !(d->vm_flags & vm_rand_read) && b->vm_pgoff == 1 && d->vm_pgoff == 2;
	// msync over the hole: the mapped parts are synced, then the hole is reported.
	c->results[11] = c->results[11] &&
			 sys_msync(fixed + 4 * PAGE_SIZE, 4 * PAGE_SIZE, 4) == -EFAULT &&
			 sys_msync(fixed + 9 * PAGE_SIZE, PAGE_SIZE, 4) == -EFAULT;
	u8 after[8];
	sys_mincore(fixed + 6 * PAGE_SIZE, 2 * PAGE_SIZE, vec);
	copy_from_user(after, user_ptr<const void>(v), 2);
	c->seen[4] = after[0];
	c->seen[5] = after[1];
	return 0;
}

KTEST(filemap_mincore_and_madvise)
{
	page_file pf(8 * 4096);
	// Reads finish at once, so no read-ahead starts and will-need is done when mincore looks.
	pf_synchronous = true;
	long fd = pf.open(O_RDONLY);
	KT_EXPECT_EQ(sys_pread((unsigned)fd, buf, 100, 0, 4096), 100);
	map_case c = {file_of(fd), {}, {}};
	KT_EXPECT_EQ(run_in_new_space(residency_and_advice, &c), 0);
	KT_EXPECT_EQ(c.results[0], 0);
	KT_EXPECT(c.seen[0] == 0 && c.seen[1] == 1 && c.seen[2] == 0 && c.seen[3] == 0);
	KT_EXPECT_EQ(c.results[1], -ENOMEM);
	KT_EXPECT_EQ(c.results[2], -EINVAL);
	KT_EXPECT_EQ(c.results[3], -ENOMEM);
	KT_EXPECT_EQ(c.results[4], -EINVAL);
	KT_EXPECT_EQ(c.results[5], -EINVAL);
	KT_EXPECT_EQ(c.results[6], 0);
	KT_EXPECT_EQ(c.results[7], 0);
	KT_EXPECT_EQ(c.results[8], -ENOMEM);
	KT_EXPECT_EQ(c.results[9], -EINVAL);
	KT_EXPECT_EQ(c.results[10], 0);
	KT_EXPECT_EQ(c.results[11], 1);
	// Will-need read pages 0 and 1, which the second mapping shows.
	KT_EXPECT(c.seen[4] == 1 && c.seen[5] == 1);
	KT_EXPECT(cached(pf.i, 0));
	sys_close((unsigned)fd);
}

// A region advised sequential: once the reader is half way through the first window, the next
// window is read ahead.
int sequential_faults(void *arg)
{
	auto *c = static_cast<map_case *>(arg);
	if (map_at(c->f, fixed, 64 * PAGE_SIZE, prot_read, map_private) != fixed)
		return 1;
	c->results[0] = sys_madvise(fixed, 64 * PAGE_SIZE, 2);
	u8 b;
	for (int k = 0; k < 16; k++)
		get_user(b, user_ptr<const u8>(fixed + k * PAGE_SIZE));
	c->results[1] = cached(current->mm->mmap->vm_file->f_dentry->d_inode, 40);
	get_user(b, user_ptr<const u8>(fixed + 16 * PAGE_SIZE));
	c->results[2] = cached(current->mm->mmap->vm_file->f_dentry->d_inode, 40);
	c->results[3] = (long)find_vma(current->mm, fixed)->vm_raend;
	return 0;
}

KTEST(filemap_sequential_advice_reads_the_next_window)
{
	// Windows of single-page clusters, so that the window is vm_max_readahead pages exactly
	// (kswapd's start sets the machine's own cluster size).
	const int old_cluster = page_cluster;
	page_cluster = 0;
	page_file pf(64 * 4096);
	long fd = pf.open(O_RDONLY);
	map_case c = {file_of(fd), {}, {}};
	KT_EXPECT_EQ(run_in_new_space(sequential_faults, &c), 0);
	KT_EXPECT_EQ(c.results[0], 0);
	KT_EXPECT_EQ(c.results[1], 0);
	KT_EXPECT_EQ(c.results[2], 1);
	KT_EXPECT_EQ(c.results[3], 62); // two windows of vm_max_readahead pages
	run_task_queue(&tq_disk);
	KT_EXPECT(cached(pf.i, 61) && !cached(pf.i, 62));
	sys_close((unsigned)fd);
	page_cluster = old_cluster;
}

// --- faults past the end ------------------------------------------------------------------------

constexpr unsigned long map_base = 0x20000000;
file *mapped_file;

void map_the_file(user_process *)
{
	map_at(mapped_file, map_base, 3 * PAGE_SIZE, prot_read | prot_write, map_shared);
}

// Reads a word of pages 0 and 1 (into shared words 2 and 3), stops at checkpoint 1, then reads
// page 1 again.
// clang-format off
USER_BLOB(past_end_prog,
	"	move	$20, $4\n"
	"	lui	$16, 0x2000\n"
	"	lw	$17, 0($16)\n"
	"	sw	$17, 8($20)\n"
	"	lw	$17, 4096($16)\n"
	"	sw	$17, 12($20)\n"
	"	li	$8, 1\n"
	"	sw	$8, 0($20)\n"
	"1:	lw	$9, 4($20)\n"
	"	bne	$9, $8, 1b\n"
	"	nop\n"
	"	lw	$17, 4096($16)\n"
	"	sw	$17, 16($20)\n"
	"	li	$4, 0\n"
	"	li	$2, 4001\n"
	"	syscall\n"
	"2:	b	2b\n"
	"	nop\n")
// clang-format on

KTEST(filemap_truncation_cuts_a_mapped_page_and_the_access_gets_sigbus)
{
	page_file pf(2 * 4096);
	long fd = pf.open(O_RDWR);
	mapped_file = file_of(fd);
	user_image img = {past_end_prog, past_end_prog_end};
	img.setup = map_the_file;
	user_process prog;
	KT_EXPECT(prog.start(img));
	if (!prog.tsk())
		return;
	KT_EXPECT(prog.wait_checkpoint(1));
	u32 w0 = prog.shared()[2], w1 = prog.shared()[3];
	KT_EXPECT(pf_matches(&w0, 0, 4) && pf_matches(&w1, 4096, 4));
	mm_struct *mm = prog.mm();
	pgd_t *dir = pgd_offset(mm, map_base + PAGE_SIZE);
	KT_EXPECT(pte_present(*pte_offset(dir, map_base + PAGE_SIZE)));
	// Cut the file to 100 bytes: page 1 leaves the mapping and the cache.
	down(&pf.i->i_sem);
	KT_EXPECT_EQ(vmtruncate(pf.i, 100), 0);
	up(&pf.i->i_sem);
	KT_EXPECT(!pte_present(*pte_offset(dir, map_base + PAGE_SIZE)));
	KT_EXPECT(pte_present(*pte_offset(dir, map_base)));
	KT_EXPECT(!cached(pf.i, 1));
	// Another task reaching in (a tracer) past the end of the file still gets a page: the
	// zeros beyond the end.
	page *pg = nullptr;
	down_read(&mm->mmap_sem);
	KT_EXPECT_EQ(get_user_pages(current, mm, map_base + 2 * PAGE_SIZE, 1, 0, 1, &pg, nullptr),
		     1);
	up_read(&mm->mmap_sem);
	if (pg) {
		KT_EXPECT_EQ(reinterpret_cast<const u32 *>(page_address(pg))[0], 0);
		put_page(pg);
	}
	prog.resume(1);
	KT_EXPECT_EQ(prog.wait_exit(), SIGBUS);
	user_signal s = prog.signal();
	KT_EXPECT_EQ(s.sig, SIGBUS);
	KT_EXPECT_EQ(s.badvaddr, map_base + PAGE_SIZE);
	sys_close((unsigned)fd);
}

} // namespace
