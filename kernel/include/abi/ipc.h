/* The System V IPC calls' numbers and records: the flags and commands of the get, operation and
   control calls, and the user layouts of permissions, status and limits, in both the old layout
   and the new one that a command asks for with IPC_64. Pointer fields of the old layouts are
   plain 32-bit words that the kernel always stores as zero. */
#ifndef _ABI_IPC_H
#define _ABI_IPC_H

#include <abi/types.h>

/* The calls of the multiplexer (its first argument, low 16 bits). */
#define SEMOP 1
#define SEMGET 2
#define SEMCTL 3
#define MSGSND 11
#define MSGRCV 12
#define MSGGET 13
#define MSGCTL 14
#define SHMAT 21
#define SHMDT 22
#define SHMGET 23
#define SHMCTL 24

#define IPC_PRIVATE 0
#define IPC_CREAT 0x200
#define IPC_EXCL 0x400
#define IPC_NOWAIT 0x800

/* Control commands; IPC_64 in a command asks for the new layout. */
#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2
#define IPC_INFO 3
#define IPC_64 0x100

#define MSG_NOERROR 0x1000
#define MSG_EXCEPT 0x2000
#define MSG_STAT 11
#define MSG_INFO 12

#define SEM_UNDO 0x1000
#define GETPID 11
#define GETVAL 12
#define GETALL 13
#define GETNCNT 14
#define GETZCNT 15
#define SETVAL 16
#define SETALL 17
#define SEM_STAT 18
#define SEM_INFO 19

#define SHM_RDONLY 0x1000
#define SHM_RND 0x2000
#define SHM_REMAP 0x4000
#define SHM_LOCK 11
#define SHM_UNLOCK 12
#define SHM_STAT 13
#define SHM_INFO 14
#define SHM_DEST 0x200   /* in the mode: destroy at the last detach */
#define SHM_LOCKED 0x400 /* in the mode: locked in memory */
#define SHMLBA 0x40000

#ifndef __ASSEMBLER__

/* Permissions, new layout. */
struct ipc64_perm {
	__abi_s32 key;
	__abi_u32 uid, gid, cuid, cgid;
	__abi_u32 mode;
	__abi_u16 seq;
	__abi_u16 __pad1;
	__abi_u32 __unused1, __unused2;
};
ABI_SIZE(struct ipc64_perm, 36);
ABI_AT(struct ipc64_perm, mode, 20);
ABI_AT(struct ipc64_perm, seq, 24);

/* Permissions, old layout. */
struct old_ipc_perm {
	__abi_s32 key;
	__abi_u32 uid, gid, cuid, cgid;
	__abi_u32 mode;
	__abi_u16 seq;
	__abi_u16 __pad1;
};
ABI_SIZE(struct old_ipc_perm, 28);
ABI_AT(struct old_ipc_perm, seq, 24);

/* A message at the user address of msgsnd and msgrcv: the type, then the text. */
struct msgbuf {
	__abi_s32 mtype;
	char mtext[1];
};
ABI_AT(struct msgbuf, mtext, 4);

struct msqid64_ds {
	struct ipc64_perm msg_perm;
	__abi_u32 msg_stime, msg_rtime, msg_ctime;
	__abi_u32 msg_cbytes, msg_qnum, msg_qbytes;
	__abi_u32 msg_lspid, msg_lrpid;
	__abi_u32 __unused4, __unused5;
};
ABI_SIZE(struct msqid64_ds, 76);
ABI_AT(struct msqid64_ds, msg_stime, 36);
ABI_AT(struct msqid64_ds, msg_cbytes, 48);
ABI_AT(struct msqid64_ds, msg_qbytes, 56);
ABI_AT(struct msqid64_ds, msg_lrpid, 64);

struct old_msqid_ds {
	struct old_ipc_perm msg_perm;
	__abi_u32 msg_first, msg_last; /* always 0 */
	__abi_u32 msg_stime, msg_rtime, msg_ctime;
	__abi_u32 msg_lcbytes, msg_lqbytes; /* the 32-bit byte figures */
	__abi_u16 msg_cbytes, msg_qnum, msg_qbytes; /* 65535 when the value does not fit */
	__abi_u16 __pad;
	__abi_u32 msg_lspid, msg_lrpid;
};
ABI_SIZE(struct old_msqid_ds, 72);
ABI_AT(struct old_msqid_ds, msg_stime, 36);
ABI_AT(struct old_msqid_ds, msg_lcbytes, 48);
ABI_AT(struct old_msqid_ds, msg_lqbytes, 52);
ABI_AT(struct old_msqid_ds, msg_cbytes, 56);
ABI_AT(struct old_msqid_ds, msg_qnum, 58);
ABI_AT(struct old_msqid_ds, msg_qbytes, 60);
ABI_AT(struct old_msqid_ds, msg_lspid, 64);

/* Limits of IPC_INFO, and usage of MSG_INFO in msgpool, msgmap and msgtql. */
struct msginfo {
	__abi_s32 msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
	__abi_u16 msgseg;
	__abi_u16 __pad;
};
ABI_SIZE(struct msginfo, 32);
ABI_AT(struct msginfo, msgseg, 28);

/* One semaphore operation. */
struct sembuf {
	__abi_u16 sem_num;
	__abi_s16 sem_op;
	__abi_s16 sem_flg;
};
ABI_SIZE(struct sembuf, 6);
ABI_AT(struct sembuf, sem_op, 2);
ABI_AT(struct sembuf, sem_flg, 4);

struct semid64_ds {
	struct ipc64_perm sem_perm;
	__abi_u32 sem_otime, sem_ctime;
	__abi_u32 sem_nsems;
	__abi_u32 __unused1, __unused2;
};
ABI_SIZE(struct semid64_ds, 56);
ABI_AT(struct semid64_ds, sem_otime, 36);
ABI_AT(struct semid64_ds, sem_nsems, 44);

struct old_semid_ds {
	struct old_ipc_perm sem_perm;
	__abi_u32 sem_otime, sem_ctime;
	__abi_u32 sem_base, sem_pending, sem_pending_last, undo; /* always 0 */
	__abi_u16 sem_nsems;
	__abi_u16 __pad;
};
ABI_SIZE(struct old_semid_ds, 56);
ABI_AT(struct old_semid_ds, sem_otime, 28);
ABI_AT(struct old_semid_ds, sem_nsems, 52);

/* Limits of IPC_INFO, with usage in semusz and semaem for SEM_INFO. */
struct seminfo {
	__abi_s32 semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem;
};
ABI_SIZE(struct seminfo, 40);
ABI_AT(struct seminfo, semusz, 28);
ABI_AT(struct seminfo, semaem, 36);

struct shmid64_ds {
	struct ipc64_perm shm_perm;
	__abi_u32 shm_segsz;
	__abi_u32 shm_atime, shm_dtime, shm_ctime;
	__abi_u32 shm_cpid, shm_lpid;
	__abi_u32 shm_nattch;
	__abi_u32 __unused1, __unused2;
};
ABI_SIZE(struct shmid64_ds, 72);
ABI_AT(struct shmid64_ds, shm_segsz, 36);
ABI_AT(struct shmid64_ds, shm_cpid, 52);
ABI_AT(struct shmid64_ds, shm_nattch, 60);

struct old_shmid_ds {
	struct old_ipc_perm shm_perm;
	__abi_s32 shm_segsz;
	__abi_u32 shm_atime, shm_dtime, shm_ctime;
	__abi_u32 shm_cpid, shm_lpid;
	__abi_u16 shm_nattch;
	__abi_u16 __pad;
	__abi_u32 __unused1, __unused2;
};
ABI_SIZE(struct old_shmid_ds, 64);
ABI_AT(struct old_shmid_ds, shm_segsz, 28);
ABI_AT(struct old_shmid_ds, shm_cpid, 44);
ABI_AT(struct old_shmid_ds, shm_nattch, 52);

struct shminfo64 {
	__abi_u32 shmmax, shmmin, shmmni, shmseg, shmall;
	__abi_u32 __unused1, __unused2, __unused3, __unused4;
};
ABI_SIZE(struct shminfo64, 36);
ABI_AT(struct shminfo64, shmall, 16);

struct old_shminfo {
	__abi_s32 shmmax, shmmin, shmmni, shmseg, shmall;
};
ABI_SIZE(struct old_shminfo, 20);

/* Usage of SHM_INFO. */
struct shm_info {
	__abi_s32 used_ids;
	__abi_u32 shm_tot, shm_rss, shm_swp;
	__abi_u32 swap_attempts, swap_successes;
};
ABI_SIZE(struct shm_info, 24);
ABI_AT(struct shm_info, shm_swp, 12);

#endif /* __ASSEMBLER__ */
#endif
