// The /proc entry tree: creating, registering and removing entries, their dynamic inode numbers,
// and the default file, directory and link operations that registered entries get.
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/mmzone.h>
#include <tavro/mount.h>
#include <tavro/namei.h>
#include <tavro/printk.h>
#include <tavro/proc_fs.h>
#include <tavro/slab.h>
#include <tavro/string.h>

namespace {
// Producers get at most this much of the page per call: the rest is their scratch room.
constexpr int proc_block_size = 3072;

int proc_delete_dentry(dentry *)
{
	return 1;
}

int proc_readlink(dentry *d, char *buffer, int buflen)
{
	// A link's target string lives in the entry's data field, where proc_symlink puts its own
	// copy.
	proc_entry *de = proc_i(d->d_inode)->entry;
	return vfs_readlink(d, buffer, buflen, static_cast<const char *>(de->data));
}

int proc_follow_link(dentry *d, lookup_state *nd)
{
	proc_entry *de = proc_i(d->d_inode)->entry;
	return vfs_follow_link(nd, static_cast<const char *>(de->data));
}

// The address also serves as a mark: proc_lookup stores it in each dentry it fills, and
// proc_kill_inodes looks for it to pick out files opened on registered entries.
const dentry_operations proc_dentry_operations = {.d_delete = proc_delete_dentry};

// Open files of a removed entry lose their operations, so every later call on them fails as on
// a file without operations.
void proc_kill_inodes(proc_entry *de)
{
	// Null until proc_root_init has mounted the filesystem, and without the mount there is no
	// superblock whose file list could be walked.
	if (!proc_mnt)
		return;
	super_block *sb = proc_mnt->mnt_sb;
	for (list_node *p = sb->s_files.next; p != &sb->s_files; p = p->next) {
		file *f = reinterpret_cast<file *>(p); // f_list is the record's first member
		dentry *d = f->f_dentry;
		// The null tests must come before proc_i, which needs a real inode to find the entry
		// behind the file.
		if (!d || d->d_op != &proc_dentry_operations || !d->d_inode)
			continue;
		if (proc_i(d->d_inode)->entry != de)
			continue;
		f->f_op = nullptr;
	}
}
} // namespace

const file_operations proc_file_operations = {
	.llseek = proc_file_lseek,
	.read = proc_file_read,
	.write = proc_file_write,
};
const file_operations proc_dir_operations = {
	.read = generic_read_dir,
	.readdir = proc_readdir,
};
const inode_operations proc_dir_inode_operations = {.lookup = proc_lookup};
const inode_operations proc_link_inode_operations = {
	.readlink = proc_readlink,
	.follow_link = proc_follow_link,
};

// Bit n set means that inode number PROC_DYNAMIC_FIRST + n is taken. make_inode_number sets bits
// and remove_proc_entry clears them.
u32 proc_alloc_map[PROC_NDYNAMIC / 32];

// Fills the caller's buffer chunk by chunk: the entry's get_info or read_proc writes text into one
// scratch page, and the part belonging to the current position is copied out. The loop ends when
// the request is met, at end of text or on an error.
long proc_file_read(file *f, char *buf, size_t nbytes, s64 *ppos)
{
	inode *i = f->f_dentry->d_inode;
	proc_entry *dp = proc_i(i)->entry;
	char *page = reinterpret_cast<char *>(__get_free_page(gfp_kernel));
	if (!page)
		return -ENOMEM;
	long retval = 0;
	int eof = 0;
	while (nbytes > 0 && !eof) {
		// Producers take the position as a non-negative long, and no text reaches 2 GiB: a
		// position past that is the end of the file (as a negative offset it would have them
		// hand out the bytes before their page; its low 32 bits would start the text again).
		if (*ppos > 0x7fffffff)
			break;
		int count = nbytes > (size_t)proc_block_size ? proc_block_size : (int)nbytes;
		char *start = nullptr;
		long n;
		long pos = (long)*ppos;
		// get_info has no end flag, so a result shorter than the request counts as the end.
		// read_proc reports the end itself through eof.
		if (dp->get_info) {
			n = dp->get_info(page, &start, pos, count);
			if (n < count)
				eof = 1;
		} else if (dp->read_proc) {
			n = dp->read_proc(page, &start, pos, count, &eof, dp->data);
		} else {
			break;
		}
		if (!start) {
			// The producer wrote the text from offset 0: return it from the position on.
			n -= pos;
			if (n <= 0)
				break;
			// For example, with 100 bytes of text, pos 40 and count 20, n drops to 60, start
			// becomes page + 40 and n is then cut to 20.
			start = page + pos;
			if (n > count)
				n = count;
		}
		if (n == 0)
			break;
		if (n < 0) {
			// An error code is returned only if nothing has been delivered yet; otherwise the
			// caller gets the count of bytes already copied.
			if (retval == 0)
				retval = n;
			break;
		}
		// A producer that set start itself may have made more than was asked for: never
		// more than the chunk reaches the caller's buffer.
		if (n > count)
			n = count;
		// A start below the page address is no pointer but a step for the position: the data is
		// taken from the page's beginning and the position moves by that value. With start 1 and n
		// 80, the caller receives 80 bytes while the position grows by 1.
		bool small = start < page;
		const char *from = small ? page : start;
		unsigned long left = copy_to_user(user_ptr<void>(buf), from, (unsigned long)n);
		// copy_to_user returns the number of bytes it could not copy, so a partial copy still
		// counts. -EFAULT is returned only when no byte at all got through.
		n -= (long)left;
		if (n == 0) {
			if (retval == 0)
				retval = -EFAULT;
			break;
		}
		*ppos += small ? reinterpret_cast<unsigned long>(start) : (unsigned long)n;
		nbytes -= (size_t)n;
		buf += n;
		retval += n;
	}
	free_page(reinterpret_cast<unsigned long>(page));
	return retval;
}

long proc_file_write(file *f, const char *buffer, size_t count, s64 *)
{
	proc_entry *dp = proc_i(f->f_dentry->d_inode)->entry;
	if (!dp->write_proc)
		return -EIO;
	return dp->write_proc(f, buffer, count, dp->data);
}

// Supports only absolute (0) and relative (1) seeks; seeking from the end is refused.
s64 proc_file_lseek(file *f, s64 offset, int origin)
{
	s64 pos;
	switch (origin) {
	case 0:
		pos = offset;
		break;
	case 1:
		pos = f->f_pos + offset;
		break;
	default:
		return -EINVAL;
	}
	// Refusing negative positions upholds the non-negative offset that proc_file_read promises to
	// the producers.
	if (pos < 0)
		return -EINVAL;
	f->f_pos = pos;
	return pos;
}

// The explicit length lets xlate_proc_name pass a path component that ends in a slash rather than
// a terminator. An entry with inode number 0 never matches.
int proc_match(int len, const char *name, const proc_entry *de)
{
	if (!de || !de->inode_number)
		return 0;
	if (de->name_length != len)
		return 0;
	return !memcmp(name, de->name, (size_t)len);
}

// Walks every component but the last, starting at proc_root. For "driver/rtc" it sets ret to the
// "driver" entry and residual to "rtc"; a name without a slash gives proc_root and the whole name.
// On -ENOENT neither output is written.
int xlate_proc_name(const char *name, proc_entry **ret, const char **residual)
{
	proc_entry *de = &proc_root;
	const char *cp = name;
	for (;;) {
		const char *next = strchr(cp, '/');
		if (!next)
			break;
		int len = (int)(next - cp);
		proc_entry *c = de->first_child;
		while (c && !proc_match(len, cp, c))
			c = c->next;
		if (!c)
			return -ENOENT;
		de = c;
		cp = next + 1;
	}
	*residual = cp;
	*ret = de;
	return 0;
}

int make_inode_number()
{
	for (unsigned w = 0; w < PROC_NDYNAMIC / 32; ++w) {
		if (proc_alloc_map[w] == 0xffffffffu)
			continue;
		irq_guard g;
		// The word is read again under the guard because it may have changed since the unguarded
		// test, which only skips full words cheaply.
		u32 word = proc_alloc_map[w];
		if (word == 0xffffffffu)
			continue;
		// Picks the lowest clear bit: a word of 0x7 gives bit 3, so in word 1 the number is
		// PROC_DYNAMIC_FIRST + 35.
		int bit = __builtin_ctz(~word);
		proc_alloc_map[w] = word | (1u << bit);
		return PROC_DYNAMIC_FIRST + (int)(w * 32) + bit;
	}
	return -1;
}

// Takes the number first, so a failure leaves both the directory and the entry unchanged and
// register_or_free can simply free the entry. New entries go to the head of the child list.
int proc_register(proc_entry *dir, proc_entry *dp)
{
	int ino = make_inode_number();
	if (ino < 0)
		return -EAGAIN;
	dp->inode_number = (u16)ino;
	dp->parent = dir;
	dp->next = dir->first_child;
	dir->first_child = dp;
	if (S_ISDIR(dp->mode)) {
		// Operations set by the creator are kept. For directories, inode_ops alone decides whether
		// both defaults are filled in.
		if (!dp->inode_ops) {
			dp->inode_ops = &proc_dir_inode_operations;
			dp->file_ops = &proc_dir_operations;
		}
		// A subdirectory adds a link to its parent; remove_proc_entry takes it off again.
		dir->link_count++;
	} else if (S_ISLNK(dp->mode)) {
		if (!dp->inode_ops)
			dp->inode_ops = &proc_link_inode_operations;
	} else if (S_ISREG(dp->mode)) {
		if (!dp->file_ops)
			dp->file_ops = &proc_file_operations;
	}
	return 0;
}

// Builds an entry without linking it anywhere. A null *parent makes name a path from proc_root and
// is replaced by the directory found; with a parent given, name is used as it stands, slashes
// included.
proc_entry *proc_create(proc_entry **parent, const char *name, u32 mode, u32 nlink)
{
	const char *fn = name;
	if (!name || !*name)
		return nullptr;
	if (!*parent && xlate_proc_name(name, parent, &fn) != 0)
		return nullptr;
	// A path ending in a slash leaves an empty last component, which cannot name an entry.
	if (!*fn)
		return nullptr;
	size_t len = strlen(fn);
	// The name sits right behind the structure in the same allocation, so one kfree releases both.
	auto *ent = static_cast<proc_entry *>(kmalloc(sizeof(proc_entry) + len + 1, gfp_kernel));
	if (!ent)
		return nullptr;
	memset(ent, 0, sizeof(proc_entry));
	char *copy = reinterpret_cast<char *>(ent + 1);
	memcpy(copy, fn, len + 1);
	ent->name = copy;
	ent->name_length = (u16)len;
	ent->mode = mode;
	ent->link_count = nlink;
	return ent;
}

// An entry that cannot be numbered is given back: callers only test for none.
static proc_entry *register_or_free(proc_entry *parent, proc_entry *ent)
{
	if (proc_register(parent, ent) < 0) {
		if (S_ISLNK(ent->mode))
			kfree(ent->data);
		kfree(ent);
		return nullptr;
	}
	return ent;
}

proc_entry *create_proc_entry(const char *name, u32 mode, proc_entry *parent)
{
	u32 nlink;
	// Fills in what the mode leaves out: 0 becomes a regular file with 0444, and a bare S_IFDIR
	// gets 0555.
	if (S_ISDIR(mode)) {
		if ((mode & 07777) == 0)
			mode |= 0555;
		nlink = 2;
	} else {
		if ((mode & S_IFMT) == 0)
			mode |= S_IFREG;
		if ((mode & 07777) == 0)
			mode |= 0444;
		nlink = 1;
	}
	proc_entry *ent = proc_create(&parent, name, mode, nlink);
	if (!ent)
		return nullptr;
	if (S_ISDIR(mode)) {
		ent->inode_ops = &proc_dir_inode_operations;
		ent->file_ops = &proc_dir_operations;
	}
	return register_or_free(parent, ent);
}

proc_entry *proc_mkdir(const char *name, proc_entry *parent)
{
	proc_entry *ent = proc_create(&parent, name, S_IFDIR | 0555, 2);
	if (!ent)
		return nullptr;
	ent->inode_ops = &proc_dir_inode_operations;
	ent->file_ops = &proc_dir_operations;
	return register_or_free(parent, ent);
}

proc_entry *proc_symlink(const char *name, proc_entry *parent, const char *target)
{
	proc_entry *ent = proc_create(&parent, name, S_IFLNK | 0777, 1);
	if (!ent)
		return nullptr;
	size_t len = strlen(target);
	char *copy = static_cast<char *>(kmalloc(len + 1, gfp_kernel));
	if (!copy) {
		// The entry is not linked into the tree yet, so freeing it is all the cleanup needed.
		kfree(ent);
		return nullptr;
	}
	memcpy(copy, target, len + 1);
	ent->data = copy;
	// proc_get_inode passes this on as the link's i_size.
	ent->size = (u32)len;
	return register_or_free(parent, ent);
}

proc_entry *proc_mknod(const char *name, u32 mode, proc_entry *parent, kdev device)
{
	proc_entry *ent = proc_create(&parent, name, mode, 1);
	if (!ent)
		return nullptr;
	// proc_register has no default operations for device nodes; proc_get_inode hands this number
	// to init_special_inode instead.
	ent->device = device;
	return register_or_free(parent, ent);
}

proc_entry *create_proc_read_entry(const char *name, u32 mode, proc_entry *parent,
				   read_proc_t *read_proc, void *data)
{
	proc_entry *ent = create_proc_entry(name, mode, parent);
	if (ent) {
		ent->read_proc = read_proc;
		ent->data = data;
	}
	return ent;
}

void free_proc_entry(proc_entry *de)
{
	unsigned ino = de->inode_number;
	// Entries numbered outside the dynamic range, such as the static proc_root, did not come from
	// kmalloc here and must not be freed.
	if (ino < PROC_DYNAMIC_FIRST || ino >= PROC_DYNAMIC_FIRST + PROC_NDYNAMIC)
		return;
	// Only a link owns its data; for other entries it belongs to whoever registered them.
	if (S_ISLNK(de->mode) && de->data)
		kfree(de->data);
	kfree(de);
}

void remove_proc_entry(const char *name, proc_entry *parent)
{
	const char *fn = name;
	if (!parent && xlate_proc_name(name, &parent, &fn) != 0)
		return;
	int len = (int)strlen(fn);
	// Walking the address of each link lets the first child and later ones be unlinked by the same
	// assignment.
	for (proc_entry **p = &parent->first_child; *p; p = &(*p)->next) {
		proc_entry *de = *p;
		if (!proc_match(len, fn, de))
			continue;
		*p = de->next;
		de->next = nullptr;
		if (S_ISDIR(de->mode))
			parent->link_count--;
		// The subtraction is unsigned, so a number below PROC_DYNAMIC_FIRST wraps to a huge value
		// and one comparison rejects both sides of the range.
		unsigned bit = de->inode_number - PROC_DYNAMIC_FIRST;
		if (bit < PROC_NDYNAMIC) {
			irq_guard g;
			proc_alloc_map[bit / 32] &= ~(1u << (bit % 32));
		}
		proc_kill_inodes(de);
		de->link_count = 0;
		// Inodes hold references taken in proc_get_inode. While any remain the entry is only
		// marked deleted, and the last de_put frees it.
		if (!de->use_count) {
			free_proc_entry(de);
		} else {
			de->deleted = 1;
			printk("remove_proc_entry: %s/%s busy, count=%d\n", parent->name, de->name,
			       de->use_count);
		}
		return;
	}
}

proc_entry *de_get(proc_entry *de)
{
	if (de) {
		irq_guard g;
		de->use_count++;
	}
	return de;
}

void de_put(proc_entry *de)
{
	if (!de)
		return;
	bool free_now;
	{
		irq_guard g;
		// Decrementing from zero would corrupt the count, so the call is reported and ignored.
		if (!de->use_count) {
			printk("de_put: entry %s already free!\n", de->name);
			return;
		}
		// The decision is made under the guard together with the decrement; the freeing itself
		// happens after the guard is released.
		free_now = --de->use_count == 0 && de->deleted;
	}
	if (free_now) {
		printk("de_put: deferred delete of %s\n", de->name);
		free_proc_entry(de);
	}
}

dentry *proc_lookup(inode *dir, dentry *d)
{
	proc_entry *de = proc_i(dir)->entry;
	if (!de)
		return err_ptr<dentry>(-ENOENT);
	for (de = de->first_child; de; de = de->next) {
		if (!de->inode_number)
			continue;
		if (de->name_length != d->d_name.len)
			continue;
		if (memcmp(d->d_name.name, de->name, de->name_length))
			continue;
		inode *i = proc_get_inode(dir->i_sb, de->inode_number, de);
		if (!i)
			return err_ptr<dentry>(-EINVAL);
		d->d_op = &proc_dentry_operations;
		d_instantiate(d, i);
		d_rehash(d);
		// Null means success: the inode has been attached to the dentry that was passed in.
		return nullptr;
	}
	return err_ptr<dentry>(-ENOENT);
}

int proc_readdir(file *f, void *dirent, filldir_t filldir)
{
	inode *i = f->f_dentry->d_inode;
	proc_entry *de = proc_i(i)->entry;
	if (!de)
		return -EINVAL;
	// Position 0 is ".", 1 is ".." and n from 2 up is child n - 2. When filldir refuses an entry
	// the position still points at it, so the next call resumes there. The result is 0 for a full
	// buffer and 1 at the end.
	unsigned n = (unsigned)f->f_pos;
	switch (n) {
	case 0:
		if (filldir(dirent, ".", 1, n, i->i_ino, 4) < 0)
			return 0;
		f->f_pos = ++n;
		[[fallthrough]];
	case 1:
		if (filldir(dirent, "..", 2, n, f->f_dentry->d_parent->d_inode->i_ino, 4) < 0)
			return 0;
		f->f_pos = ++n;
		[[fallthrough]];
	default:
		de = de->first_child;
		// Position 4 skips two children. If the list has become shorter than the position, the
		// listing is simply over.
		for (unsigned skip = n - 2; skip; --skip) {
			if (!de)
				return 1;
			de = de->next;
		}
		for (; de; de = de->next) {
			// The type bits of the mode shifted down by 12 give the directory entry type; a
			// directory yields 4, the value passed for the dot entries.
			if (filldir(dirent, de->name, de->name_length, f->f_pos, de->inode_number,
				    de->mode >> 12) < 0)
				return 0;
			f->f_pos++;
		}
	}
	return 1;
}
