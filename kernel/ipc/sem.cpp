// System V semaphore arrays: vectors of operations applied all at once or not at all, the
// queue of vectors that wait, the per-process undo records that exit applies, and the arrays'
// control commands and listing.
#include "ipc_rules.h"

#include <tavro/errno.h>
#include <tavro/ipc.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/task.h>
#include <tavro/time.h>
#include <tavro/user.h>

#include <asm/bug.h>
#include <asm/uaccess.h>

// Semaphore arrays live in the sem_ids table, and sys_semget, sys_semop and sys_semctl reach them
// by an identifier built from slot and sequence. An operation vector is tried by try_atomic_semop;
// if it must wait, it is queued on the caller's stack, and update_queue looks at it again whenever
// values change. Creation and removal hold sem_ids.sem, while semop and the value commands do not,
// so code that may have slept must look the array up again before it touches it. Undo records hang
// on two lists, one per process and one per array, and sem_exit applies and frees them.
int sem_ctls[4] = {250, 32000, 32, 128};
// Raised by newary, lowered by freeary and checked against sc_semmns, so both must count with the
// same sem_nsems.
int used_sems; // semaphores in all arrays

#define sc_semmsl (sem_ctls[0])
#define sc_semmns (sem_ctls[1])
#define sc_semopm (sem_ctls[2])
#define sc_semmni (sem_ctls[3])

// One semaphore: its value and the pids of the last two processes that operated on it (the
// last in the low 16 bits).
struct sem {
	s32 semval;
	s32 sempid;
};

struct semaphore_array;

// One process's adjustments for one array, right after the record: what its exit undoes.
struct semaphore_undo {
	semaphore_undo *proc_next; // the next record of the same process
	semaphore_undo *id_next;   // the next record of the same array
	int semid;                 // -1 once the array is removed
	s16 *semadj;
};

// A vector that waits (on the sleeper's stack), in its array's pending queue.
struct sem_queue {
	sem_queue *next;
	sem_queue **prev; // null when not queued
	task *sleeper;
	// Null when no operation of the vector has SEM_UNDO.
	semaphore_undo *undo;
	int pid;
	// What the sleeper finds on waking: -EINTR as it set it itself, 1 to retry the vector, 0 when
	// the vector was performed for it, or another error that ends the call.
	int status;
	semaphore_array *sma;
	int id;
	sembuf *sops;
	int nsops;
	bool alter; // the vector holds a decrease
};

struct semaphore_array {
	// Must stay the first member: the ipc_perm pointers of the identifier table are cast straight
	// to semaphore_array.
	ipc_perm sem_perm;
	u32 sem_otime, sem_ctime;
	sem *sem_base;
	sem_queue *sem_pending;
	// Points at the null link that ends the queue: sem_pending itself when the queue is empty,
	// otherwise the last entry's next.
	sem_queue **sem_pending_last;
	semaphore_undo *undo;
	u32 sem_nsems;
};

namespace {

constexpr int sem_stack_ops = 64;   // vectors up to this long are copied onto the stack
constexpr int sem_stack_vals = 256; // value buffers up to this many semaphores likewise

ipc_ids sem_ids;

u32 now()
{
	return (u32)xtime.tv_sec;
}

semaphore_array *sem_get(int id)
{
	return reinterpret_cast<semaphore_array *>(ipc_get(&sem_ids, id));
}

// Creates an array in a single allocation, with the semaphores right behind the header, so freeary
// must compute the same size. The callers hold sem_ids.sem. Zero semaphores are refused here and
// not in sys_semget, where 0 is valid for finding an existing array.
int newary(s32 key, int nsems, int semflg)
{
	if (!nsems)
		return -EINVAL;
	// With the initial limit of 32000, 31900 semaphores in use and 250 asked for give 32150, so
	// the call fails.
	if (used_sems + nsems > sc_semmns)
		return -ENOSPC;
	int size = (int)sizeof(semaphore_array) + nsems * (int)sizeof(sem);
	auto *sma = static_cast<semaphore_array *>(ipc_alloc(size));
	if (!sma)
		return -ENOMEM;
	// Gives each semaphore the value 0 and the array an empty undo list. It must come before
	// ipc_addid, since it would wipe what is stored in sem_perm.
	memset(sma, 0, (size_t)size);
	int id = ipc_addid(&sem_ids, &sma->sem_perm, sc_semmni);
	if (id == -1) {
		ipc_free(sma, size);
		return -ENOSPC;
	}
	used_sems += nsems;
	sma->sem_perm.mode = (u32)semflg & 0777;
	sma->sem_perm.key = key;
	sma->sem_base = reinterpret_cast<sem *>(sma + 1);
	sma->sem_pending = nullptr;
	sma->sem_pending_last = &sma->sem_pending;
	sma->sem_nsems = (u32)nsems;
	sma->sem_ctime = now();
	// The caller gets slot and sequence combined: slot 3 with sequence 2 gives 2 * 32768 + 3 =
	// 65539.
	return ipc_buildid(id, sma->sem_perm.seq);
}

// The first store links q into the old end of the queue, the second makes q's own next the new
// end. This works for an empty queue too, because the end pointer then refers to sem_pending.
void append_to_queue(semaphore_array *sma, sem_queue *q)
{
	*(q->prev = sma->sem_pending_last) = q;
	*(sma->sem_pending_last = &q->next) = nullptr;
}

void prepend_to_queue(semaphore_array *sma, sem_queue *q)
{
	q->next = sma->sem_pending;
	*(q->prev = &sma->sem_pending) = q;
	if (q->next)
		q->next->prev = &q->next;
	else
		sma->sem_pending_last = &q->next;
}

// Leaves q->next as it was, which update_queue needs to step on from an entry it has just removed.
// The null prev tells the sleeper and sem_exit that the entry is off the queue.
void remove_from_queue(semaphore_array *sma, sem_queue *q)
{
	*(q->prev) = q->next;
	if (q->next)
		q->next->prev = q->prev;
	else
		sma->sem_pending_last = q->prev;
	q->prev = nullptr;
}

// Applies the vector, or nothing: 0 done (in test-only mode done and undone), 1 it must
// wait, -EAGAIN it would wait under IPC_NOWAIT, -ERANGE a value or an adjustment out of range.
int try_atomic_semop(semaphore_array *sma, sembuf *sops, int nsops, semaphore_undo *un, int pid,
		     bool do_undo)
{
	int result;
	sembuf *sop;
	for (sop = sops; sop < sops + nsops; sop++) {
		sem *curr = sma->sem_base + sop->sem_num;
		int sem_op = sop->sem_op;
		if (!sem_op && curr->semval) {
			// This operation was not applied: the revert starts before it.
			result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
			sop--;
			goto undo;
		}
		// The previous pid moves to the high half, from where the revert shifts it back.
		curr->sempid = (curr->sempid << 16) | (pid & 0xffff);
		curr->semval += sem_op;
		if (sop->sem_flg & SEM_UNDO) {
			// The adjustment runs opposite to the operation: taking 2 adds 2 to it, which exit
			// gives back. It is stored before the value checks below, so the revert has to take it
			// back as well.
			int adj = un->semadj[sop->sem_num] - sem_op;
			if (adj < sem_adj_min || adj > sem_adj_max) {
				// The adjustment was never stored: the revert must not change it.
				sop->sem_flg &= (s16)~SEM_UNDO;
				result = -ERANGE;
				goto undo;
			}
			un->semadj[sop->sem_num] = (s16)adj;
		}
		if (curr->semval < 0) {
			result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
			goto undo;
		}
		if (curr->semval > sem_value_max) {
			result = -ERANGE;
			goto undo;
		}
	}
	// The loop ended one past the last operation; stepping back lets a test-only run revert the
	// whole vector.
	sop--;
	if (do_undo) {
		result = 0;
		goto undo;
	}
	sma->sem_otime = now();
	return 0;

undo:
	while (sop >= sops) {
		sem *curr = sma->sem_base + sop->sem_num;
		curr->semval -= sop->sem_op;
		curr->sempid >>= 16;
		if (sop->sem_flg & SEM_UNDO)
			un->semadj[sop->sem_num] = (s16)(un->semadj[sop->sem_num] + sop->sem_op);
		sop--;
	}
	return result;
}

// Lets waiting vectors go that the array's values now allow.
void update_queue(semaphore_array *sma)
{
	for (sem_queue *q = sma->sem_pending; q; q = q->next) {
		if (q->status == 1)
			continue; // woken already, it retries itself
		// A vector with a decrease is only tested here, since its sleeper performs it. One
		// without, such as a wait for zero followed by an increase, is performed here on the
		// sleeper's behalf.
		int error = try_atomic_semop(sma, q->sops, q->nsops, q->undo, q->pid, q->alter);
		if (error > 0)
			continue;
		wake_up_process(q->sleeper);
		if (!error && q->alter) {
			// It redoes the decrease itself; nothing after it may take the values first.
			q->status = 1;
			return;
		}
		q->status = error;
		remove_from_queue(sma, q);
	}
}

// Counts operations, not vectors: a waiting vector with two decreases of semnum adds two.
int count_semncnt(semaphore_array *sma, unsigned semnum)
{
	int n = 0;
	for (sem_queue *q = sma->sem_pending; q; q = q->next)
		for (int i = 0; i < q->nsops; i++)
			if (q->sops[i].sem_num == semnum && q->sops[i].sem_op < 0 &&
			    !(q->sops[i].sem_flg & IPC_NOWAIT))
				n++;
	return n;
}

int count_semzcnt(semaphore_array *sma, unsigned semnum)
{
	int n = 0;
	for (sem_queue *q = sma->sem_pending; q; q = q->next)
		for (int i = 0; i < q->nsops; i++)
			if (q->sops[i].sem_num == semnum && q->sops[i].sem_op == 0 &&
			    !(q->sops[i].sem_flg & IPC_NOWAIT))
				n++;
	return n;
}

// Removes the array and ends all waits on it with -EIDRM. The caller holds sem_ids.sem and has
// checked the identifier and the ownership.
void freeary(int id)
{
	auto *sma = reinterpret_cast<semaphore_array *>(ipc_rmid(&sem_ids, id));
	// The owners of the undo records free them later.
	for (semaphore_undo *un = sma->undo; un; un = un->id_next)
		un->semid = -1;
	for (sem_queue *q = sma->sem_pending; q;) {
		// Read before the wake-up, because the entry lies on the sleeper's stack and is gone once
		// sys_semop returns there.
		sem_queue *next = q->next;
		q->status = -EIDRM;
		q->prev = nullptr;
		wake_up_process(q->sleeper);
		q = next;
	}
	used_sems -= (int)sma->sem_nsems;
	ipc_free(sma, (int)sizeof(semaphore_array) + (int)sma->sem_nsems * (int)sizeof(sem));
}

// Revalidates an array after a sleep: the slot must still hold it, current and of that size.
int sem_revalidate(int semid, semaphore_array *sma, u32 nsems, int flg)
{
	semaphore_array *now_there = sem_get(semid);
	// The pointer is compared first, so that an array freed meanwhile is not read. ipc_checkid
	// then catches a new array that was given the same slot and address.
	if (now_there != sma || ipc_checkid(&sma->sem_perm, semid) || sma->sem_nsems != nsems)
		return -EIDRM;
	if (ipcperms(&sma->sem_perm, flg))
		return -EACCES;
	return 0;
}

// Unlinks a record from the current process's list only, so it suits records whose array is gone.
// Returns the following record, which lets the caller go on walking the list.
semaphore_undo *freeundos(semaphore_undo *un)
{
	for (semaphore_undo **up = &current->semundo; *up; up = &(*up)->proc_next) {
		if (*up == un) {
			*up = un->proc_next;
			semaphore_undo *next = un->proc_next;
			kfree(un);
			return next;
		}
	}
	printk("freeundos undo list error id=%d\n", un->semid);
	return un->proc_next;
}

// Adds a zeroed record for the current process to both the process's and the array's list. Nothing
// is linked until the array has been checked again, so a failure only has to free the memory.
int alloc_undo(semaphore_array *sma, semaphore_undo **unp, int semid, bool alter)
{
	u32 nsems = sma->sem_nsems;
	size_t size = sizeof(semaphore_undo) + sizeof(s16) * nsems;
	auto *un = static_cast<semaphore_undo *>(kmalloc(size, gfp_kernel));
	if (!un)
		return -ENOMEM;
	memset(un, 0, size);
	// The allocation may have slept.
	if (int error = sem_revalidate(semid, sma, nsems, alter ? 0222 : 0444)) {
		kfree(un);
		return error;
	}
	un->semadj = reinterpret_cast<s16 *>(un + 1);
	un->semid = semid;
	un->proc_next = current->semundo;
	current->semundo = un;
	un->id_next = sma->undo;
	sma->undo = un;
	*unp = un;
	return 0;
}

} // namespace

void sem_init()
{
	used_sems = 0;
	ipc_init_ids(&sem_ids, sc_semmni);
	create_proc_read_entry("sysvipc/sem", 0, nullptr, sysvipc_sem_read_proc, nullptr);
}

extern "C" long sys_semget(long key, int nsems, int semflg)
{
	if (nsems < 0 || nsems > sc_semmsl)
		return -EINVAL;
	semaphore_guard g(&sem_ids.sem);
	// A private key is never looked up, so each such call makes a new array.
	if (key == IPC_PRIVATE)
		return newary((s32)key, nsems, semflg);
	int id = ipc_findkey(&sem_ids, (s32)key);
	if (id == -1)
		return (semflg & IPC_CREAT) ? newary((s32)key, nsems, semflg) : -ENOENT;
	if ((semflg & IPC_CREAT) && (semflg & IPC_EXCL))
		return -EEXIST;
	auto *sma = reinterpret_cast<semaphore_array *>(sem_ids.entries[id]);
	if (!sma)
		BUG();
	// Asking for fewer semaphores than the array has, or for 0, is accepted.
	if ((u32)nsems > sma->sem_nsems)
		return -EINVAL;
	if (ipcperms(&sma->sem_perm, semflg))
		return -EACCES;
	return ipc_buildid(id, sma->sem_perm.seq);
}

extern "C" long sys_semop(int semid, unsigned long tsops, unsigned nsops)
{
	if (nsops < 1 || semid < 0)
		return -EINVAL;
	if (nsops > (unsigned)sc_semopm)
		return -E2BIG;
	sembuf fast_sops[sem_stack_ops];
	sembuf *sops = fast_sops;
	// With the initial limit of 32 operations the stack buffer always suffices; this path is taken
	// only if the limit is raised above 64.
	if (nsops > (unsigned)sem_stack_ops) {
		sops = static_cast<sembuf *>(kmalloc(sizeof(sembuf) * nsops, gfp_kernel));
		if (!sops)
			return -ENOMEM;
	}
	long error;
	semaphore_array *sma;
	semaphore_undo *un = nullptr;
	bool undos = false, decrease = false, alter = false;
	// The copy comes before the lookup because it may sleep on a page fault, after which sma could
	// be stale.
	if (copy_from_user(sops, user_ptr<const void>(tsops), sizeof(sembuf) * nsops)) {
		error = -EFAULT;
		goto out_free;
	}
	sma = sem_get(semid);
	if (!sma) {
		error = -EINVAL;
		goto out_free;
	}
	if (ipc_checkid(&sma->sem_perm, semid)) {
		error = -EIDRM;
		goto out_free;
	}
	for (sembuf *sop = sops; sop < sops + nsops; sop++) {
		if (sop->sem_num >= sma->sem_nsems) {
			error = -EFBIG;
			goto out_free;
		}
		if (sop->sem_flg & SEM_UNDO)
			undos = true;
		if (sop->sem_op < 0)
			decrease = true;
		if (sop->sem_op > 0)
			alter = true;
	}
	alter |= decrease;
	// A vector that only waits for zero changes nothing, so read permission is enough.
	if (ipcperms(&sma->sem_perm, alter ? 0222 : 0444)) {
		error = -EACCES;
		goto out_free;
	}
	if (undos) {
		// Finds this process's record for the array and, on the way, frees records whose array was
		// removed, which freeary marked with -1.
		for (un = current->semundo; un;) {
			if (un->semid == semid)
				break;
			if (un->semid == -1)
				un = freeundos(un);
			else
				un = un->proc_next;
		}
		if (!un) {
			error = alloc_undo(sma, &un, semid, alter);
			if (error)
				goto out_free;
		}
	}

	error = try_atomic_semop(sma, sops, (int)nsops, un, current->pid, false);
	if (error > 0) {
		sem_queue queue;
		queue.sma = sma;
		queue.sops = sops;
		queue.nsops = (int)nsops;
		queue.undo = un;
		queue.pid = current->pid;
		// Narrower than the local alter, which also covers increases: it decides whether
		// update_queue performs the vector or leaves it to this process.
		queue.alter = decrease;
		queue.id = semid;
		// Pure waits for zero are examined first.
		if (alter)
			append_to_queue(sma, &queue);
		else
			prepend_to_queue(sma, &queue);
		// Lets sem_exit find and unlink the entry, which lies on this stack, if the process exits
		// while waiting.
		current->semsleeping = &queue;
		for (;;) {
			// Set again before each sleep, so that a wake-up which leaves no status, as a signal
			// does, reads as an interruption.
			queue.status = -EINTR;
			queue.sleeper = current;
			current->state = TASK_INTERRUPTIBLE;
			schedule();
			current->state = TASK_RUNNING;
			semaphore_array *again = sem_get(semid);
			if (again != sma || ipc_checkid(&sma->sem_perm, semid)) {
				// The removal has unlinked the entry.
				if (queue.prev)
					BUG();
				current->semsleeping = nullptr;
				error = -EIDRM;
				goto out_free;
			}
			if (queue.status == 1) {
				error = try_atomic_semop(sma, sops, (int)nsops, un, current->pid, false);
				// A result of 1 means the values are no longer sufficient; the entry is still
				// queued, so the process just sleeps again.
				if (error <= 0)
					break;
			} else {
				error = queue.status;
				if (queue.prev)
					break; // a signal woke it
				// Another process performed or refused the vector.
				current->semsleeping = nullptr;
				goto out_free;
			}
		}
		current->semsleeping = nullptr;
		remove_from_queue(sma, &queue);
	}
	// Besides passing on new values, this resumes the scan that update_queue stopped when it woke
	// this vector.
	if (alter)
		update_queue(sma);

out_free:
	if (sops != fast_sops)
		kfree(sops);
	return error;
}

namespace {

// Fills the new layout first and derives the old one from it. Both are zeroed so that padding and
// unused fields carry no kernel stack contents to the user.
int copy_semid_to_user(unsigned long buf, semaphore_array *sma, int version)
{
	semid64_ds out;
	memset(&out, 0, sizeof(out));
	kernel_to_ipc64_perm(&sma->sem_perm, &out.sem_perm);
	out.sem_otime = sma->sem_otime;
	out.sem_ctime = sma->sem_ctime;
	out.sem_nsems = sma->sem_nsems;
	if (version == IPC_64)
		return copy_to_user(user_ptr<void>(buf), &out, sizeof(out)) ? -EFAULT : 0;
	old_semid_ds old;
	memset(&old, 0, sizeof(old));
	ipc64_perm_to_ipc_perm(&out.sem_perm, &old.sem_perm);
	old.sem_otime = out.sem_otime;
	old.sem_ctime = out.sem_ctime;
	old.sem_nsems = (u16)out.sem_nsems;
	return copy_to_user(user_ptr<void>(buf), &old, sizeof(old)) ? -EFAULT : 0;
}

// The commands that need no array: the limits, and the stat of a slot.
long semctl_nolock(int semid, int cmd, int version, unsigned long arg)
{
	if (cmd == IPC_INFO || cmd == SEM_INFO) {
		seminfo info;
		memset(&info, 0, sizeof(info));
		info.semmni = sc_semmni;
		info.semmns = sc_semmns;
		info.semmsl = sc_semmsl;
		info.semopm = sc_semopm;
		info.semvmx = sem_value_max;
		info.semmnu = 32000;
		info.semmap = 32000;
		info.semume = 32;
		int max_id;
		{
			semaphore_guard g(&sem_ids.sem);
			if (cmd == SEM_INFO) {
				info.semusz = sem_ids.in_use;
				info.semaem = used_sems;
			} else {
				info.semusz = 20;
				info.semaem = sem_adj_max;
			}
			max_id = sem_ids.max_id;
		}
		if (copy_to_user(user_ptr<void>(arg), &info, sizeof(info)))
			return -EFAULT;
		// A negative max_id becomes 0, as a negative result would read as an error.
		return max_id < 0 ? 0 : max_id;
	}
	// SEM_STAT
	if (semid >= sem_ids.size)
		return -EINVAL;
	semaphore_array *sma = sem_get(semid);
	if (!sma)
		return -EINVAL;
	if (ipcperms(&sma->sem_perm, 0444))
		return -EACCES;
	int id = ipc_buildid(semid, sma->sem_perm.seq);
	int err = copy_semid_to_user(arg, sma, version);
	return err ? err : id;
}

// The commands on an array's values, without the ids' semaphore.
long semctl_main(int semid, int semnum, int cmd, int version, unsigned long arg)
{
	semaphore_array *sma = sem_get(semid);
	if (!sma)
		return -EINVAL;
	if (ipc_checkid(&sma->sem_perm, semid))
		return -EIDRM;
	u32 nsems = sma->sem_nsems;
	if (ipcperms(&sma->sem_perm, (cmd == SETVAL || cmd == SETALL) ? 0222 : 0444))
		return -EACCES;

	switch (cmd) {
	case GETALL: {
		u16 fast[sem_stack_vals];
		u16 *vals = fast;
		if (nsems > (u32)sem_stack_vals) {
			vals = static_cast<u16 *>(ipc_alloc((int)(sizeof(u16) * nsems)));
			if (!vals)
				return -ENOMEM;
			// Only the large buffer needs this check, because its allocation may have slept; the
			// stack path has not slept since the lookup.
			if (int err = sem_revalidate(semid, sma, nsems, 0444)) {
				ipc_free(vals, (int)(sizeof(u16) * nsems));
				return err;
			}
		}
		// The values are gathered before the copy to the user, which may sleep, so the result is
		// one consistent state.
		for (u32 i = 0; i < nsems; i++)
			vals[i] = (u16)sma->sem_base[i].semval;
		long err = copy_to_user(user_ptr<void>(arg), vals, sizeof(u16) * nsems) ? -EFAULT : 0;
		if (vals != fast)
			ipc_free(vals, (int)(sizeof(u16) * nsems));
		return err;
	}
	case SETALL: {
		u16 fast[sem_stack_vals];
		u16 *vals = fast;
		if (nsems > (u32)sem_stack_vals) {
			vals = static_cast<u16 *>(ipc_alloc((int)(sizeof(u16) * nsems)));
			if (!vals)
				return -ENOMEM;
		}
		long err = 0;
		if (copy_from_user(vals, user_ptr<const void>(arg), sizeof(u16) * nsems))
			err = -EFAULT;
		for (u32 i = 0; !err && i < nsems; i++)
			if (vals[i] > sem_value_max)
				err = -ERANGE;
		// Needed for the stack buffer as well, since the copy from the user may have slept. No
		// value is changed before this point, so a failure leaves the array as it was.
		if (!err)
			err = sem_revalidate(semid, sma, nsems, 0222);
		if (!err) {
			for (u32 i = 0; i < nsems; i++)
				sma->sem_base[i].semval = vals[i];
			// Adjustments recorded against the old values would distort the new ones at exit, so
			// they are dropped.
			for (semaphore_undo *un = sma->undo; un; un = un->id_next)
				for (u32 i = 0; i < nsems; i++)
					un->semadj[i] = 0;
			sma->sem_ctime = now();
			update_queue(sma);
		}
		if (vals != fast)
			ipc_free(vals, (int)(sizeof(u16) * nsems));
		return err;
	}
	case IPC_STAT:
		return copy_semid_to_user(arg, sma, version);
	}
	// The commands above concern the whole array and ignore semnum; those below need a valid one.
	if (semnum < 0 || (u32)semnum >= nsems)
		return -EINVAL;
	sem *curr = &sma->sem_base[semnum];
	switch (cmd) {
	case GETVAL:
		return curr->semval;
	case GETPID:
		return curr->sempid & 0xffff;
	case GETNCNT:
		return count_semncnt(sma, (unsigned)semnum);
	case GETZCNT:
		return count_semzcnt(sma, (unsigned)semnum);
	case SETVAL: {
		int val = (int)arg;
		if (val > sem_value_max || val < 0)
			return -ERANGE;
		for (semaphore_undo *un = sma->undo; un; un = un->id_next)
			un->semadj[semnum] = 0;
		curr->semval = val;
		sma->sem_ctime = now();
		update_queue(sma);
		return 0;
	}
	}
	return -EINVAL;
}

// Removal and the change of owner and mode, under the ids' semaphore.
long semctl_down(int semid, int cmd, int version, unsigned long arg)
{
	u32 uid = 0, gid = 0, mode = 0;
	if (cmd == IPC_SET) {
		// Both layouts are 56 bytes with the permissions' uid, gid and mode at 4, 8, 20.
		semid64_ds in;
		static_assert(sizeof(semid64_ds) == sizeof(old_semid_ds));
		if (copy_from_user(&in, user_ptr<const void>(arg), sizeof(in)))
			return -EFAULT;
		uid = in.sem_perm.uid;
		gid = in.sem_perm.gid;
		mode = in.sem_perm.mode;
	}
	(void)version;
	semaphore_guard g(&sem_ids.sem);
	semaphore_array *sma = sem_get(semid);
	if (!sma)
		return -EINVAL;
	if (ipc_checkid(&sma->sem_perm, semid))
		return -EIDRM;
	if (!ipc_may_own(&sma->sem_perm))
		return -EPERM;
	if (cmd == IPC_RMID) {
		freeary(semid);
		return 0;
	}
	sma->sem_perm.uid = uid;
	sma->sem_perm.gid = gid;
	// Only the nine permission bits are replaced: octal 1600 set to 640 becomes 1640.
	sma->sem_perm.mode = (sma->sem_perm.mode & ~0777u) | (mode & 0777);
	sma->sem_ctime = now();
	return 0;
}

} // namespace

extern "C" long sys_semctl(int semid, int semnum, int cmd, unsigned long arg)
{
	if (semid < 0)
		return -EINVAL;
	// Takes cmd by address because it may strip a version flag from it, so it has to run before
	// the switch.
	int version = ipc_parse_version(&cmd);
	switch (cmd) {
	case IPC_INFO:
	case SEM_INFO:
	case SEM_STAT:
		return semctl_nolock(semid, cmd, version, arg);
	case GETALL:
	case GETVAL:
	case GETPID:
	case GETNCNT:
	case GETZCNT:
	case IPC_STAT:
	case SETVAL:
	case SETALL:
		return semctl_main(semid, semnum, cmd, version, arg);
	case IPC_RMID:
	case IPC_SET:
		return semctl_down(semid, cmd, version, arg);
	default:
		return -EINVAL;
	}
}

// Takes the exiting process out of any queue first, because a queued vector refers to an undo
// record that the loop below frees. Each record is then applied if its array still exists, and
// freed in either case.
void sem_exit()
{
	task *tsk = current;
	// Exit while waiting: the entry leaves the queue.
	if (sem_queue *q = tsk->semsleeping) {
		tsk->semsleeping = nullptr;
		// A null prev means the vector was already finished or its array removed, so there is
		// nothing to unlink.
		if (q->prev) {
			semaphore_array *sma = sem_get(q->id);
			if (!sma)
				BUG();
			remove_from_queue(q->sma, q);
		}
	}
	for (semaphore_undo *u = tsk->semundo; u;) {
		semaphore_undo *next = u->proc_next;
		int semid = u->semid;
		semaphore_array *sma = semid == -1 ? nullptr : sem_get(semid);
		if (sma && !ipc_checkid(&sma->sem_perm, semid)) {
			semaphore_undo **unp = &sma->undo;
			// Walks to the link that points at u, so that removing the first record needs no
			// special case.
			while (*unp && *unp != u)
				unp = &(*unp)->id_next;
			if (!*unp) {
				printk("sem_exit undo list error id=%d\n", semid);
			} else {
				*unp = u->id_next;
				for (u32 i = 0; i < sma->sem_nsems; i++) {
					sem *s = &sma->sem_base[i];
					// With a value of 1, an adjustment of 2 gives 3, and an adjustment of -3 gives
					// 0 as the result is clamped.
					s->semval = sem_undo_value(s->semval, u->semadj[i]);
					s->sempid = tsk->pid;
				}
				sma->sem_otime = now();
				// The returned units may satisfy waiting vectors. This record is already off the
				// array's list, and the process's own wait has left the queue.
				update_queue(sma);
			}
		}
		kfree(u);
		u = next;
	}
	tsk->semundo = nullptr;
}

namespace {

// Formats one array for the listing, with the columns in the order of the heading in
// sysvipc_sem_read_proc; a change to one needs the same change to the other.
int sem_proc_line(ipc_perm *p, int id, char *buf)
{
	auto *sma = reinterpret_cast<semaphore_array *>(p);
	return sprintf(buf, "%10d %10d  %4o %10lu %5u %5u %5u %5u %10lu %10lu\n", p->key, id, p->mode,
		       (unsigned long)sma->sem_nsems, p->uid, p->gid, p->cuid, p->cgid,
		       (unsigned long)sma->sem_otime, (unsigned long)sma->sem_ctime);
}

} // namespace

int sysvipc_sem_read_proc(char *page, char **start, long off, int count, int *eof, void *)
{
	return ipc_proc_listing(&sem_ids,
				"       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
				sem_proc_line, page, start, off, count, eof);
}
