// Pipes: the one-page ring buffer read and written through the pipe's inode, its operation
// tables, the internal filesystem "pipefs" that holds the inodes of anonymous pipes, and the
// pipe call. Every change of a pipe's state is made under its inode's semaphore.
#include <abi/fcntl.h>
#include <abi/ioctl.h>
#include <abi/poll.h>
#include <abi/signal.h>
#include <abi/stat.h>
#include <asm/bug.h>
#include <asm/uaccess.h>
#include <tavro/dcache.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/mount.h>
#include <tavro/pipe.h>
#include <tavro/poll.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/time.h>

vfsmount *pipe_mnt;

void pipe_wait(inode *i)
{
	wait_queue_entry wait = wait_queue_entry::of(current);
	current->state = TASK_INTERRUPTIBLE;
	add_wait_queue(&i->i_pipe->wait, &wait);
	up(&i->i_sem);
	schedule();
	remove_wait_queue(&i->i_pipe->wait, &wait);
	current->state = TASK_RUNNING;
	down(&i->i_sem);
}

namespace {

inline bool nonblocking(const file *f)
{
	return f->f_flags & O_NONBLOCK;
}

long pipe_read(file *f, char *buf, size_t count, s64 *ppos)
{
	inode *i = f->f_dentry->d_inode;
	if (ppos != &f->f_pos)
		return -ESPIPE;
	if (!count)
		return 0;
	if (down_interruptible(&i->i_sem))
		return -ERESTARTSYS;
	pipe_state *p = i->i_pipe;
	long read = 0, ret;
	for (;;) {
		if (!p->len) {
			ret = 0;
			if (!p->writers)
				goto out;
			ret = -EAGAIN;
			if (nonblocking(f))
				goto out;
			for (;;) {
				p->waiting_readers++;
				pipe_wait(i);
				p->waiting_readers--;
				ret = -ERESTARTSYS;
				if (signal_pending(current))
					goto out;
				ret = 0;
				if (p->len)
					break;
				if (!p->writers)
					goto out;
			}
		}
		ret = -EFAULT;
		while (count > 0 && p->len) {
			size_t chunk = PIPE_SIZE - p->start;
			if (chunk > count)
				chunk = count;
			if (chunk > p->len)
				chunk = p->len;
			if (copy_to_user(user_ptr<void>(buf), p->base + p->start, chunk))
				goto out;
			read += (long)chunk;
			buf += chunk;
			count -= chunk;
			p->start = (p->start + (u32)chunk) & (PIPE_SIZE - 1);
			p->len -= (u32)chunk;
		}
		if (!p->len)
			p->start = 0;
		// A blocking reader that wants more hands the room to a waiting writer and waits
		// for its data without letting go of the pipe in between.
		if (count && p->waiting_writers && !nonblocking(f)) {
			__wake_up_sync(&p->wait, TASK_INTERRUPTIBLE, 1);
			BUG_ON(p->len);
			continue;
		}
		break;
	}
	wake_up_interruptible(&p->wait);
	ret = read;
out:
	up(&i->i_sem);
	return read ? read : ret;
}

long pipe_write(file *f, const char *buf, size_t count, s64 *ppos)
{
	inode *i = f->f_dentry->d_inode;
	if (ppos != &f->f_pos)
		return -ESPIPE;
	if (!count)
		return 0;
	if (down_interruptible(&i->i_sem))
		return -ERESTARTSYS;
	pipe_state *p = i->i_pipe;
	long written = 0, ret;
	if (!p->readers)
		goto sigpipe;
	{
		// Up to a page goes in at once or not at all, so it is never interleaved.
		u32 need = count <= PIPE_SIZE ? (u32)count : 1;
		if (nonblocking(f)) {
			ret = -EAGAIN;
			if (pipe_free(p) < need)
				goto out;
		} else {
			while (pipe_free(p) < need) {
				p->waiting_writers++;
				pipe_wait(i);
				p->waiting_writers--;
				ret = -ERESTARTSYS;
				if (signal_pending(current))
					goto out;
				if (!p->readers)
					goto sigpipe;
			}
		}
	}
	ret = -EFAULT;
	while (count > 0) {
		u32 space = pipe_free(p);
		if (space) {
			u32 end = pipe_end(p);
			size_t chunk = PIPE_SIZE - end;
			if (chunk > count)
				chunk = count;
			if (chunk > space)
				chunk = space;
			if (copy_from_user(p->base + end, user_ptr<const void>(buf), chunk))
				goto out;
			written += (long)chunk;
			buf += chunk;
			count -= chunk;
			p->len += (u32)chunk;
			continue;
		}
		ret = written;
		if (nonblocking(f))
			break;
		do {
			__wake_up_sync(&p->wait, TASK_INTERRUPTIBLE, 1);
			p->waiting_writers++;
			pipe_wait(i);
			p->waiting_writers--;
			if (signal_pending(current))
				goto out;
			if (!p->readers)
				goto sigpipe;
		} while (!pipe_free(p));
		ret = -EFAULT;
	}
	wake_up_interruptible(&p->wait);
	// A FIFO on a read-only filesystem keeps its times: nothing may be written back there.
	if (!i->i_sb || !(i->i_sb->s_flags & MS_RDONLY)) {
		i->i_ctime = i->i_mtime = (u32)xtime.tv_sec;
		mark_inode_dirty(i);
	}
out:
	up(&i->i_sem);
	return written ? written : ret;

sigpipe:
	if (written)
		goto out;
	up(&i->i_sem);
	send_sig(SIGPIPE, current, 0);
	return -EPIPE;
}

long bad_pipe_r(file *, char *, size_t, s64 *)
{
	return -EBADF;
}
long bad_pipe_w(file *, const char *, size_t, s64 *)
{
	return -EBADF;
}

s64 pipe_lseek(file *, s64, int)
{
	return -ESPIPE;
}

// Readable when data is there, writable when it is not; no semaphore: a snapshot of the counts.
unsigned pipe_poll(file *f, poll_wait_table *wait)
{
	pipe_state *p = f->f_dentry->d_inode->i_pipe;
	poll_wait(f, &p->wait, wait);
	unsigned mask = p->len ? POLLIN | POLLRDNORM : POLLOUT | POLLWRNORM;
	// A FIFO reader opened without a writer records the writer counter in its version, so it
	// sees no hang-up until a writer has come and gone.
	if (!p->writers && f->f_version != p->w_counter)
		mask |= POLLHUP;
	if (!p->readers)
		mask |= POLLERR;
	return mask;
}

int pipe_ioctl(inode *i, file *, unsigned cmd, unsigned long arg)
{
	if (cmd != FIONREAD)
		return -EINVAL;
	return put_user((int)i->i_pipe->len, user_ptr<int>(arg));
}

int pipe_read_open(inode *i, file *)
{
	semaphore_guard g(&i->i_sem);
	i->i_pipe->readers++;
	return 0;
}
int pipe_write_open(inode *i, file *)
{
	semaphore_guard g(&i->i_sem);
	i->i_pipe->writers++;
	return 0;
}
int pipe_rdwr_open(inode *i, file *f)
{
	semaphore_guard g(&i->i_sem);
	if (f->f_mode & FMODE_READ)
		i->i_pipe->readers++;
	if (f->f_mode & FMODE_WRITE)
		i->i_pipe->writers++;
	return 0;
}

int pipe_read_release(inode *i, file *)
{
	return pipe_release(i, 1, 0);
}
int pipe_write_release(inode *i, file *)
{
	return pipe_release(i, 0, 1);
}
int pipe_rdwr_release(inode *i, file *f)
{
	return pipe_release(i, (f->f_mode & FMODE_READ) ? 1 : 0, (f->f_mode & FMODE_WRITE) ? 1 : 0);
}

} // namespace

int pipe_release(inode *i, int r, int w)
{
	semaphore_guard g(&i->i_sem);
	pipe_state *p = i->i_pipe;
	p->readers -= (u32)r;
	p->writers -= (u32)w;
	if (!p->readers && !p->writers)
		free_pipe_state(i);
	else
		wake_up_interruptible(&p->wait);
	return 0;
}

// clang-format off
#define PIPE_FOPS(name, rd, wr, op, rel)                                                         \
	const file_operations name = {.llseek = pipe_lseek, .read = rd, .write = wr,              \
				      .poll = pipe_poll, .ioctl = pipe_ioctl, .open = op,           \
				      .release = rel}
// clang-format on
PIPE_FOPS(read_fifo_fops, pipe_read, bad_pipe_w, pipe_read_open, pipe_read_release);
PIPE_FOPS(write_fifo_fops, bad_pipe_r, pipe_write, pipe_write_open, pipe_write_release);
PIPE_FOPS(rdwr_fifo_fops, pipe_read, pipe_write, pipe_rdwr_open, pipe_rdwr_release);
PIPE_FOPS(read_pipe_fops, pipe_read, bad_pipe_w, pipe_read_open, pipe_read_release);
PIPE_FOPS(write_pipe_fops, bad_pipe_r, pipe_write, pipe_write_open, pipe_write_release);
PIPE_FOPS(rdwr_pipe_fops, pipe_read, pipe_write, pipe_rdwr_open, pipe_rdwr_release);
#undef PIPE_FOPS

inode *pipe_new(inode *i)
{
	unsigned long page = __get_free_page(gfp_user);
	if (!page)
		return nullptr;
	auto *p = static_cast<pipe_state *>(kmalloc(sizeof(pipe_state), gfp_kernel));
	if (!p) {
		free_page(page);
		return nullptr;
	}
	init_waitqueue_head(&p->wait);
	p->base = reinterpret_cast<char *>(page);
	p->len = p->start = 0;
	p->readers = p->writers = 0;
	p->waiting_readers = p->waiting_writers = 0;
	p->r_counter = p->w_counter = 1;
	i->i_pipe = p;
	return i;
}

void free_pipe_state(inode *i)
{
	pipe_state *p = i->i_pipe;
	i->i_pipe = nullptr;
	free_page(reinterpret_cast<unsigned long>(p->base));
	kfree(p);
}

// --- pipefs and the pipe call ------------------------------------------------------------------

namespace {

int pipefs_statfs(super_block *, statfs *buf)
{
	buf->f_type = PIPEFS_MAGIC;
	buf->f_bsize = 1024;
	buf->f_namelen = 255;
	return 0;
}

const sops pipefs_ops = {.statfs = pipefs_statfs};

// A pipe's name is freed with its last user: nothing can look it up again.
int pipefs_delete_dentry(dentry *)
{
	return 1;
}
const dentry_operations pipefs_dentry_operations = {.d_delete = pipefs_delete_dentry};

inode *get_pipe_inode()
{
	inode *i = new_inode(pipe_mnt->mnt_sb);
	if (!i)
		return nullptr;
	if (!pipe_new(i)) {
		iput(i);
		return nullptr;
	}
	i->i_pipe->readers = i->i_pipe->writers = 1;
	i->i_fop = &rdwr_pipe_fops;
	// Marked dirty from the start, so the inode is never put on a dirty list: it has nowhere
	// to be written to.
	i->i_state = I_DIRTY;
	i->i_mode = S_IFIFO | 0600;
	i->i_uid = (u32)current->fsuid;
	i->i_gid = (u32)current->fsgid;
	i->i_atime = i->i_mtime = i->i_ctime = (u32)xtime.tv_sec;
	i->i_blksize = PAGE_SIZE;
	return i;
}

super_block *pipefs_read_super(super_block *sb, void *, int)
{
	return pseudo_fs_read_super(sb, PIPEFS_MAGIC, &pipefs_ops, "pipe:");
}

fs_type pipe_fs_type = {"pipefs", FS_NOMOUNT, pipefs_read_super, nullptr, nullptr, {}};

} // namespace

namespace {

// The open end of a new pipe on its name.
void pipe_file(file *f, dentry *d, u32 flags, u32 mode, const file_operations *fops)
{
	f->f_vfsmnt = mntget(pipe_mnt);
	f->f_dentry = d;
	f->f_pos = 0;
	f->f_version = 0;
	f->f_flags = flags;
	f->f_mode = mode;
	f->f_op = fops;
}

// The pipe's name, "[inode number]", hashed by that number under pipefs's root.
dentry *pipe_dentry(inode *i)
{
	char name[16];
	snprintf(name, sizeof(name), "[%lu]", (unsigned long)i->i_ino);
	hashed_name this_name = {reinterpret_cast<const unsigned char *>(name), (u32)strlen(name),
				 i->i_ino};
	dentry *d = d_alloc(pipe_mnt->mnt_sb->s_root, &this_name);
	if (!d)
		return nullptr;
	d->d_op = &pipefs_dentry_operations;
	d_instantiate(d, i);
	d_rehash(d);
	return d;
}

} // namespace

int do_pipe(int *fd)
{
	file *f1 = get_empty_filp();
	if (!f1)
		return -ENFILE;
	file *f2 = get_empty_filp();
	if (!f2) {
		put_filp(f1);
		return -ENFILE;
	}
	int error = -ENFILE;
	int rfd = -1, wfd = -1;
	dentry *d;
	inode *i = get_pipe_inode();
	if (!i)
		goto close_files;
	error = rfd = get_unused_fd();
	if (rfd < 0)
		goto close_inode;
	error = wfd = get_unused_fd();
	if (wfd < 0)
		goto close_inode;
	error = -ENOMEM;
	d = pipe_dentry(i);
	if (!d)
		goto close_inode;
	pipe_file(f1, d, O_RDONLY, FMODE_READ, &read_pipe_fops);
	pipe_file(f2, dget(d), O_WRONLY, FMODE_WRITE, &write_pipe_fops);
	fd_install((unsigned)rfd, f1);
	fd_install((unsigned)wfd, f2);
	fd[0] = rfd;
	fd[1] = wfd;
	return 0;

close_inode:
	if (wfd >= 0)
		put_unused_fd((unsigned)wfd);
	if (rfd >= 0)
		put_unused_fd((unsigned)rfd);
	free_pipe_state(i);
	iput(i);
close_files:
	put_filp(f2);
	put_filp(f1);
	return error;
}

int init_pipe_fs()
{
	int err = register_filesystem(&pipe_fs_type);
	if (err)
		return err;
	pipe_mnt = kern_mount(&pipe_fs_type);
	if (is_err(pipe_mnt)) {
		err = ptr_err(pipe_mnt);
		unregister_filesystem(&pipe_fs_type);
	}
	return err;
}
