// Creating, opening and removing names: the generic checks and the locking around each
// filesystem entry point that creates, links, removes or renames a name, the system calls on
// them, and open's path half. Order of the semaphores within one call: the parent directory's
// inode semaphore (around the lookup), the superblock's rename semaphore (directory renames),
// then the removal semaphores, several at once from the higher address down.
#include "walk_rules.h"

#include <abi/fcntl.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/locks.h>
#include <tavro/mount.h>
#include <tavro/namei.h>
#include <tavro/sched.h>
#include <tavro/stubs.h>
#include <tavro/user.h>

namespace {

// The mask is tested here so that the out-of-line call is made only for an event that some bit of
// it asks for. The callers in this file notify after a success, and after they have released the
// removal semaphores.
void inode_dir_notify(inode *dir, u32 event)
{
	if (dir->i_dnotify_mask & event)
		__inode_dir_notify(dir, event);
}

bool is_dead(inode *dir)
{
	return dir->i_flags & S_DEAD;
}

// An existing name gives EEXIST first, even in a directory that is dead or not writable. The
// S_DEAD answer holds only as long as the caller has dir's i_zombie, since vfs_rmdir sets the flag
// under the victim's; vfs_rename_dir calls this without it and so tests the flag again later.
int may_create(inode *dir, dentry *child)
{
	if (child->d_inode)
		return -EEXIST;
	if (is_dead(dir))
		return -ENOENT;
	return permission(dir, MAY_WRITE | MAY_EXEC);
}

// Returns 0 or the first refusal, so the order of the tests decides which error is seen. isdir is
// what the caller means to remove: with false a directory gives EISDIR, with true anything else
// gives ENOTDIR.
int may_delete(inode *dir, dentry *victim, bool isdir)
{
	// A negative entry has nothing to delete, and an entry whose parent is not dir would be
	// removed from the wrong directory.
	if (!victim->d_inode || victim->d_parent->d_inode != dir)
		return -ENOENT;
	int err = permission(dir, MAY_WRITE | MAY_EXEC);
	if (err)
		return err;
	if (dir->i_flags & S_APPEND)
		return -EPERM;
	inode *v = victim->d_inode;
	// In a sticky directory a name can be removed by the owner of the file, the owner of the
	// directory or a holder of CAP_FOWNER. With fsuid 1000, a file of uid 1001 and a directory of
	// uid 0, capable decides; it is asked only when both owner tests fail.
	if ((dir->i_mode & S_ISVTX) && (u32)current->fsuid != v->i_uid &&
	    (u32)current->fsuid != dir->i_uid && !capable(CAP_FOWNER))
		return -EPERM;
	if (v->i_flags & (S_APPEND | S_IMMUTABLE))
		return -EPERM;
	if (isdir) {
		if (!S_ISDIR(v->i_mode))
			return -ENOTDIR;
		if (victim->is_root())
			return -EBUSY;
	} else if (S_ISDIR(v->i_mode)) {
		return -EISDIR;
	}
	return 0;
}

// Two (or three) semaphores of one kind, the higher address first, equal ones once.
void down_two(semaphore *a, semaphore *b)
{
	// One order by address keeps two callers that want the same pair from each holding one and
	// waiting for the other. With a at 0x100 and b at 0x200 they are swapped, so 0x200 is taken
	// first. Equal pointers, as in a rename within one directory, are taken once, since a second
	// down would wait for itself.
	if (a < b) {
		semaphore *t = a;
		a = b;
		b = t;
	}
	down(a);
	if (b != a)
		down(b);
}
void up_two(semaphore *a, semaphore *b)
{
	up(a);
	if (b != a)
		up(b);
}
void sort3(semaphore **s)
{
	// A bubble sort to descending order. Addresses {1, 3, 2} become {3, 1, 2} and then {3, 2, 1}
	// in the first pass, and the second pass compares only the first pair. Equal pointers end up
	// side by side, which the neighbour tests in down_three and up_three rely on.
	for (int i = 0; i < 2; i++)
		for (int j = 0; j < 2 - i; j++)
			if (s[j] < s[j + 1]) {
				semaphore *t = s[j];
				s[j] = s[j + 1];
				s[j + 1] = t;
			}
}
void down_three(semaphore *a, semaphore *b, semaphore *c)
{
	semaphore *s[3] = {a, b, c};
	sort3(s);
	down(s[0]);
	if (s[1] != s[0])
		down(s[1]);
	if (s[2] != s[1])
		down(s[2]);
}
void up_three(semaphore *a, semaphore *b, semaphore *c)
{
	// Sorting again finds the same duplicates as down_three did, so a semaphore that was passed
	// twice is released once.
	semaphore *s[3] = {a, b, c};
	sort3(s);
	up(s[0]);
	if (s[1] != s[0])
		up(s[1]);
	if (s[2] != s[1])
		up(s[2]);
}

// Takes a reference, and drops the entry from the hash when nobody else holds it (pruning its
// unused children first when somebody does).
void d_unhash(dentry *d)
{
	dget(d);
	// A count of 2 is the caller's reference and the one just taken. With 3, a child or another
	// user holds the entry too; if pruning does not bring it back to 2, the entry stays hashed.
	// The extra reference is kept on both paths, so the caller must dput it.
	if (d->d_count != 2) {
		shrink_dcache_parent(d);
		if (d->d_count != 2)
			return;
	}
	d_drop(d);
}

bool slash_follows(const lookup_state &nd)
{
	// The last component points into the path string and its length ends before a slash, so a
	// character other than zero there is a trailing slash: for "dir/" the length is 3 and index 3
	// holds the slash.
	return nd.last.name[nd.last.len] != 0;
}

} // namespace

int vfs_create(inode *dir, dentry *d, int mode)
{
	int err;
	{
		// i_zombie is held from the S_DEAD test through the filesystem's create, so vfs_rmdir
		// cannot kill dir in between.
		semaphore_guard g(&dir->i_zombie);
		err = may_create(dir, d);
		// The type is forced to a regular file whatever mode says. A directory without a create
		// method gives EACCES, while the other operations here give EPERM for a missing method.
		if (!err)
			err = dir->i_op->create ? dir->i_op->create(dir, d, (mode & 07777) | S_IFREG)
						: -EACCES;
	}
	if (!err)
		inode_dir_notify(dir, DN_CREATE);
	return err;
}

int vfs_mknod(inode *dir, dentry *d, int mode, int dev)
{
	// Only device nodes need the capability; FIFOs and sockets pass without it.
	if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
		return -EPERM;
	int err;
	{
		semaphore_guard g(&dir->i_zombie);
		err = may_create(dir, d);
		if (!err)
			err = dir->i_op->mknod ? dir->i_op->mknod(dir, d, mode, dev) : -EPERM;
	}
	if (!err)
		inode_dir_notify(dir, DN_CREATE);
	return err;
}

int vfs_mkdir(inode *dir, dentry *d, int mode)
{
	int err;
	{
		semaphore_guard g(&dir->i_zombie);
		err = may_create(dir, d);
		// Only the permission bits and the sticky bit reach the filesystem: 02755 arrives as 0755.
		if (!err)
			err = dir->i_op->mkdir ? dir->i_op->mkdir(dir, d, mode & 01777) : -EPERM;
	}
	if (!err)
		inode_dir_notify(dir, DN_CREATE);
	return err;
}

int vfs_symlink(inode *dir, dentry *d, const char *target)
{
	int err;
	{
		semaphore_guard g(&dir->i_zombie);
		err = may_create(dir, d);
		if (!err)
			err = dir->i_op->symlink ? dir->i_op->symlink(dir, d, target) : -EPERM;
	}
	if (!err)
		inode_dir_notify(dir, DN_CREATE);
	return err;
}

int vfs_link(dentry *old_dentry, inode *dir, dentry *new_dentry)
{
	int err;
	{
		semaphore_guard g(&dir->i_zombie);
		inode *old = old_dentry->d_inode;
		err = -ENOENT;
		if (old)
			err = may_create(dir, new_dentry);
		// old is not null when this is evaluated: a null old leaves err at ENOENT, and the test of
		// err stops the condition before old is read.
		if (!err && dir->i_dev != old->i_dev)
			err = -EXDEV;
		if (!err && (old->i_flags & (S_APPEND | S_IMMUTABLE)))
			err = -EPERM;
		if (!err)
			err = dir->i_op->link ? dir->i_op->link(old_dentry, dir, new_dentry) : -EPERM;
	}
	if (!err)
		inode_dir_notify(dir, DN_CREATE);
	return err;
}

int vfs_unlink(inode *dir, dentry *d)
{
	int err;
	{
		semaphore_guard g(&dir->i_zombie);
		err = may_delete(dir, d, false);
		if (!err && !dir->i_op->unlink)
			err = -EPERM;
		if (!err && d->d_mounted)
			err = -EBUSY;
		if (!err) {
			err = dir->i_op->unlink(dir, d);
			if (!err)
				d_delete(d);
		}
	}
	if (!err)
		inode_dir_notify(dir, DN_DELETE);
	return err;
}

int vfs_rmdir(inode *dir, dentry *d)
{
	// Checked before any semaphore is held, so S_DEAD and d_mounted are looked at only after
	// down_two. The victim's own i_zombie is taken as well: a create inside it either finishes
	// before the filesystem's rmdir runs or finds S_DEAD set.
	int err = may_delete(dir, d, true);
	if (err)
		return err;
	if (!dir->i_op->rmdir)
		return -EPERM;
	inode *victim = d->d_inode;
	down_two(&dir->i_zombie, &victim->i_zombie);
	d_unhash(d);
	if (is_dead(dir))
		err = -ENOENT;
	else if (d->d_mounted)
		err = -EBUSY;
	else {
		err = dir->i_op->rmdir(dir, d);
		if (!err)
			victim->i_flags |= S_DEAD;
	}
	up_two(&dir->i_zombie, &victim->i_zombie);
	if (!err) {
		inode_dir_notify(dir, DN_DELETE);
		d_delete(d);
	}
	// Gives back the reference d_unhash took; the caller still has its own.
	dput(d);
	return err;
}

namespace {

int vfs_rename_dir(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
	// Both names already lead to one inode, so the rename succeeds with nothing to do.
	if (old_dentry->d_inode == new_dentry->d_inode)
		return 0;
	int err = may_delete(old_dir, old_dentry, true);
	if (err)
		return err;
	if (new_dir->i_dev != old_dir->i_dev)
		return -EXDEV;
	inode *target = new_dentry->d_inode;
	err = target ? may_delete(new_dir, new_dentry, true) : may_create(new_dir, new_dentry);
	if (err)
		return err;
	if (!old_dir->i_op->rename)
		return -EPERM;
	// The moved directory's ".." changes.
	if (new_dir != old_dir) {
		err = permission(old_dentry->d_inode, MAY_WRITE);
		if (err)
			return err;
	}
	// Held until after d_move, so the answer of is_subdir stays true meanwhile. Without it, moving
	// a to b/x and b to a/y at the same time could pass both tests and together cut a loop off
	// from the root.
	semaphore *rename_sem = &old_dir->i_sb->s_vfs_rename_sem;
	down(rename_sem);
	// Moving /a to /a/b/c would put a directory below itself. Moving /a/b onto /a would replace
	// the directory that holds the source.
	if (is_subdir(new_dentry, old_dentry) || new_dentry == old_dentry->d_parent) {
		up(rename_sem);
		return -EINVAL;
	}
	if (target) {
		down_three(&old_dir->i_zombie, &new_dir->i_zombie, &target->i_zombie);
		d_unhash(new_dentry);
	} else {
		down_two(&old_dir->i_zombie, &new_dir->i_zombie);
	}
	if (is_dead(old_dir) || is_dead(new_dir))
		err = -ENOENT;
	else if (old_dentry->d_mounted || new_dentry->d_mounted)
		err = -EBUSY;
	else
		err = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
	// The replaced directory is marked dead under its own i_zombie, so a creation that waits for
	// that semaphore then fails.
	if (target) {
		if (!err)
			target->i_flags |= S_DEAD;
		up_three(&old_dir->i_zombie, &new_dir->i_zombie, &target->i_zombie);
		// d_unhash may have taken the entry out of the hash; it goes back in whether the rename
		// worked or not, before d_move or a later lookup meets it.
		if (!new_dentry->hashed())
			d_rehash(new_dentry);
		dput(new_dentry);
	} else {
		up_two(&old_dir->i_zombie, &new_dir->i_zombie);
	}
	if (!err)
		d_move(old_dentry, new_dentry);
	up(rename_sem);
	return err;
}

int vfs_rename_other(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
	// The rename semaphore is not needed in this function, since moving something that is not a
	// directory cannot make a loop in the tree.
	if (old_dentry->d_inode == new_dentry->d_inode)
		return 0;
	int err = may_delete(old_dir, old_dentry, false);
	if (err)
		return err;
	if (new_dir->i_dev != old_dir->i_dev)
		return -EXDEV;
	err = new_dentry->d_inode ? may_delete(new_dir, new_dentry, false)
				  : may_create(new_dir, new_dentry);
	if (err)
		return err;
	if (!old_dir->i_op->rename)
		return -EPERM;
	down_two(&old_dir->i_zombie, &new_dir->i_zombie);
	if (old_dentry->d_mounted || new_dentry->d_mounted)
		err = -EBUSY;
	else
		err = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
	up_two(&old_dir->i_zombie, &new_dir->i_zombie);
	if (!err)
		d_move(old_dentry, new_dentry); // no type here keeps its own names (flag 0x8000)
	return err;
}

} // namespace

int vfs_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
	// The source must be positive, as its inode is read without a test; sys_rename makes sure of
	// that first.
	int err = S_ISDIR(old_dentry->d_inode->i_mode)
			  ? vfs_rename_dir(old_dir, old_dentry, new_dir, new_dentry)
			  : vfs_rename_other(old_dir, old_dentry, new_dir, new_dentry);
	if (!err) {
		if (old_dir == new_dir) {
			inode_dir_notify(old_dir, DN_RENAME);
		} else {
			inode_dir_notify(old_dir, DN_DELETE);
			inode_dir_notify(new_dir, DN_CREATE);
		}
	}
	return err;
}

dentry *lookup_create(lookup_state *nd, int is_dir)
{
	// The parent's i_sem is still held on return, error pointers included, so the caller must
	// release it in either case.
	down(&nd->dentry->d_inode->i_sem);
	if (nd->last_type != LAST_NORM)
		return err_ptr<dentry>(-EEXIST);
	dentry *d = lookup_hash(&nd->last, nd->dentry);
	if (is_err(d))
		return d;
	// Only mkdir may name something new with a trailing slash: "new/" gives ENOENT for the others.
	// An existing name passes here and is refused later by may_create.
	if (!is_dir && slash_follows(*nd) && !d->d_inode) {
		dput(d);
		return err_ptr<dentry>(-ENOENT);
	}
	return d;
}

// --- open's path half -----------------------------------------------------------------------

int open_namei(const char *pathname, int flag, int mode, lookup_state *nd)
{
	// On success nd holds the opened dentry and mount; on an error its references are already
	// given back, so the caller must not release it again. acc is kept apart from flag so that
	// creating the file can clear it.
	int acc = open_access_mask(flag);
	int err;
	dentry *d;
	inode *in;
	int count = 0; // trailing links followed

	if (!(flag & O_CREAT)) {
		u32 lf = (flag & O_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
		if (flag & O_DIRECTORY)
			lf |= LOOKUP_DIRECTORY;
		err = 0;
		if (path_init(pathname, lf, nd))
			err = path_walk(pathname, nd);
		if (err)
			return err;
		// From ok onwards d is borrowed from nd and has no reference of its own, so failures there
		// release nd alone.
		d = nd->dentry;
		goto ok;
	}

	err = 0;
	if (path_init(pathname, LOOKUP_PARENT, nd))
		err = path_walk(pathname, nd);
	if (err)
		return err;
	err = -EISDIR;
	if (nd->last_type != LAST_NORM || slash_follows(*nd))
		goto exit;
	{
		dentry *dir = nd->dentry;
		// Held from the lookup to vfs_create, so two opens with O_CREAT cannot both find the name
		// absent and both create it.
		down(&dir->d_inode->i_sem);
		d = lookup_hash(&nd->last, dir);
	}
do_last:
	{
		// Entered with dir's i_sem held and d looked up in it, at first or after a trailing link.
		// The three ways out of this block each release the semaphore.
		dentry *dir = nd->dentry;
		if (is_err(d)) {
			up(&dir->d_inode->i_sem);
			err = (int)ptr_err(d);
			goto exit;
		}
		if (!d->d_inode) {
			err = vfs_create(dir->d_inode, d, mode & ~current->fs->umask);
			up(&dir->d_inode->i_sem);
			// nd moves from the parent to d before err is tested, so the release at exit covers d
			// as well.
			dput(nd->dentry);
			nd->dentry = d;
			if (err)
				goto exit;
			// A new file is neither checked for write permission nor truncated.
			acc = 0;
			flag &= ~O_TRUNC;
			goto ok;
		}
		up(&dir->d_inode->i_sem);
	}
	err = -EEXIST;
	// O_EXCL demands that this call makes the name, so a link that leads nowhere fails here too:
	// links are followed only further down.
	if (flag & O_EXCL)
		goto exit_dput;
	if (d->d_mounted) {
		err = -ELOOP;
		if (flag & O_NOFOLLOW)
			goto exit_dput;
		while (d->d_mounted && follow_down(&nd->mnt, &d))
			;
	}
	err = -ENOENT;
	if (!d->d_inode)
		goto exit_dput;
	if (d->d_inode->i_op && d->d_inode->i_op->follow_link)
		goto do_link;
	dput(nd->dentry);
	nd->dentry = d;
	err = -EISDIR;
	if (S_ISDIR(d->d_inode->i_mode))
		goto exit;

ok:
	err = -ENOENT;
	in = d->d_inode;
	if (!in)
		goto exit;
	err = -ELOOP;
	// A link that gets here was not followed, as with O_NOFOLLOW without O_CREAT.
	if (S_ISLNK(in->i_mode))
		goto exit;
	err = -EISDIR;
	if (S_ISDIR(in->i_mode) && (flag & FMODE_WRITE))
		goto exit;
	err = permission(in, acc);
	if (err)
		goto exit;
	// FIFOs, sockets and devices have no file contents to cut, so O_TRUNC is dropped. They skip
	// the read-only test as well, since writing to them does not write to the filesystem that
	// holds the name.
	if (S_ISFIFO(in->i_mode) || S_ISSOCK(in->i_mode)) {
		flag &= ~O_TRUNC;
	} else if (S_ISBLK(in->i_mode) || S_ISCHR(in->i_mode)) {
		err = -EACCES;
		if (nd->mnt->mnt_flags & MNT_NODEV)
			goto exit;
		flag &= ~O_TRUNC;
	} else {
		err = -EROFS;
		if ((acc & MAY_WRITE) && in->i_sb && (in->i_sb->s_flags & MS_RDONLY))
			goto exit;
	}
	if (in->i_flags & S_APPEND) {
		err = -EPERM;
		if (((flag & FMODE_WRITE) && !(flag & O_APPEND)) || (flag & O_TRUNC))
			goto exit;
	}
	if (in->i_flock && lock_is_lease(in->i_flock)) {
		err = __get_lease(in, flag);
		if (err)
			goto exit;
	}
	if (flag & O_TRUNC) {
		err = get_write_access(in);
		if (err)
			goto exit;
		if (in->i_sb && (in->i_sb->s_flags & MS_MANDLOCK) && (in->i_mode & 0x408) == 0x400)
			err = locks_mandatory_locked(in);
		if (!err)
			err = do_truncate(d, 0);
		// Put back after a failed truncation too, or the inode would go on counting a writer.
		put_write_access(in);
		if (err)
			goto exit;
	}
	return 0;

exit_dput:
	// d is not yet stored in nd on this path, so its own reference goes first and nd's follow.
	dput(d);
exit:
	path_release(nd);
	return err;

do_link:
	err = -ELOOP;
	if (flag & O_NOFOLLOW)
		goto exit_dput;
	update_atime(d->d_inode);
	// The link's target is walked with nd as the first walk left it, up to the parent of its last
	// name, so do_last can take over again. A failure returns directly, because nd is then no
	// longer held.
	err = d->d_inode->i_op->follow_link(d, nd);
	dput(d);
	if (err)
		return err;
	// The link led straight to an object, with no last name left to look up.
	if (nd->last_type == LAST_BIND) {
		d = nd->dentry;
		goto ok;
	}
	err = -EISDIR;
	if (nd->last_type != LAST_NORM)
		goto exit;
	// After a link, last.name is a copy that belongs to this function, so each way on from here
	// gives it back with putname.
	if (slash_follows(*nd)) {
		putname(const_cast<char *>(reinterpret_cast<const char *>(nd->last.name)));
		goto exit;
	}
	err = -ELOOP;
	// The old value is compared, so MAX_TRAILING_LINKS links are followed and resolved and the
	// next one gives ELOOP. This ends a chain of links that leads back to itself.
	if (count++ == MAX_TRAILING_LINKS) {
		putname(const_cast<char *>(reinterpret_cast<const char *>(nd->last.name)));
		goto exit;
	}
	{
		dentry *dir = nd->dentry;
		down(&dir->d_inode->i_sem);
		d = lookup_hash(&nd->last, dir);
		putname(const_cast<char *>(reinterpret_cast<const char *>(nd->last.name)));
	}
	goto do_last;
}

// --- the system calls -----------------------------------------------------------------------

namespace {

// A name copied in and walked to its parent; the name is given back at the end.
struct parent_walk {
	char *name;
	lookup_state nd;
	// Zero means that nd holds references for the destructor to release; after a failed walk there
	// are none.
	int err;

	explicit parent_walk(const char *user_name)
	{
		name = getname(reinterpret_cast<unsigned long>(user_name));
		if (is_err(name)) {
			err = (int)ptr_err(name);
			return;
		}
		err = 0;
		if (path_init(name, LOOKUP_PARENT, &nd))
			err = path_walk(name, &nd);
	}
	~parent_walk()
	{
		// In sys_rmdir and sys_unlink the semaphore_guard is declared after the walk and so is
		// destroyed before it: i_sem is released while nd still keeps the directory.
		if (is_err(name))
			return;
		if (!err)
			path_release(&nd);
		putname(name);
	}
	inode *dir() { return nd.dentry->d_inode; }
};

} // namespace

extern "C" long sys_mknod(const char *filename, int mode, unsigned dev)
{
	if (S_ISDIR(mode))
		return -EPERM;
	parent_walk w(filename);
	if (w.err)
		return w.err;
	dentry *d = lookup_create(&w.nd, 0);
	long err = ptr_err(d);
	if (!is_err(d)) {
		mode &= ~current->fs->umask;
		switch (mode & S_IFMT) {
		// No type at all means a regular file, as for open.
		case 0:
		case S_IFREG:
			err = vfs_create(w.dir(), d, mode);
			break;
		case S_IFCHR:
		case S_IFBLK:
		case S_IFIFO:
		case S_IFSOCK:
			err = vfs_mknod(w.dir(), d, mode, (int)dev);
			break;
		case S_IFDIR:
			err = -EPERM;
			break;
		default:
			err = -EINVAL;
		}
		dput(d);
	}
	// lookup_create took this semaphore even if it returned an error.
	up(&w.dir()->i_sem);
	return err;
}

extern "C" long sys_mkdir(const char *pathname, int mode)
{
	parent_walk w(pathname);
	if (w.err)
		return w.err;
	dentry *d = lookup_create(&w.nd, 1);
	long err = ptr_err(d);
	if (!is_err(d)) {
		err = vfs_mkdir(w.dir(), d, mode & ~current->fs->umask);
		dput(d);
	}
	up(&w.dir()->i_sem);
	return err;
}

extern "C" long sys_rmdir(const char *pathname)
{
	parent_walk w(pathname);
	if (w.err)
		return w.err;
	// These last names are not entries that can be removed: "a/.." is a directory that still holds
	// a, "a/." is the directory under its own name, and "/" has no parent.
	switch (w.nd.last_type) {
	case LAST_DOTDOT:
		return -ENOTEMPTY;
	case LAST_DOT:
		return -EINVAL;
	case LAST_ROOT:
		return -EBUSY;
	}
	semaphore_guard g(&w.dir()->i_sem);
	dentry *d = lookup_hash(&w.nd.last, w.nd.dentry);
	if (is_err(d))
		return ptr_err(d);
	long err = vfs_rmdir(w.dir(), d);
	dput(d);
	return err;
}

extern "C" long sys_unlink(const char *pathname)
{
	parent_walk w(pathname);
	if (w.err)
		return w.err;
	if (w.nd.last_type != LAST_NORM)
		return -EISDIR;
	semaphore_guard g(&w.dir()->i_sem);
	dentry *d = lookup_hash(&w.nd.last, w.nd.dentry);
	if (is_err(d))
		return ptr_err(d);
	long err;
	// A trailing slash claims a directory, which unlink does not remove, so only the error is
	// chosen: ENOENT for a missing name, EISDIR for a directory and ENOTDIR for the rest.
	if (slash_follows(w.nd))
		err = !d->d_inode ? -ENOENT : S_ISDIR(d->d_inode->i_mode) ? -EISDIR : -ENOTDIR;
	else
		err = vfs_unlink(w.dir(), d);
	dput(d);
	return err;
}

extern "C" long sys_symlink(const char *oldname, const char *newname)
{
	// The target is only copied as text and not walked, so it may lead nowhere.
	char *from = getname(reinterpret_cast<unsigned long>(oldname));
	if (is_err(from))
		return ptr_err(from);
	long err;
	{
		parent_walk w(newname);
		err = w.err;
		if (!err) {
			dentry *d = lookup_create(&w.nd, 0);
			err = ptr_err(d);
			if (!is_err(d)) {
				err = vfs_symlink(w.dir(), d, from);
				dput(d);
			}
			up(&w.dir()->i_sem);
		}
	}
	putname(from);
	return err;
}

extern "C" long sys_link(const char *oldname, const char *newname)
{
	char *from = getname(reinterpret_cast<unsigned long>(oldname));
	if (is_err(from))
		return ptr_err(from);
	long err = 0;
	lookup_state old_nd;
	// Without LOOKUP_FOLLOW a symbolic link as the last component is not followed: the link itself
	// gets the second name.
	if (path_init(from, LOOKUP_POSITIVE, &old_nd))
		err = path_walk(from, &old_nd);
	if (!err) {
		{
			parent_walk w(newname);
			err = w.err;
			// Mounts are compared here and devices in vfs_link, so two mounts of one filesystem
			// give EXDEV as well.
			if (!err && w.nd.mnt != old_nd.mnt)
				err = -EXDEV;
			if (!err) {
				dentry *d = lookup_create(&w.nd, 0);
				err = ptr_err(d);
				if (!is_err(d)) {
					err = vfs_link(old_nd.dentry, w.dir(), d);
					dput(d);
				}
				up(&w.dir()->i_sem);
			}
		}
		path_release(&old_nd);
	}
	putname(from);
	return err;
}

extern "C" long sys_rename(const char *oldname, const char *newname)
{
	parent_walk from(oldname);
	if (from.err)
		return from.err;
	parent_walk to(newname);
	if (to.err)
		return to.err;
	if (from.nd.mnt != to.nd.mnt)
		return -EXDEV;
	if (from.nd.last_type != LAST_NORM || to.nd.last_type != LAST_NORM)
		return -EBUSY;
	inode *old_dir = from.dir(), *new_dir = to.dir();
	down_two(&old_dir->i_sem, &new_dir->i_sem);
	long err;
	dentry *old_dentry = lookup_hash(&from.nd.last, from.nd.dentry);
	err = ptr_err(old_dentry);
	if (!is_err(old_dentry)) {
		err = -ENOENT;
		if (old_dentry->d_inode) {
			err = 0;
			// A trailing slash on either name is accepted only when the source is a directory:
			// renaming file to "new/" gives ENOTDIR.
			if (!S_ISDIR(old_dentry->d_inode->i_mode) &&
			    (slash_follows(from.nd) || slash_follows(to.nd)))
				err = -ENOTDIR;
			if (!err) {
				dentry *new_dentry = lookup_hash(&to.nd.last, to.nd.dentry);
				err = ptr_err(new_dentry);
				if (!is_err(new_dentry)) {
					err = vfs_rename(old_dir, old_dentry, new_dir, new_dentry);
					dput(new_dentry);
				}
			}
		}
		dput(old_dentry);
	}
	up_two(&old_dir->i_sem, &new_dir->i_sem);
	return err;
}
