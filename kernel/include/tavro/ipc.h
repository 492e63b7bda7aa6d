// System V IPC: the permission record at the head of every message queue, semaphore array and
// shared-memory segment, the identifier arrays of the three kinds, their limits, the calls the
// ipc multiplexer dispatches to, and the hooks of exit and of /proc/sysvipc.
#pragma once

#include <abi/ipc.h>
#include <tavro/semaphore.h>
#include <tavro/types.h>

// The kernel's permission record of one object. The sequence number (0..65535) is the one the
// object's identifier carries.
struct ipc_perm {
	s32 key; // IPC_PRIVATE: no key
	u32 uid, gid;   // owner
	u32 cuid, cgid; // creator
	u32 mode;       // rwx triplets; segments add SHM_DEST and SHM_LOCKED
	u32 seq;
};

// The objects of one kind: slot i holds an object or null. The semaphore serialises creation,
// removal, control and listing; the operation paths look objects up without it and never sleep
// between lookup and use (a path that sleeps looks its object up again).
struct ipc_ids {
	int size;    // slots in entries (at most 32768)
	int in_use;  // occupied slots
	int max_id;  // highest occupied slot, -1 when empty
	u16 seq;     // the sequence number the next object gets
	u16 seq_max; // 65535
	semaphore sem;
	ipc_perm **entries;
};

// --- the common rules (kernel/ipc/util.cpp) --------------------------------------------------
void ipc_init_ids(ipc_ids *ids, int size);
int ipc_findkey(ipc_ids *ids, s32 key);
int ipc_addid(ipc_ids *ids, ipc_perm *perm, int limit);
ipc_perm *ipc_rmid(ipc_ids *ids, int id);
int grow_ary(ipc_ids *ids, int wanted);
// 0 when the current task may have the access the flag's permission bits ask for, -1 if not.
int ipcperms(ipc_perm *perm, int flag);
void *ipc_alloc(int size);
void ipc_free(void *ptr, int size);
// Strips IPC_64 from *cmd: IPC_64 when it was there, 0 for the old layouts.
int ipc_parse_version(int *cmd);
void kernel_to_ipc64_perm(const ipc_perm *in, ipc64_perm *out);
void ipc64_perm_to_ipc_perm(const ipc64_perm *in, old_ipc_perm *out);
// The object in the identifier's slot (of any sequence), or null.
ipc_perm *ipc_get(ipc_ids *ids, int id);
// Whether the object is not the one the identifier names (it was removed, its slot reused).
bool ipc_checkid(const ipc_perm *perm, int id);
int ipc_buildid_of(const ipc_perm *perm, int slot);
// The ownership rule of IPC_SET and IPC_RMID: the caller is the owner or creator, or holds
// CAP_SYS_ADMIN.
bool ipc_may_own(const ipc_perm *perm);

// A /proc/sysvipc listing: writes `header`, then asks line(slot, buffer) for each occupied slot
// from 0 to the highest (it returns the bytes it wrote), and returns the window of the text at
// `off` of at most `count` bytes in the read hook's convention.
int ipc_proc_listing(ipc_ids *ids, const char *header, int (*line)(ipc_perm *, int id, char *),
		     char *page, char **start, long off, int count, int *eof);

// --- the kinds -------------------------------------------------------------------------------
void ipc_init();
void sem_init();
void msg_init();
void shm_init();

// Applies and frees the current task's semaphore undo records (process exit).
void sem_exit();

// The limits, read and written by the sysctl entries of the same names.
extern int msg_ctlmax, msg_ctlmnb, msg_ctlmni; // "msgmax", "msgmnb", "msgmni"
extern int sem_ctls[4];                          // "sem"
extern unsigned long shm_ctlmax, shm_ctlall;     // "shmmax", "shmall"
extern int shm_ctlmni;                           // "shmmni"

// Counters the listings and the limits commands report.
extern int msg_bytes, msg_hdrs, used_sems;
extern unsigned long shm_tot;

// The read hooks of /proc/sysvipc/msg, sem and shm.
int sysvipc_msg_read_proc(char *page, char **start, long off, int count, int *eof, void *data);
int sysvipc_sem_read_proc(char *page, char **start, long off, int count, int *eof, void *data);
int sysvipc_shm_read_proc(char *page, char **start, long off, int count, int *eof, void *data);

// The handlers of the ipc multiplexer, with its arguments in order; each returns 0, a count or
// an identifier, or a negative errno.
extern "C" {
long sys_semop(int semid, unsigned long sops, unsigned nsops);
long sys_semget(long key, int nsems, int semflg);
long sys_semctl(int semid, int semnum, int cmd, unsigned long arg);
long sys_msgsnd(int msqid, unsigned long msgp, long msgsz, int msgflg);
long sys_msgrcv(int msqid, unsigned long msgp, long msgsz, long msgtyp, int msgflg);
long sys_msgget(long key, int msgflg);
long sys_msgctl(int msqid, int cmd, unsigned long buf);
// Stores the attach address at *raddr (a kernel word).
long sys_shmat(int shmid, unsigned long shmaddr, int shmflg, unsigned long *raddr);
long sys_shmdt(unsigned long shmaddr);
long sys_shmget(long key, long size, int flag);
long sys_shmctl(int shmid, int cmd, unsigned long buf);
}
