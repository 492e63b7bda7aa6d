// Figures of the cached file paths: a 4096-byte read of a cached page and a 4096-byte write to
// a cached page through generic_file_read and generic_file_write, copy included, on a file of
// a filesystem whose page operations do no I/O (the page stays cached and up to date), so that
// what is measured is the page-cache path itself.
#include "kbench.h"

#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/dcache.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/pagemap.h>
#include <tavro/slab.h>
#include <tavro/string.h>

namespace {

int fill_page(file *, page *p)
{
	memset(reinterpret_cast<void *>(page_address(p)), 'r', PAGE_SIZE);
	page_set(p, pg_uptodate);
	unlock_page(p);
	return 0;
}

int nothing_to_prepare(file *, page *, unsigned, unsigned)
{
	return 0;
}

int commit(file *, page *p, unsigned, unsigned to)
{
	inode *i = p->mapping->host;
	s64 end = ((s64)p->index << PAGE_SHIFT) + to;
	if (end > i->i_size)
		i->i_size = end;
	set_page_dirty(p);
	return 0;
}

const aops bench_aops = {
	.readpage = fill_page, .prepare_write = nothing_to_prepare, .commit_write = commit};

// One regular file of one page, cached, on a superblock of its own; everything is given back
// at the end.
struct bench_file {
	super_block *sb = static_cast<super_block *>(kmalloc(sizeof(super_block), gfp_kernel));
	dentry *d = static_cast<dentry *>(kmalloc(sizeof(dentry), gfp_kernel));
	file *f = static_cast<file *>(kmalloc(sizeof(file), gfp_kernel));
	inode *i = get_empty_inode();
	char *buf = reinterpret_cast<char *>(__get_free_page(gfp_kernel));
	mm_segment_t saved = get_fs();

	bool ok() const { return sb && d && f && i && buf; }
	bench_file()
	{
		if (!ok())
			return;
		memset(sb, 0, sizeof(*sb));
		memset(d, 0, sizeof(*d));
		memset(f, 0, sizeof(*f));
		sb->s_maxbytes = 0x7fffffff;
		i->i_sb = sb;
		i->i_mode = S_IFREG | 0644;
		i->i_size = PAGE_SIZE;
		i->i_blkbits = 10;
		i->i_data.a_ops = &bench_aops;
		d->d_inode = i;
		f->f_dentry = d;
		f->f_mode = FMODE_READ | FMODE_WRITE;
		set_fs(KERNEL_DS); // the buffer is the kernel's
		s64 pos = 0;
		generic_file_read(f, buf, PAGE_SIZE, &pos);
	}
	~bench_file()
	{
		set_fs(saved);
		if (i) {
			truncate_inode_pages(i->i_mapping, 0);
			i->i_sb = nullptr;
			iput(i);
		}
		if (buf)
			free_page(reinterpret_cast<unsigned long>(buf));
		kfree(f);
		kfree(d);
		kfree(sb);
	}
};

} // namespace

KBENCH(file_read_4k_cached)
{
	bench_file b;
	if (!b.ok())
		return 0;
	irq_guard g;
	return kbench_calls(64, [&] {
		s64 pos = 0;
		generic_file_read(b.f, b.buf, PAGE_SIZE, &pos);
	});
}

KBENCH(file_write_4k_cached_page)
{
	bench_file b;
	if (!b.ok())
		return 0;
	irq_guard g;
	return kbench_calls(64, [&] {
		s64 pos = 0;
		generic_file_write(b.f, b.buf, PAGE_SIZE, &pos);
	});
}
