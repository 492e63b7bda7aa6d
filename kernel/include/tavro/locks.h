// File locks and leases: the lock record, POSIX record locks (fcntl), BSD whole-file locks
// (flock), leases with their break protocol, the mandatory-locking checks of I/O, open and
// truncate, the clean-up on close, and the text of /proc/locks.
#pragma once

#include <abi/fcntl.h>
#include <tavro/list.h>
#include <tavro/types.h>
#include <tavro/wait.h>

struct fasync_struct;
struct file;
struct files_struct;
struct inode;

// fl_flags.
#define FL_POSIX 0x01
#define FL_FLOCK 0x02
#define FL_ACCESS 0x08 // a temporary request of the mandatory-locking check
#define FL_LEASE 0x20

// Added to a lease's future type while it is being broken.
#define F_INPROGRESS 0x10

// The end of a lock that runs to the end of the file.
constexpr s64 OFFSET_MAX = 0x7fffffffffffffffll;

// One lock, lease or waiting request. An active lock is on its inode's i_flock chain (through
// fl_next) and on file_lock_list (fl_link); a waiting request is on its blocker's fl_block list
// (through its own fl_block), on blocked_list (fl_link), and its fl_next names the blocker.
// Records come from the "file lock cache", whose constructor leaves the lists and the wait
// queue empty; every record goes back to the cache in that state.
//
// The callbacks are for a lock manager of a network filesystem; no code of this system sets
// them. Each may be empty:
// - fl_notify (request): called instead of waking the request's wait queue when its blocker goes
//   away, shrinks or changes type; process context.
// - fl_insert (lock): after the lock was linked into an inode chain.
// - fl_remove (lock): as the lock is deleted, before its waiters are woken.
struct file_lock {
	file_lock *fl_next;
	list_node fl_link;
	list_node fl_block;
	files_struct *fl_owner;   // POSIX locks and leases: the locker's table; BSD locks: none
	u32 fl_pid;
	wait_queue fl_wait;       // where a blocked request sleeps
	file *fl_file;
	u8 fl_flags;              // FL_*
	u8 fl_type;               // F_RDLCK, F_WRLCK, F_UNLCK; BSD: or LOCK_MAND with LOCK_READ/WRITE
	s64 fl_start;
	s64 fl_end;               // inclusive; OFFSET_MAX: to the end of the file
	void (*fl_notify)(file_lock *);
	void (*fl_insert)(file_lock *);
	void (*fl_remove)(file_lock *);
	fasync_struct *fl_fasync; // told when a lease is broken
	u32 fl_u[3];              // the filesystem's, copied along with the lock
};

// The active locks and leases (newest first), and the waiting requests.
extern list_node file_lock_list;
extern list_node blocked_list;

// The settings of leases (sysctl): new leases refused when 0; the seconds an opener waits for a
// lease holder (0 or less: no limit).
extern int leases_enable, lease_break_time;

int filelock_init(); // the initcall that makes the cache
void locks_init_lock(file_lock *fl);
void locks_copy_lock(file_lock *to, const file_lock *from);

// fcntl's record-lock commands on descriptor fd with the user record at l (struct flock, or
// struct flock64 for the 64-bit forms): 0 or -errno. The setting forms wait for F_SETLKW and
// F_SETLKW64.
int fcntl_getlk(unsigned fd, unsigned long l);
int fcntl_setlk(unsigned fd, unsigned cmd, unsigned long l);
int fcntl_getlk64(unsigned fd, unsigned long l);
int fcntl_setlk64(unsigned fd, unsigned cmd, unsigned long l);

// The POSIX lock engine: apply the request (a copy is what gets inserted), waiting for
// conflicting locks when wait is set; 0 or -errno. A failed request leaves the inode's locks
// as they were.
int posix_lock_file(file *f, file_lock *request, unsigned wait);
// The first POSIX lock of the file's inode that conflicts with the request, or null.
file_lock *posix_test_lock(file *f, file_lock *request);
// 1 when the request's owner waiting on blocker would close a cycle of waits.
int posix_locks_deadlock(file_lock *request, file_lock *blocker);
// Queue a request on a blocker as a blocked request is queued, and take it off again.
void posix_block_lock(file_lock *blocker, file_lock *request);
void posix_unblock_lock(file_lock *request);

// BSD locks: type F_RDLCK, F_WRLCK, F_UNLCK or a mandatory-share type; 0 or -errno.
int flock_lock_file(file *f, unsigned type, unsigned wait);

// Leases: F_SETLEASE and F_GETLEASE.
int fcntl_setlease(unsigned fd, file *f, long arg);
int fcntl_getlease(file *f);
inline bool lock_is_lease(const file_lock *fl)
{
	return fl->fl_flags & FL_LEASE;
}
// Break the leases on an inode whose first lock is a lease, for an opener with these open flags
// (FMODE_WRITE asks for writing; O_NONBLOCK does not wait) or a truncate: 0 or -errno.
int __get_lease(inode *i, unsigned mode);
// The modification time an opener sees: now while a write lease is held.
u32 lease_get_mtime(inode *i);

// Mandatory locking. -EAGAIN when a POSIX lock of another owner is on the inode, else 0.
int locks_mandatory_locked(inode *i);
// Whether the byte range [offset, offset + count) may be read (kind 1) or written (kind 2)
// through f (null for a truncate by name): waits for conflicting locks; 0 or -errno.
int locks_mandatory_area(int kind, inode *i, file *f, s64 offset, size_t count);
// 1 when no lock is in the way of reading or writing [start, start + length), else 0.
int lock_may_read(inode *i, s64 start, unsigned long length);
int lock_may_write(inode *i, s64 start, unsigned long length);

// Close: the POSIX locks of owner on f's inode (every descriptor's), and at the last release of
// f the BSD locks and leases taken through it.
void locks_remove_posix(file *f, files_struct *owner);
void locks_remove_flock(file *f);

// The text of /proc/locks for a read hook: the bytes from offset on, at most length, written
// from buffer on (*start is set to buffer); the byte count. The buffer needs room for length
// bytes and one more line (128 bytes).
int get_locks_status(char *buffer, char **start, long offset, int length);

extern "C" long sys_flock(unsigned fd, unsigned cmd);
