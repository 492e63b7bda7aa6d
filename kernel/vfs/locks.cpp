// File locks and leases: POSIX record locks with splitting, merging and deadlock detection, BSD
// whole-file locks, leases and their break, the mandatory-locking checks, the clean-up on close
// and the text of /proc/locks.
//
// The kernel is uniprocessor and non-preemptive and no interrupt handler touches a lock list,
// so the lists are consistent between sleeps; every scan that may sleep starts again from the
// head of the inode's chain afterwards.
#include <abi/fcntl.h>
#include <abi/signal.h>
#include <asm/bug.h>
#include <asm/uaccess.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/locks.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/time.h>
#include <tavro/user.h>

list_node file_lock_list = {&file_lock_list, &file_lock_list};
list_node blocked_list = {&blocked_list, &blocked_list};

int leases_enable = 1;
int lease_break_time = 45;

namespace {

kmem_cache *filelock_cache;

file_lock *lock_of_link(list_node *n)
{
	return list<file_lock, &file_lock::fl_link>::item_of(n);
}
file_lock *lock_of_block(list_node *n)
{
	return list<file_lock, &file_lock::fl_block>::item_of(n);
}

inode *file_inode(file *f)
{
	return f && f->f_dentry ? f->f_dentry->d_inode : nullptr;
}

bool mandatory_lock(inode *i)
{
	return i->i_sb && (i->i_sb->s_flags & MS_MANDLOCK) &&
	       (i->i_mode & (S_ISGID | 0010)) == S_ISGID;
}

// Every record is counted against the task that allocates it; BSD locks and leases (limited)
// are refused once the task holds its limit of locks.
file_lock *locks_alloc_lock(bool limited)
{
	if (limited && current->locks >= current->rlim[RLIMIT_LOCKS].rlim_cur)
		return nullptr;
	auto *fl = static_cast<file_lock *>(kmem_cache_alloc(filelock_cache, gfp_kernel));
	if (fl)
		current->locks++;
	return fl;
}

void locks_free_lock(file_lock *fl)
{
	if (!fl)
		BUG();
	if (waitqueue_active(&fl->fl_wait))
		panic("Attempting to free lock with active wait queue");
	if (!fl->fl_block.empty())
		panic("Attempting to free lock with active block list");
	if (!fl->fl_link.empty())
		panic("Attempting to free lock on active lock list");
	// A record may be freed by another task than the one that made it (a close in a child):
	// the count stops at zero rather than wrapping to a count that the limit refuses.
	if (current->locks)
		current->locks--;
	kmem_cache_free(filelock_cache, fl);
}

void init_once(void *object, kmem_cache *, unsigned long flags)
{
	locks_init_lock(static_cast<file_lock *>(object));
}

bool locks_same_owner(const file_lock *a, const file_lock *b)
{
	return a->fl_owner == b->fl_owner && a->fl_pid == b->fl_pid;
}

// Whether the request (first) conflicts with an existing lock (second) by type.
bool locks_conflict(const file_lock *request, const file_lock *existing)
{
	switch (request->fl_type) {
	case F_RDLCK:
		return existing->fl_type == F_WRLCK;
	case F_WRLCK:
		return true;
	default:
		printk(KERN_ERR "locks_conflict(): impossible lock type - %d\n", request->fl_type);
		return false;
	}
}

bool posix_locks_conflict(const file_lock *request, const file_lock *existing)
{
	if (!(existing->fl_flags & FL_POSIX) || locks_same_owner(request, existing))
		return false;
	if (existing->fl_end < request->fl_start || request->fl_end < existing->fl_start)
		return false;
	return locks_conflict(request, existing);
}

bool flock_locks_conflict(const file_lock *request, const file_lock *existing)
{
	if (!(existing->fl_flags & FL_FLOCK) || request->fl_file == existing->fl_file)
		return false;
	if ((request->fl_type & LOCK_MAND) || (existing->fl_type & LOCK_MAND))
		return false;
	return locks_conflict(request, existing);
}

// --- blocking and waking ------------------------------------------------------------------

void locks_delete_block(file_lock *waiter)
{
	waiter->fl_block.unlink();
	waiter->fl_block.init();
	waiter->fl_link.unlink();
	waiter->fl_link.init();
	waiter->fl_next = nullptr;
}

void locks_insert_block(file_lock *blocker, file_lock *waiter)
{
	if (!waiter->fl_block.empty()) {
		printk(KERN_ERR "locks_insert_block: removing duplicated lock "
				"(pid=%d %lld-%lld type=%d)\n",
		       (int)waiter->fl_pid, waiter->fl_start, waiter->fl_end, waiter->fl_type);
		locks_delete_block(waiter);
	}
	waiter->fl_block.link_before(&blocker->fl_block);
	waiter->fl_next = blocker;
	waiter->fl_link.link_after(&blocked_list);
}

void locks_notify(file_lock *waiter)
{
	if (waiter->fl_notify)
		waiter->fl_notify(waiter);
	else
		wake_up(&waiter->fl_wait);
}

// Wakes every request blocked on blocker. The waiting form (a BSD lock changing type) leaves
// each woken request queued and yields to it, so that it runs and unqueues itself first.
void locks_wake_up_blocks(file_lock *blocker, bool wait)
{
	while (!blocker->fl_block.empty()) {
		file_lock *waiter = lock_of_block(blocker->fl_block.next);
		if (wait) {
			locks_notify(waiter);
			current->policy |= SCHED_YIELD;
			schedule();
		} else {
			locks_delete_block(waiter);
			locks_notify(waiter);
		}
	}
}

// Sleeps on the request queued on blocker, for at most timeout ticks (0: no limit): 0 when
// woken or expired, the ticks left when a timed sleep was woken early, -ERESTARTSYS when a
// signal is pending.
long locks_block_on(file_lock *blocker, file_lock *waiter, long timeout = 0)
{
	locks_insert_block(blocker, waiter);
	wait_queue_entry wait = wait_queue_entry::of(current);
	current->state = TASK_INTERRUPTIBLE;
	add_wait_queue(&waiter->fl_wait, &wait);
	long result = 0;
	if (timeout)
		result = schedule_timeout(timeout);
	else
		schedule();
	if (signal_pending(current))
		result = -ERESTARTSYS;
	remove_wait_queue(&waiter->fl_wait, &wait);
	current->state = TASK_RUNNING;
	locks_delete_block(waiter);
	return result;
}

// --- inserting and deleting ---------------------------------------------------------------

void locks_insert_lock(file_lock **pos, file_lock *fl)
{
	fl->fl_link.link_after(&file_lock_list);
	fl->fl_next = *pos;
	*pos = fl;
	if (fl->fl_insert)
		fl->fl_insert(fl);
}

// Takes the lock at *pos off its inode's chain and off file_lock_list.
file_lock *locks_unlink_lock(file_lock **pos)
{
	file_lock *fl = *pos;
	*pos = fl->fl_next;
	fl->fl_next = nullptr;
	fl->fl_link.unlink();
	fl->fl_link.init();
	return fl;
}

// The rest of a deletion: subscriptions, the remove callback, the waiters, the record.
void locks_finish_delete(file_lock *fl, bool wait)
{
	fasync_helper(0, fl->fl_file, 0, &fl->fl_fasync);
	if (fl->fl_fasync) {
		printk(KERN_ERR "locks_delete_lock: fasync == %p\n", (void *)fl->fl_fasync);
		fl->fl_fasync = nullptr;
	}
	if (fl->fl_remove)
		fl->fl_remove(fl);
	locks_wake_up_blocks(fl, wait);
	locks_free_lock(fl);
}

void locks_delete_lock(file_lock **pos, bool wait)
{
	locks_finish_delete(locks_unlink_lock(pos), wait);
}

// --- POSIX requests from user records -------------------------------------------------------

// The request of a user record: whence, start and length made absolute. The 32-bit calls
// (narrow) refuse a range that the 32-bit record could not describe with EOVERFLOW, whatever
// the position or size it is relative to.
int flock_to_posix_lock(file *f, file_lock *fl, int whence, s64 l_start, s64 l_len, int type,
			bool narrow)
{
	s64 base;
	switch (whence) {
	case 0:
		base = 0;
		break;
	case 1:
		base = f->f_pos;
		break;
	case 2:
		base = f->f_dentry->d_inode->i_size;
		break;
	default:
		return -EINVAL;
	}
	s64 start = base + l_start;
	if (start < 0 || l_len < 0)
		return -EINVAL;
	constexpr s64 narrow_max = 0x7fffffff;
	if (narrow && start > narrow_max)
		return -EOVERFLOW;
	s64 end = OFFSET_MAX;
	if (l_len > 0) {
		if (l_len - 1 > OFFSET_MAX - start)
			return -EOVERFLOW;
		end = start + l_len - 1;
		if (narrow && end > narrow_max)
			return -EOVERFLOW;
	}
	fl->fl_start = start;
	fl->fl_end = end;
	fl->fl_owner = current->files;
	fl->fl_pid = current->pid;
	fl->fl_file = f;
	fl->fl_flags = FL_POSIX;
	fl->fl_notify = nullptr;
	fl->fl_insert = nullptr;
	fl->fl_remove = nullptr;
	if (type < F_RDLCK || type > F_UNLCK)
		return -EINVAL;
	fl->fl_type = (u8)type;
	return 0;
}

// The lock that answers F_GETLK, or null.
int getlk_answer(unsigned fd, file_lock *request, int whence, s64 start, s64 len, int type,
		 bool narrow, file_lock **answer)
{
	if (type != F_RDLCK && type != F_WRLCK)
		return -EINVAL;
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	locks_init_lock(request);
	int error = flock_to_posix_lock(f, request, whence, start, len, type, narrow);
	file_lock *fl = nullptr;
	if (!error) {
		if (f->f_op && f->f_op->lock) {
			error = f->f_op->lock(f, F_GETLK, request);
			if (error == 1)
				fl = posix_test_lock(f, request);
			else if (error >= 0)
				fl = request->fl_type == F_UNLCK ? nullptr : request;
			if (error > 0)
				error = 0;
		} else {
			fl = posix_test_lock(f, request);
		}
	}
	fput(f);
	*answer = fl;
	return error;
}

// The common part of the two F_SETLK forms, once the record is read into the request's
// allocation; the request is freed here (what gets inserted is a copy).
int setlk(file_lock *request, unsigned fd, unsigned cmd, int whence, s64 start, s64 len, int type,
	  bool narrow, bool wait)
{
	int error = -EBADF;
	file *f = fget(fd);
	if (f) {
		inode *i = f->f_dentry->d_inode;
		error = 0;
		// A shared writable mapping would change the file behind a mandatory lock.
		if (mandatory_lock(i) && i->i_mapping->i_mmap_shared)
			error = -EAGAIN;
		if (!error)
			error = flock_to_posix_lock(f, request, whence, start, len, type, narrow);
		if (!error) {
			if (type == F_RDLCK && !(f->f_mode & FMODE_READ))
				error = -EBADF;
			else if (type == F_WRLCK && !(f->f_mode & FMODE_WRITE))
				error = -EBADF;
		}
		if (!error && f->f_op && f->f_op->lock) {
			int r = f->f_op->lock(f, (int)cmd, request);
			if (r < 0)
				error = r;
		}
		if (!error)
			error = posix_lock_file(f, request, wait);
		fput(f);
	}
	locks_free_lock(request);
	return error;
}

// --- BSD locks and leases -------------------------------------------------------------------

int assign_type(file_lock *fl, long type)
{
	if (type < F_RDLCK || type > F_UNLCK)
		return -EINVAL;
	fl->fl_type = (u8)type;
	return 0;
}

// A new whole-file lock through f (BSD, or a lease): refused at the task's limit.
file_lock *whole_file_lock(file *f, u8 flags, unsigned type)
{
	file_lock *fl = locks_alloc_lock(true);
	if (!fl)
		return nullptr;
	fl->fl_next = nullptr;
	fl->fl_owner = flags == FL_FLOCK ? nullptr : current->files;
	fl->fl_pid = current->pid;
	fl->fl_file = f;
	fl->fl_flags = flags;
	fl->fl_type = (u8)type;
	fl->fl_start = 0;
	fl->fl_end = OFFSET_MAX;
	fl->fl_notify = nullptr;
	fl->fl_insert = nullptr;
	fl->fl_remove = nullptr;
	fl->fl_fasync = nullptr;
	return fl;
}

int lease_modify(file_lock **pos, long arg, file *f)
{
	file_lock *fl = *pos;
	if (int error = assign_type(fl, arg))
		return error;
	locks_wake_up_blocks(fl, false);
	if (arg == F_UNLCK) {
		f->f_owner.pid = 0;
		f->f_owner.uid = 0;
		f->f_owner.euid = 0;
		locks_delete_lock(pos, false);
	}
	return 0;
}

// --- /proc/locks ----------------------------------------------------------------------------

void lock_get_status(char *out, file_lock *fl, int id, const char *pfx)
{
	inode *i = file_inode(fl->fl_file);
	out += sprintf(out, "%d:%s ", id, pfx);
	if (fl->fl_flags & FL_POSIX) {
		out += sprintf(out, "%6s %s ", (fl->fl_flags & FL_ACCESS) ? "ACCESS" : "POSIX ",
			       !i                  ? "*NOINODE*"
			       : mandatory_lock(i) ? "MANDATORY"
						   : "ADVISORY ");
	} else if (fl->fl_flags & FL_FLOCK) {
		out += sprintf(out, (fl->fl_type & LOCK_MAND) ? "FLOCK  MSNFS     "
							      : "FLOCK  ADVISORY  ");
	} else if (fl->fl_flags & FL_LEASE) {
		out += sprintf(out, "LEASE  MANDATORY ");
	} else {
		out += sprintf(out, "UNKNOWN UNKNOWN  ");
	}
	if (fl->fl_type & LOCK_MAND) {
		bool r = fl->fl_type & LOCK_READ, w = fl->fl_type & LOCK_WRITE;
		out += sprintf(out, "%s ", r ? (w ? "RW   " : "READ ") : (w ? "WRITE" : "NONE "));
	} else {
		out += sprintf(out, "%s ", (fl->fl_type & F_WRLCK) ? "WRITE" : "READ ");
	}
	out += sprintf(out, "%d %s:%ld ", (int)fl->fl_pid, i ? kdevname(i->i_dev) : "<none>",
		       i ? (long)i->i_ino : 0L);
	out += sprintf(out, "%lld ", fl->fl_start);
	if (fl->fl_end == OFFSET_MAX)
		out += sprintf(out, "EOF ");
	else
		out += sprintf(out, "%lld ", fl->fl_end);
	sprintf(out, "%08lx %08lx %08lx %08lx %08lx\n", (unsigned long)fl,
		(unsigned long)fl->fl_link.prev, (unsigned long)fl->fl_link.next,
		(unsigned long)fl->fl_next, (unsigned long)fl->fl_block.next);
}

// Keeps of the line just written at *p what lies at or after the reader's offset.
void move_lock_status(char **p, long *pos, long offset)
{
	long len = (long)strlen(*p);
	if (*pos >= offset) {
		*p += len;
	} else if (*pos + len > offset) {
		long skip = offset - *pos;
		memmove(*p, *p + skip, (size_t)(len - skip));
		*p += len - skip;
	}
	*pos += len;
}

} // namespace

// --- records --------------------------------------------------------------------------------

void locks_init_lock(file_lock *fl)
{
	fl->fl_next = nullptr;
	fl->fl_link.init();
	fl->fl_block.init();
	fl->fl_owner = nullptr;
	fl->fl_pid = 0;
	init_waitqueue_head(&fl->fl_wait);
	fl->fl_file = nullptr;
	fl->fl_flags = 0;
	fl->fl_type = 0;
	fl->fl_start = fl->fl_end = 0;
	fl->fl_notify = nullptr;
	fl->fl_insert = nullptr;
	fl->fl_remove = nullptr;
	fl->fl_fasync = nullptr;
}

void locks_copy_lock(file_lock *to, const file_lock *from)
{
	to->fl_owner = from->fl_owner;
	to->fl_pid = from->fl_pid;
	to->fl_file = from->fl_file;
	to->fl_flags = from->fl_flags;
	to->fl_type = from->fl_type;
	to->fl_start = from->fl_start;
	to->fl_end = from->fl_end;
	to->fl_notify = from->fl_notify;
	to->fl_insert = from->fl_insert;
	to->fl_remove = from->fl_remove;
	memcpy(to->fl_u, from->fl_u, sizeof(to->fl_u));
}

int filelock_init()
{
	filelock_cache =
		kmem_cache_create("file lock cache", sizeof(file_lock), 0, 0, init_once, nullptr);
	if (!filelock_cache)
		panic("cannot create file lock slab cache");
	return 0;
}

// --- POSIX locks ----------------------------------------------------------------------------

file_lock *posix_test_lock(file *f, file_lock *request)
{
	for (file_lock *fl = f->f_dentry->d_inode->i_flock; fl; fl = fl->fl_next) {
		if ((fl->fl_flags & FL_POSIX) && posix_locks_conflict(request, fl))
			return fl;
	}
	return nullptr;
}

// Follows the chain of waits from the blocker's owner: the owner it waits for, and so on. A
// chain longer than the number of waiting requests has gone round a cycle that does not pass
// the requester (leases join such cycles unchecked), so the walk stops there: no deadlock of
// the requester's.
int posix_locks_deadlock(file_lock *request, file_lock *blocker)
{
	unsigned long bound = 0;
	for (list_node *n = blocked_list.next; n != &blocked_list; n = n->next)
		++bound;
	files_struct *owner = blocker->fl_owner;
	u32 pid = blocker->fl_pid;
	for (unsigned long steps = 0; steps <= bound; ++steps) {
		if (request->fl_owner == owner && request->fl_pid == pid)
			return 1;
		file_lock *waiting = nullptr;
		for (list_node *n = blocked_list.next; n != &blocked_list; n = n->next) {
			file_lock *fl = lock_of_link(n);
			if (fl->fl_owner == owner && fl->fl_pid == pid) {
				waiting = fl;
				break;
			}
		}
		if (!waiting || !waiting->fl_next)
			return 0;
		owner = waiting->fl_next->fl_owner;
		pid = waiting->fl_next->fl_pid;
	}
	return 0;
}

void posix_block_lock(file_lock *blocker, file_lock *request)
{
	locks_insert_block(blocker, request);
}

void posix_unblock_lock(file_lock *request)
{
	if (!request->fl_block.empty())
		locks_delete_block(request);
}

int posix_lock_file(file *f, file_lock *caller, unsigned wait)
{
	inode *i = f->f_dentry->d_inode;
	// Both records a split may need, before anything changes.
	file_lock *new_fl = locks_alloc_lock(false);
	file_lock *new_fl2 = locks_alloc_lock(false);
	int error = -ENOLCK;
	file_lock *fl, **before, *left = nullptr, *right = nullptr;
	bool added = false;
	if (!new_fl || !new_fl2)
		goto out;

	if (caller->fl_type != F_UNLCK) {
	repeat:
		for (fl = i->i_flock; fl; fl = fl->fl_next) {
			if (!posix_locks_conflict(caller, fl))
				continue;
			error = -EAGAIN;
			if (!wait)
				goto out;
			error = -EDEADLK;
			if (posix_locks_deadlock(caller, fl))
				goto out;
			error = (int)locks_block_on(fl, caller);
			if (error)
				goto out;
			goto repeat;
		}
	}

	// From here on nothing fails or sleeps. Skip to the owner's run of locks.
	before = &i->i_flock;
	while ((fl = *before) && (!(fl->fl_flags & FL_POSIX) || !locks_same_owner(caller, fl)))
		before = &fl->fl_next;

	while ((fl = *before) && (fl->fl_flags & FL_POSIX) && locks_same_owner(caller, fl)) {
		if (caller->fl_type == fl->fl_type) {
			// Adjacent or overlapping locks of one type become one. (The test for a lock
			// past the request is written so that a request to the end of the file does
			// not overflow.)
			if (fl->fl_end < caller->fl_start - 1)
				goto next_lock;
			if (fl->fl_start - 1 > caller->fl_end)
				break;
			if (fl->fl_start > caller->fl_start)
				fl->fl_start = caller->fl_start;
			else
				caller->fl_start = fl->fl_start;
			if (fl->fl_end < caller->fl_end)
				fl->fl_end = caller->fl_end;
			else
				caller->fl_end = fl->fl_end;
			if (added) {
				locks_delete_lock(before, false);
				continue;
			}
			caller = fl;
			added = true;
		} else {
			if (fl->fl_end < caller->fl_start)
				goto next_lock;
			if (fl->fl_start > caller->fl_end)
				break;
			if (caller->fl_type == F_UNLCK)
				added = true;
			if (fl->fl_start < caller->fl_start)
				left = fl;
			if (fl->fl_end > caller->fl_end) {
				right = fl;
				break;
			}
			if (fl->fl_start >= caller->fl_start) {
				// The request covers this lock wholly.
				if (added) {
					locks_delete_lock(before, false);
					continue;
				}
				// The type changes: its waiters may now be satisfied.
				locks_wake_up_blocks(fl, false);
				fl->fl_start = caller->fl_start;
				fl->fl_end = caller->fl_end;
				fl->fl_type = caller->fl_type;
				memcpy(fl->fl_u, caller->fl_u, sizeof(fl->fl_u));
				caller = fl;
				added = true;
			}
		}
	next_lock:
		before = &fl->fl_next;
	}

	error = 0;
	if (!added) {
		if (caller->fl_type == F_UNLCK)
			goto out;
		locks_copy_lock(new_fl, caller);
		locks_insert_lock(before, new_fl);
		new_fl = nullptr;
	}
	if (right) {
		if (left == right) {
			// The request splits one lock in two: its left piece is a copy.
			left = new_fl2;
			new_fl2 = nullptr;
			locks_copy_lock(left, right);
			locks_insert_lock(before, left);
		}
		right->fl_start = caller->fl_end + 1;
		locks_wake_up_blocks(right, false);
	}
	if (left) {
		left->fl_end = caller->fl_start - 1;
		locks_wake_up_blocks(left, false);
	}
out:
	if (new_fl)
		locks_free_lock(new_fl);
	if (new_fl2)
		locks_free_lock(new_fl2);
	return error;
}

int fcntl_getlk(unsigned fd, unsigned long l)
{
	flock rec;
	if (copy_from_user(&rec, user_ptr<const void>(l), sizeof(rec)))
		return -EFAULT;
	file_lock request, *fl;
	int error = getlk_answer(fd, &request, rec.l_whence, rec.l_start, rec.l_len, rec.l_type,
				 true, &fl);
	if (error)
		return error;
	rec.l_type = F_UNLCK;
	if (fl) {
		constexpr s64 narrow_max = 0x7fffffff;
		if (fl->fl_start > narrow_max)
			return -EOVERFLOW;
		if (fl->fl_end != OFFSET_MAX && fl->fl_end > narrow_max)
			return -EOVERFLOW;
		rec.l_pid = (s32)fl->fl_pid;
		rec.l_start = (s32)fl->fl_start;
		rec.l_len = fl->fl_end == OFFSET_MAX ? 0 : (s32)(fl->fl_end - fl->fl_start + 1);
		rec.l_whence = 0;
		rec.l_type = fl->fl_type;
	}
	if (copy_to_user(user_ptr<void>(l), &rec, sizeof(rec)))
		return -EFAULT;
	return 0;
}

int fcntl_getlk64(unsigned fd, unsigned long l)
{
	flock64 rec;
	if (copy_from_user(&rec, user_ptr<const void>(l), sizeof(rec)))
		return -EFAULT;
	file_lock request, *fl;
	int error = getlk_answer(fd, &request, rec.l_whence, rec.l_start, rec.l_len, rec.l_type,
				 false, &fl);
	if (error)
		return error;
	rec.l_type = F_UNLCK;
	if (fl) {
		rec.l_pid = (s32)fl->fl_pid;
		rec.l_start = fl->fl_start;
		rec.l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
		rec.l_whence = 0;
		rec.l_type = fl->fl_type;
	}
	if (copy_to_user(user_ptr<void>(l), &rec, sizeof(rec)))
		return -EFAULT;
	return 0;
}

int fcntl_setlk(unsigned fd, unsigned cmd, unsigned long l)
{
	file_lock *request = locks_alloc_lock(false);
	if (!request)
		return -ENOLCK;
	flock rec;
	if (copy_from_user(&rec, user_ptr<const void>(l), sizeof(rec))) {
		locks_free_lock(request);
		return -EFAULT;
	}
	return setlk(request, fd, cmd, rec.l_whence, rec.l_start, rec.l_len, rec.l_type, true,
		     cmd == F_SETLKW);
}

int fcntl_setlk64(unsigned fd, unsigned cmd, unsigned long l)
{
	file_lock *request = locks_alloc_lock(false);
	if (!request)
		return -ENOLCK;
	flock64 rec;
	if (copy_from_user(&rec, user_ptr<const void>(l), sizeof(rec))) {
		locks_free_lock(request);
		return -EFAULT;
	}
	return setlk(request, fd, cmd, rec.l_whence, rec.l_start, rec.l_len, rec.l_type, false,
		     cmd == F_SETLKW64);
}

// --- BSD locks ------------------------------------------------------------------------------

int flock_lock_file(file *f, unsigned type, unsigned wait)
{
	inode *i = f->f_dentry->d_inode;
	bool unlock = type == F_UNLCK;
	file_lock *new_fl = nullptr, *fl, **before;
	int error = 0;
	if (!unlock) {
		new_fl = whole_file_lock(f, FL_FLOCK, type);
		if (!new_fl)
			return -ENOLCK;
	}

search:
	// This file's own lock among the BSD locks at the head of the chain.
	before = &i->i_flock;
	while ((fl = *before) && (fl->fl_flags & FL_FLOCK)) {
		if (fl->fl_file == f)
			break;
		before = &fl->fl_next;
	}
	if (fl && (fl->fl_flags & FL_FLOCK)) {
		if (fl->fl_type == type)
			goto out;
		// A conversion drops the old lock first and lets its waiters run.
		locks_delete_lock(before, !unlock);
		if (!unlock)
			goto search;
	}
	if (unlock)
		goto out;

repeat:
	for (fl = i->i_flock; fl && (fl->fl_flags & FL_FLOCK); fl = fl->fl_next) {
		if (!flock_locks_conflict(new_fl, fl))
			continue;
		error = -EAGAIN;
		if (!wait)
			goto out;
		error = (int)locks_block_on(fl, new_fl);
		if (error)
			goto out;
		goto repeat;
	}
	locks_insert_lock(&i->i_flock, new_fl);
	new_fl = nullptr;
	error = 0;
out:
	if (new_fl)
		locks_free_lock(new_fl);
	return error;
}

extern "C" long sys_flock(unsigned fd, unsigned cmd)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	unsigned type = F_UNLCK;
	long error = 0;
	if (cmd & LOCK_MAND) {
		type = cmd & (LOCK_MAND | LOCK_READ | LOCK_WRITE);
	} else {
		switch (cmd & ~LOCK_NB) {
		case LOCK_SH:
			type = F_RDLCK;
			break;
		case LOCK_EX:
			type = F_WRLCK;
			break;
		case LOCK_UN:
			type = F_UNLCK;
			break;
		default:
			error = -EINVAL;
		}
	}
	if (!error && type != F_UNLCK && !(type & LOCK_MAND) &&
	    !(f->f_mode & (FMODE_READ | FMODE_WRITE)))
		error = -EBADF;
	if (!error)
		error = flock_lock_file(f, type, (cmd & (LOCK_UN | LOCK_NB)) ? 0 : 1);
	fput(f);
	return error;
}

// --- leases ---------------------------------------------------------------------------------

int fcntl_setlease(unsigned fd, file *f, long arg)
{
	dentry *d = f->f_dentry;
	inode *i = d->d_inode;
	if ((u32)current->fsuid != i->i_uid && !capable(CAP_LEASE))
		return -EACCES;
	if (!S_ISREG(i->i_mode))
		return -EINVAL;
	if (arg == F_WRLCK && (d->d_count > 1 || i->i_count > 1))
		return -EAGAIN;

	file_lock **before = &i->i_flock, **mine = nullptr, *fl;
	int readers = 0, writers = 0;
	while ((fl = *before) && fl->fl_flags == FL_LEASE) {
		if (fl->fl_file == f)
			mine = before;
		else if (fl->fl_type & F_WRLCK)
			writers++;
		else
			readers++;
		before = &fl->fl_next;
	}
	if ((arg == F_RDLCK && writers) || (arg == F_WRLCK && readers + writers))
		return -EAGAIN;
	if (mine)
		return lease_modify(mine, arg, f);
	if (arg == F_UNLCK)
		return 0;
	if (!leases_enable || arg < F_RDLCK || arg > F_UNLCK)
		return -EINVAL;

	fl = whole_file_lock(f, FL_LEASE, (unsigned)arg);
	if (!fl)
		return -ENOMEM;
	int error = fasync_helper((int)fd, f, 1, &fl->fl_fasync);
	if (error < 0) {
		locks_free_lock(fl);
		return error;
	}
	// After the leases at the head; no insert callback for a lease.
	fl->fl_next = *before;
	*before = fl;
	fl->fl_link.link_after(&file_lock_list);
	f->f_owner.pid = current->pid;
	f->f_owner.uid = (u32)current->uid;
	f->f_owner.euid = (u32)current->euid;
	return error;
}

int fcntl_getlease(file *f)
{
	file_lock *fl = f->f_dentry->d_inode->i_flock;
	if (fl && lock_is_lease(fl))
		return fl->fl_type & ~F_INPROGRESS;
	return F_UNLCK;
}

namespace {

// Waits on the inode's first lease, whose break is under way, for at most the break time (no
// limit when it is 0 or less). The wait ends when the break is answered: for the opener that
// started it (final), when no lease is left in its way (a reader is done once the holder
// downgraded to a read lease); for one that found a break under way, when the break is over.
// A time-out removes the lease. 0, or -ERESTARTSYS.
int lease_break_wait(inode *i, file_lock *request, bool writer, bool final)
{
	long timeout = lease_break_time > 0 ? (long)lease_break_time * HZ : 0;
	for (;;) {
		long left = locks_block_on(i->i_flock, request, timeout);
		if (left < 0)
			return (int)left;
		if (left == 0 && timeout) {
			// The holder did not answer: the lease goes, if it is still there.
			if (i->i_flock && lock_is_lease(i->i_flock))
				locks_delete_lock(&i->i_flock, false);
			printk(KERN_WARNING "lease timed out\n");
			return 0;
		}
		file_lock *flock = i->i_flock;
		if (!flock || !lock_is_lease(flock))
			return 0;
		if (!(flock->fl_type & F_INPROGRESS)) {
			if (!final || (!writer && !(flock->fl_type & F_WRLCK)))
				return 0;
		}
		if (timeout)
			timeout = left;
	}
}

} // namespace

int __get_lease(inode *i, unsigned mode)
{
	// The request an opener waits with; its failure matters only when it must wait.
	file_lock *new_fl =
		whole_file_lock(nullptr, FL_LEASE, (mode & FMODE_WRITE) ? F_WRLCK : F_RDLCK);
	int alloc_err = new_fl ? 0 : -ENOMEM;
	int error = 0;
	file_lock *flock = i->i_flock;
	bool nonblock = mode & O_NONBLOCK;
	unsigned future;

	if (flock->fl_type & F_INPROGRESS) {
		if (nonblock || flock->fl_owner == current->files) {
			error = -EWOULDBLOCK;
			goto out;
		}
		if (alloc_err) {
			error = alloc_err;
			goto out;
		}
		// Another opener started the break; this one waits for its end, for no longer than
		// the break time either (the first opener may not be waiting to time it out).
		error = lease_break_wait(i, new_fl, mode & FMODE_WRITE, false);
		flock = i->i_flock;
		if (error || !flock || !lock_is_lease(flock))
			goto out;
	}

	if (mode & FMODE_WRITE)
		future = F_UNLCK | F_INPROGRESS; // a writer makes every holder give up
	else if (flock->fl_type & F_WRLCK)
		future = F_RDLCK | F_INPROGRESS; // a reader makes a writer downgrade
	else
		goto out; // readers share read leases

	if (alloc_err && flock->fl_owner != current->files) {
		error = alloc_err;
		goto out;
	}
	for (file_lock *fl = flock; fl && lock_is_lease(fl); fl = fl->fl_next)
		fl->fl_type = (u8)future;
	kill_fasync(&flock->fl_fasync, SIGIO, sigio_msg);

	if (nonblock || flock->fl_owner == current->files) {
		error = -EWOULDBLOCK;
		goto out;
	}
	error = lease_break_wait(i, new_fl, mode & FMODE_WRITE, true);
out:
	if (new_fl)
		locks_free_lock(new_fl);
	return error;
}

u32 lease_get_mtime(inode *i)
{
	if (i->i_flock && lock_is_lease(i->i_flock) && (i->i_flock->fl_type & F_WRLCK))
		return (u32)xtime.tv_sec;
	return i->i_mtime;
}

// --- mandatory locking ----------------------------------------------------------------------

int locks_mandatory_locked(inode *i)
{
	files_struct *owner = current->files;
	for (file_lock *fl = i->i_flock; fl; fl = fl->fl_next) {
		if ((fl->fl_flags & FL_POSIX) && fl->fl_owner != owner)
			return -EAGAIN;
	}
	return 0;
}

// Every POSIX lock of the inode is tested: the chain is sorted by start only within one
// owner's run, so a lock that starts past the range says nothing of the locks after it.
int locks_mandatory_area(int kind, inode *i, file *f, s64 offset, size_t count)
{
	if (!count)
		return 0; // no byte to reach
	file_lock *request = locks_alloc_lock(false);
	if (!request)
		return -ENOMEM;
	request->fl_owner = current->files;
	request->fl_pid = current->pid;
	request->fl_file = f;
	request->fl_flags = FL_POSIX | FL_ACCESS;
	request->fl_type = kind == 2 ? F_WRLCK : F_RDLCK;
	request->fl_start = offset;
	request->fl_end = offset + (s64)count - 1;
	request->fl_notify = request->fl_insert = request->fl_remove = nullptr;
	int error = 0;
repeat:
	for (file_lock *fl = i->i_flock; fl; fl = fl->fl_next) {
		if (!posix_locks_conflict(request, fl))
			continue;
		error = -EAGAIN;
		if (f && (f->f_flags & O_NONBLOCK))
			break;
		error = -EDEADLK;
		if (posix_locks_deadlock(request, fl))
			break;
		error = (int)locks_block_on(fl, request);
		if (error)
			break;
		// The mode may have changed while this task slept.
		if ((i->i_mode & (S_ISGID | 0010)) != S_ISGID)
			break;
		goto repeat;
	}
	locks_free_lock(request);
	return error;
}

// The range ends at its last byte, start + length - 1.
int lock_may_read(inode *i, s64 start, unsigned long length)
{
	s64 end = start + (s64)length - 1;
	for (file_lock *fl = i->i_flock; fl; fl = fl->fl_next) {
		if (fl->fl_flags == FL_POSIX) {
			if (fl->fl_type == F_RDLCK || fl->fl_end < start || fl->fl_start > end)
				continue;
		} else if (fl->fl_flags == FL_FLOCK) {
			if (!(fl->fl_type & LOCK_MAND) || (fl->fl_type & LOCK_READ))
				continue;
		} else {
			continue;
		}
		return 0;
	}
	return 1;
}

int lock_may_write(inode *i, s64 start, unsigned long length)
{
	s64 end = start + (s64)length - 1;
	for (file_lock *fl = i->i_flock; fl; fl = fl->fl_next) {
		if (fl->fl_flags == FL_POSIX) {
			if (fl->fl_end < start || fl->fl_start > end)
				continue;
		} else if (fl->fl_flags == FL_FLOCK) {
			if (!(fl->fl_type & LOCK_MAND) || (fl->fl_type & LOCK_WRITE))
				continue;
		} else {
			continue;
		}
		return 0;
	}
	return 1;
}

// --- close ----------------------------------------------------------------------------------

void locks_remove_posix(file *f, files_struct *owner)
{
	inode *i = file_inode(f);
	if (!i || !i->i_flock)
		return;
	file_lock **before = &i->i_flock, *fl;
	while ((fl = *before)) {
		if (!(fl->fl_flags & FL_POSIX) || fl->fl_owner != owner) {
			before = &fl->fl_next;
			continue;
		}
		locks_unlink_lock(before);
		file *lf = fl->fl_file;
		if (lf && lf->f_op && lf->f_op->lock) {
			fl->fl_type = F_UNLCK;
			lf->f_op->lock(lf, F_SETLK, fl);
		}
		locks_finish_delete(fl, false);
		before = &i->i_flock; // the slot may have slept
	}
}

void locks_remove_flock(file *f)
{
	inode *i = file_inode(f);
	if (!i || !i->i_flock)
		return;
	file_lock **before = &i->i_flock, *fl;
	while ((fl = *before)) {
		if ((fl->fl_flags & (FL_FLOCK | FL_LEASE)) && fl->fl_file == f) {
			locks_delete_lock(before, false);
			continue;
		}
		before = &fl->fl_next;
	}
}

// --- /proc/locks ----------------------------------------------------------------------------

int get_locks_status(char *buffer, char **start, long offset, int length)
{
	char *q = buffer;
	long pos = 0;
	int id = 0;
	for (list_node *n = file_lock_list.next; n != &file_lock_list; n = n->next) {
		file_lock *fl = lock_of_link(n);
		lock_get_status(q, fl, ++id, "");
		move_lock_status(&q, &pos, offset);
		if (pos >= offset + length)
			goto done;
		for (list_node *b = fl->fl_block.next; b != &fl->fl_block; b = b->next) {
			lock_get_status(q, lock_of_block(b), id, " ->");
			move_lock_status(&q, &pos, offset);
			if (pos >= offset + length)
				goto done;
		}
	}
done:
	*start = buffer;
	return q - buffer < length ? (int)(q - buffer) : length;
}
