// A size change of a file as memory management sees it: growing checks the limits, shrinking
// cuts the pages beyond the new end out of every region that maps the file and out of the page
// cache, and the filesystem's truncate runs last.
#include <abi/resource.h>
#include <tavro/errno.h>
#include <tavro/fs.h>
#include <tavro/mm.h>
#include <tavro/pagemap.h>
#include <tavro/sched.h>
#include <tavro/signal.h>

#include "internal.h"

namespace {
// Zaps, in every region of the list, the pages from file page pgoff on.
void vmtruncate_list(vm_area_struct *mpnt, unsigned long pgoff)
{
	for (; mpnt; mpnt = mpnt->vm_next_share) {
		unsigned long start = mpnt->vm_start, end = mpnt->vm_end;
		unsigned long len = end - start;
		if (mpnt->vm_pgoff >= pgoff) {
			zap_page_range(mpnt->vm_mm, start, len);
			continue;
		}
		unsigned long diff = (pgoff - mpnt->vm_pgoff) << PAGE_SHIFT;
		if (diff >= len)
			continue; // the region ends before the new end of file
		zap_page_range(mpnt->vm_mm, start + diff, len - diff);
	}
}
} // namespace

int vmtruncate(inode *i, s64 offset)
{
	page_mapping *m = i->i_mapping;
	if (i->i_size < offset) {
		unsigned long limit = current->rlim[RLIMIT_FSIZE].rlim_cur;
		if (limit != RLIM_INFINITY && offset > (s64)limit) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		if (i->i_sb && offset > i->i_sb->s_maxbytes)
			return -EFBIG;
		i->i_size = offset;
	} else {
		i->i_size = offset;
		if (m->i_mmap || m->i_mmap_shared) {
			unsigned long pgoff =
				(unsigned long)((offset + PAGE_SIZE - 1) >> PAGE_SHIFT);
			vmtruncate_list(m->i_mmap, pgoff);
			vmtruncate_list(m->i_mmap_shared, pgoff);
		}
		truncate_inode_pages(m, offset);
	}
	if (i->i_op && i->i_op->truncate)
		i->i_op->truncate(i);
	return 0;
}
