// ext2 directories in the page cache: each page checked once when read, then listed, searched
// and changed in place through the mapping's prepare-write and commit-write, one chunk (a
// filesystem block) at a time.
#include <asm/bug.h>
#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/pagemap.h>
#include <tavro/string.h>
#include <tavro/time.h>

#include <abi/stat.h>

#include "ext2.h"

namespace {

u32 now()
{
	return (u32)xtime.tv_sec;
}

// Rounds up, so a partly filled last page counts: with 4096-byte pages a size of 5120 gives 2
// pages, and an empty directory gives 0.
unsigned long dir_pages(inode *i)
{
	return (unsigned long)((i->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

char *page_base(page *p)
{
	return reinterpret_cast<char *>(page_address(p));
}

// Must be a power of two, since the callers find chunk starts and check sizes with masks of chunk
// - 1.
u32 chunk_size(inode *dir)
{
	return dir->i_sb->s_blocksize;
}

// Trusts rec_len as it stands: a zero would leave a walk on the same record for ever. Walks
// therefore start on pages that get_page has passed, and validate_entry tests rec_len itself.
ext2_dir_entry *next_entry(ext2_dir_entry *de)
{
	return reinterpret_cast<ext2_dir_entry *>(reinterpret_cast<char *>(de) +
						  ext2_le16_to_cpu(de->rec_len));
}

bool has_filetype(super_block *sb)
{
	return ext2_le32_to_cpu(EXT2_SB(sb)->s_es->s_feature_incompat) &
	       EXT2_FEATURE_INCOMPAT_FILETYPE;
}

// Without the filetype feature the byte must be 0, because the older record format uses it as the
// high byte of the name length.
void set_de_type(ext2_dir_entry *de, inode *i, super_block *sb)
{
	de->file_type = has_filetype(sb) ? ext2_file_type_of_mode(i->i_mode) : 0;
}

// The inode test is needed because a deleted record keeps its name and length; only its inode
// number is cleared.
bool match(u32 len, const unsigned char *name, const ext2_dir_entry *de)
{
	return len == de->name_len && de->inode && !memcmp(name, de->name, len);
}

// Leaves its verdict in the page flags. pg_checked is set on both outcomes, so the walk is not
// repeated, and pg_error makes get_page refuse the page on later calls too.
void check_page(page *p)
{
	inode *dir = p->mapping->host;
	super_block *sb = dir->i_sb;
	u32 chunk = chunk_size(dir);
	char *kaddr = page_base(p);
	u32 limit = PAGE_SIZE;
	u32 inodes = ext2_le32_to_cpu(EXT2_SB(sb)->s_es->s_inodes_count);
	if ((u64)(dir->i_size >> PAGE_SHIFT) == p->index) {
		// Only the part below the file size holds records to verify. With 4096-byte pages,
		// 1024-byte chunks and a size of 5120, page 1 gets limit 1024, and empty records are laid
		// at 1024, 2048 and 3072 for ext2_add_link to grow into.
		limit = (u32)(dir->i_size & (PAGE_SIZE - 1));
		if (limit & (chunk - 1)) {
			ext2_error(sb, "ext2_check_page", EXT2_DIR_SIZE_FMT, (unsigned long)dir->i_ino);
			goto fail;
		}
		// The page past the end of file was zero-filled: its chunks become empty records.
		for (u32 offs = limit; offs < PAGE_SIZE; offs += chunk) {
			auto *de = reinterpret_cast<ext2_dir_entry *>(kaddr + offs);
			de->inode = 0;
			de->rec_len = ext2_cpu_to_le16((u16)chunk);
		}
		// A size that is a multiple of the page size puts the whole page past the end, so nothing
		// is left to verify.
		if (!limit)
			goto out;
	}
	{
		ext2_dir_walk walk = ext2_check_dir_records(reinterpret_cast<u8 *>(kaddr), limit,
							    chunk, inodes);
		unsigned long pos = (p->index << PAGE_SHIFT) + walk.offset;
		if (walk.fault != EXT2_DIRENT_SOUND) {
			auto *de = reinterpret_cast<ext2_dir_entry *>(kaddr + walk.offset);
			ext2_error(sb, "ext2_check_page", EXT2_DIR_BAD_ENTRY_FMT,
				   (unsigned long)dir->i_ino, ext2_dirent_fault_text[walk.fault], pos,
				   (unsigned long)ext2_le32_to_cpu(de->inode),
				   ext2_le16_to_cpu(de->rec_len), de->name_len);
			goto fail;
		}
		if (walk.spans) {
			// The inode reported is that of the last record, the one that runs short.
			u32 last = 0;
			for (u32 o = 0; o < walk.offset;) {
				last = o;
				o += ext2_le16_to_cpu(
					reinterpret_cast<ext2_dir_entry *>(kaddr + o)->rec_len);
			}
			auto *de = reinterpret_cast<ext2_dir_entry *>(kaddr + last);
			ext2_error(sb, "ext2_check_page", EXT2_DIR_SPANS_FMT, (unsigned long)dir->i_ino,
				   pos, (unsigned long)ext2_le32_to_cpu(de->inode));
			goto fail;
		}
	}
out:
	page_set(p, pg_checked);
	return;
fail:
	page_set(p, pg_checked);
	page_set(p, pg_error);
}

// Page n of the directory, referenced and checked, or an error pointer (-EIO for a page that
// could not be read or that the check refused).
page *get_page(inode *dir, unsigned long n)
{
	page_mapping *m = dir->i_mapping;
	// Adapts the mapping's readpage to the callback read_cache_page expects; the mapping travels
	// as the opaque argument, and no open file is involved.
	auto filler = [](void *mapping, page *pg) {
		return static_cast<page_mapping *>(mapping)->a_ops->readpage(nullptr, pg);
	};
	page *p = read_cache_page(m, n, filler, m);
	if (is_err(p))
		return p;
	// The read may still be under way when the page comes back, so its flags mean nothing until
	// this wait ends.
	wait_on_page(p);
	if (!page_test(p, pg_uptodate))
		goto fail;
	if (!page_test(p, pg_checked))
		check_page(p);
	if (page_test(p, pg_error))
		goto fail;
	return p;
fail:
	put_page(p);
	return err_ptr<page>(-EIO);
}

// Finishes a change begun with prepare_write on the same range, with the page still locked. The
// new i_version tells open directory files that their saved position may no longer be a record
// boundary. On synchronous directories the page is also written and waited for, and the first
// error wins.
int commit_chunk(page *p, unsigned from, unsigned to)
{
	inode *dir = p->mapping->host;
	int err = 0;
	dir->i_version = ++event;
	p->mapping->a_ops->commit_write(nullptr, p, from, to);
	if ((dir->i_sb->s_flags & MS_SYNCHRONOUS) || (dir->i_flags & S_SYNC)) {
		err = writeout_one_page(p);
		int err2 = waitfor_one_page(p);
		if (!err)
			err = err2;
	}
	return err;
}

// The first record boundary at or after offset, found from the start of its chunk.
u32 validate_entry(char *base, u32 offset, u32 chunk)
{
	auto *de = reinterpret_cast<ext2_dir_entry *>(base + offset);
	// With 1024-byte chunks, offset 1500 starts the walk at 1024. If the records there are 12 and
	// 500 bytes long, it passes 1036 and returns 1536.
	auto *p = reinterpret_cast<ext2_dir_entry *>(base + (offset & ~(chunk - 1)));
	while (p < de && p->rec_len)
		p = next_entry(p);
	return (u32)(reinterpret_cast<char *>(p) - base);
}

// Resumes from f_pos, which packs the page number and the offset within the page. The result is 0
// whether the listing ended or filldir stopped it; f_pos tells where to continue.
int ext2_readdir(file *f, void *dirent, filldir_t filldir)
{
	s64 pos = f->f_pos;
	inode *dir = f->f_dentry->d_inode;
	super_block *sb = dir->i_sb;
	u32 offset = (u32)(pos & (PAGE_SIZE - 1));
	unsigned long n = (unsigned long)(pos >> PAGE_SHIFT);
	unsigned long npages = dir_pages(dir);
	bool revalidate = f->f_version != dir->i_version;
	bool types = has_filetype(sb);
	if (pos > dir->i_size - EXT2_DIR_REC_MIN)
		goto done;
	for (; n < npages; n++, offset = 0) {
		page *p = get_page(dir, n);
		if (is_err(p))
			continue;
		char *kaddr = page_base(p);
		// Needed for the starting page alone: later pages begin at offset 0, which is a boundary
		// anyway.
		if (revalidate) {
			offset = validate_entry(kaddr, offset, chunk_size(dir));
			revalidate = false;
		}
		auto *de = reinterpret_cast<ext2_dir_entry *>(kaddr + offset);
		char *limit = kaddr + PAGE_SIZE - EXT2_DIR_REC_MIN;
		for (; reinterpret_cast<char *>(de) <= limit; de = next_entry(de)) {
			if (!de->inode)
				continue;
			// Recorded before filldir runs, so that an entry it refuses is the first one offered
			// by the next call.
			offset = (u32)(reinterpret_cast<char *>(de) - kaddr);
			unsigned type = types ? ext2_dirent_type(de->file_type) : 0;
			if (filldir(dirent, de->name, de->name_len, (s64)((n << PAGE_SHIFT) | offset),
				    ext2_le32_to_cpu(de->inode), type)) {
				put_page(p);
				goto done;
			}
		}
		put_page(p);
	}
done:
	// After a complete listing n equals npages and offset is 0, a position past the end, so the
	// next call stops at the first test.
	f->f_pos = (s64)((n << PAGE_SHIFT) | offset);
	f->f_version = dir->i_version;
	update_atime(dir);
	return 0;
}

} // namespace

const file_operations ext2_dir_operations = {
	.read = generic_read_dir,
	.readdir = ext2_readdir,
	.ioctl = ext2_ioctl,
	.fsync = ext2_sync_file,
};

// On success the page stays referenced through *res_page and the caller must release it, directly
// or through ext2_delete_entry or ext2_set_link. A miss returns null with *res_page null.
ext2_dir_entry *ext2_find_entry(inode *dir, dentry *d, page **res_page)
{
	const unsigned char *name = d->d_name.name;
	u32 namelen = d->d_name.len;
	u32 reclen = ext2_rec_len(namelen);
	unsigned long npages = dir_pages(dir);
	ext2_inode_state *ei = EXT2_I(dir);
	*res_page = nullptr;
	if (!npages)
		return nullptr;
	// Starts on the page of the last hit and wraps round: with 5 pages and a hint of 3 the order
	// is 3, 4, 0, 1, 2. A hint past the end must be reset, or n would never come back to start and
	// the loop would not finish.
	unsigned long start = ei->i_dir_start_lookup;
	if (start >= npages)
		start = 0;
	unsigned long n = start;
	do {
		page *p = get_page(dir, n);
		if (!is_err(p)) {
			char *kaddr = page_base(p);
			auto *de = reinterpret_cast<ext2_dir_entry *>(kaddr);
			// A record starting after this point could not hold a name of this length before the
			// page ends.
			char *last = kaddr + PAGE_SIZE - reclen;
			for (; reinterpret_cast<char *>(de) <= last; de = next_entry(de)) {
				if (match(namelen, name, de)) {
					*res_page = p;
					ei->i_dir_start_lookup = (u32)n;
					return de;
				}
			}
			put_page(p);
		}
		if (++n >= npages)
			n = 0;
	} while (n != start);
	return nullptr;
}

// Relies on the layout ext2_make_empty writes, with the parent's entry as the second record of
// page 0. The caller releases the page; on failure *res_page is not written.
ext2_dir_entry *ext2_dotdot(inode *dir, page **res_page)
{
	page *p = get_page(dir, 0);
	if (is_err(p))
		return nullptr;
	*res_page = p;
	return next_entry(reinterpret_cast<ext2_dir_entry *>(page_base(p)));
}

// 0 can stand for "not found" because match rejects records whose inode number is 0.
u32 ext2_inode_by_name(inode *dir, dentry *d)
{
	page *p;
	ext2_dir_entry *de = ext2_find_entry(dir, d, &p);
	if (!de)
		return 0;
	u32 res = ext2_le32_to_cpu(de->inode);
	put_page(p);
	return res;
}

// Takes the first record with enough room, either a free one or the unused tail of a live one.
// Names are compared only up to that record, so -EEXIST is no proof of uniqueness across the
// directory.
int ext2_add_link(dentry *d, inode *i)
{
	inode *dir = d->d_parent->d_inode;
	const unsigned char *name = d->d_name.name;
	u32 namelen = d->d_name.len;
	u32 reclen = ext2_rec_len(namelen);
	unsigned long npages = dir_pages(dir);
	page *p = nullptr;
	ext2_dir_entry *de = nullptr;
	u32 name_len = 0, rec_len = 0;
	int err;
	// The page past the end reads as empty chunks: the directory grows there by one chunk.
	for (unsigned long n = 0; n <= npages; n++) {
		p = get_page(dir, n);
		if (is_err(p))
			return (int)ptr_err(p);
		char *kaddr = page_base(p);
		de = reinterpret_cast<ext2_dir_entry *>(kaddr);
		char *last = kaddr + PAGE_SIZE - reclen;
		for (; reinterpret_cast<char *>(de) <= last; de = next_entry(de)) {
			if (match(namelen, name, de)) {
				put_page(p);
				return -EEXIST;
			}
			// Here name_len is the space the existing record really needs, not the length of its
			// name; rec_len is the space it occupies.
			name_len = ext2_rec_len(de->name_len);
			rec_len = ext2_le16_to_cpu(de->rec_len);
			if (!de->inode && rec_len >= reclen)
				goto got_it;
			if (rec_len >= name_len + reclen)
				goto got_it;
		}
		put_page(p);
	}
	BUG();

got_it: {
	unsigned from = (unsigned)(reinterpret_cast<char *>(de) - page_base(p));
	// The range covers the whole old record, so both halves of a split go through one prepare and
	// commit. For an empty chunk past the end it is exactly that chunk.
	unsigned to = from + rec_len;
	lock_page(p);
	err = p->mapping->a_ops->prepare_write(nullptr, p, from, to);
	if (err)
		goto out_unlock;
	// Splits a live record: if it needs 16 of its 1000 bytes, it shrinks to 16 and the new record
	// starts 16 bytes on with the other 984. A free record is taken over whole and keeps its
	// rec_len.
	if (de->inode) {
		auto *de1 = reinterpret_cast<ext2_dir_entry *>(reinterpret_cast<char *>(de) + name_len);
		de1->rec_len = ext2_cpu_to_le16((u16)(rec_len - name_len));
		de->rec_len = ext2_cpu_to_le16((u16)name_len);
		de = de1;
	}
	de->name_len = (u8)namelen;
	memcpy(de->name, name, namelen);
	de->inode = ext2_cpu_to_le32(i->i_ino);
	set_de_type(de, i, dir->i_sb);
	err = commit_chunk(p, from, to);
	dir->i_mtime = dir->i_ctime = now();
	mark_inode_dirty(dir);
}
out_unlock:
	unlock_page(p);
	put_page(p);
	return err;
}

// Removes a record by letting its predecessor in the chunk absorb its space, and releases the
// caller's page reference. With records at 0, 12 and 24 in a 1024-byte chunk, deleting the one at
// 24 gives the record at 12 a length of 1012.
int ext2_delete_entry(ext2_dir_entry *dir_de, page *p)
{
	inode *dir = p->mapping->host;
	char *kaddr = page_base(p);
	u32 chunk = chunk_size(dir);
	unsigned at = (unsigned)(reinterpret_cast<char *>(dir_de) - kaddr);
	unsigned from = at & ~(chunk - 1);
	unsigned to = at + ext2_le16_to_cpu(dir_de->rec_len);
	ext2_dir_entry *pde = nullptr;
	auto *de = reinterpret_cast<ext2_dir_entry *>(kaddr + from);
	while (de < dir_de) {
		pde = de;
		de = next_entry(de);
	}
	if (pde)
		from = (unsigned)(reinterpret_cast<char *>(pde) - kaddr);
	lock_page(p);
	if (p->mapping->a_ops->prepare_write(nullptr, p, from, to))
		BUG();
	// The first record of a chunk has no predecessor to absorb it, since records do not cross
	// chunks. It stays as a free record with its length unchanged, ready for ext2_add_link.
	if (pde)
		pde->rec_len = ext2_cpu_to_le16((u16)(to - from));
	dir_de->inode = 0;
	int err = commit_chunk(p, from, to);
	unlock_page(p);
	put_page(p);
	dir->i_ctime = dir->i_mtime = now();
	mark_inode_dirty(dir);
	return err;
}

// Points an existing name at another inode; name and record length stay. Like ext2_delete_entry it
// uses up the page reference the lookup returned.
void ext2_set_link(inode *dir, ext2_dir_entry *de, page *p, inode *i)
{
	unsigned from = (unsigned)(reinterpret_cast<char *>(de) - page_base(p));
	unsigned to = from + ext2_le16_to_cpu(de->rec_len);
	lock_page(p);
	if (p->mapping->a_ops->prepare_write(nullptr, p, from, to))
		BUG();
	de->inode = ext2_cpu_to_le32(i->i_ino);
	set_de_type(de, i, dir->i_sb);
	commit_chunk(p, from, to);
	unlock_page(p);
	put_page(p);
	dir->i_mtime = dir->i_ctime = now();
	mark_inode_dirty(dir);
}

int ext2_make_empty(inode *i, inode *parent)
{
	u32 chunk = chunk_size(i);
	page *p = grab_cache_page(i->i_mapping, 0);
	if (!p)
		return -ENOMEM;
	int err = i->i_mapping->a_ops->prepare_write(nullptr, p, 0, chunk);
	if (err)
		goto out;
	{
		char *base = page_base(p);
		memset(base, 0, chunk);
		auto *de = reinterpret_cast<ext2_dir_entry *>(base);
		de->inode = ext2_cpu_to_le32(i->i_ino);
		de->rec_len = ext2_cpu_to_le16(EXT2_DIR_REC_MIN);
		de->name_len = 1;
		// Copies four bytes, name and padding together, because record lengths are multiples of
		// four.
		memcpy(de->name, ".\0\0", 4);
		set_de_type(de, i, i->i_sb);
		de = reinterpret_cast<ext2_dir_entry *>(base + EXT2_DIR_REC_MIN);
		de->inode = ext2_cpu_to_le32(parent->i_ino);
		// The second record owns the rest of the chunk, 1012 of 1024 bytes, so that the records
		// fill it exactly; ext2_add_link later splits names off this tail.
		de->rec_len = ext2_cpu_to_le16((u16)(chunk - EXT2_DIR_REC_MIN));
		de->name_len = 2;
		memcpy(de->name, "..\0", 4);
		// The child's mode serves for the parent's entry as well, as both are directories.
		set_de_type(de, i, i->i_sb);
		err = commit_chunk(p, 0, chunk);
	}
out:
	unlock_page(p);
	put_page(p);
	return err;
}

// Returns 1 when no live entry other than the two dot entries is found, and 0 at the first one
// that is.
int ext2_empty_dir(inode *i)
{
	unsigned long npages = dir_pages(i);
	for (unsigned long n = 0; n < npages; n++) {
		page *p = get_page(i, n);
		if (is_err(p))
			continue;
		char *kaddr = page_base(p);
		auto *de = reinterpret_cast<ext2_dir_entry *>(kaddr);
		char *last = kaddr + PAGE_SIZE - EXT2_DIR_REC_MIN;
		for (; reinterpret_cast<char *>(de) <= last; de = next_entry(de)) {
			if (!de->inode)
				continue;
			// A single dot counts only if it refers to this directory itself; with another inode
			// number it is treated as a real entry. The double dot is accepted whatever inode it
			// names.
			bool dots = de->name[0] == '.' && de->name_len <= 2 &&
				    (de->name_len == 2 ? de->name[1] == '.'
						       : ext2_le32_to_cpu(de->inode) == i->i_ino);
			if (!dots) {
				put_page(p);
				return 0;
			}
		}
		put_page(p);
	}
	return 1;
}
