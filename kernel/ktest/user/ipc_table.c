/* A fixed list of System V IPC calls, each one's result (a count, 0, or minus the errno)
   recorded, in the same two places as fs_errno.c:
   - in the kernel's tests, as a user program of the test loader: the results go to the page
     shared with the test (word 0 the count, then one word per call; the words at IPC_FACTS
     hold what only this system fixes, such as the identifiers it gave);
   - on the host under qemu-mipsel, built with IPC_TABLE_STANDALONE as an ordinary program of
     the guest runtime: it prints "N RESULT CALL" lines.
   Identifiers differ between systems, so a get is recorded as 0 when it succeeded. Calls that
   must wait are made by a child while the parent sleeps; the child's verdict is its exit
   code (minus the errno, or the value it saw). Only raw system calls are used. The program
   runs as root, gives the objects their permissions, then drops to uid 65534 for the
   permission cases. */

#define NR_EXIT 4001
#define NR_WRITE 4004
#define NR_GETPID 4020
#define NR_SETUID 4023
#define NR_SETGID 4046
#define NR_GETUID 4024
#define NR_SETREUID 4070
#define NR_IPC 4117
#define NR_NANOSLEEP 4166
#define NR_MPROTECT 4125

#define IPC_PRIVATE 0
#define IPC_CREAT 0x200
#define IPC_EXCL 0x400
#define IPC_NOWAIT 0x800
#define IPC_RMID 0
#define IPC_STAT 2
#define IPC_64 0x100
#define MSG_NOERROR 0x1000
#define MSG_EXCEPT 0x2000
#define SEM_UNDO 0x1000
#define IPC_SET 1
#define IPC_INFO 3
#define GETVAL 12
#define GETALL 13
#define GETNCNT 14
#define GETZCNT 15
#define SETVAL 16
#define SETALL 17
#define SHM_RDONLY 0x1000
#define SHM_RND 0x2000
#define SHM_REMAP 0x4000
#define SHM_LOCK 11
#define SHM_INFO 14
#define GETPID 11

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

#define CALL_TABLE_MAX 480 /* below IPC_FACTS */
#include "call_table.h"

#define IPC_FACTS 520 /* words of the shared page, past the arguments' (at 508): what the kernel's test checks itself */

static long facts[60];

#define record(v) record_as((v), #v)
/* A get: 0 when it gave an identifier. */
#define record_get(v) record_as((v) >= 0 ? 0 : (v), #v)

/* ipc(call, first, second, third, ptr, fifth): the 5th and 6th arguments on the stack. */
static long ipc(long call, long first, long second, long third, long ptr, long fifth)
{
	register long v0 __asm__("$2") = NR_IPC;
	register long a0 __asm__("$4") = call;
	register long a1 __asm__("$5") = first;
	register long a2 __asm__("$6") = second;
	register long a3 __asm__("$7") = third;
	__asm__ volatile("addiu	$29, $29, -32\n\t"
			 "sw	%5, 16($29)\n\t"
			 "sw	%6, 20($29)\n\t"
			 "syscall\n\t"
			 "addiu	$29, $29, 32"
			 : "+r"(v0), "+r"(a3), "+r"(a0), "+r"(a1), "+r"(a2)
			 : "r"(ptr), "r"(fifth)
			 : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15",
			   "$24", "$25", "hi", "lo", "memory");
	return a3 ? -v0 : v0;
}

static long sys(long nr, long a, long b, long c)
{
	return user_syscall_checked(nr, a, b, c, 0);
}

static long msgget(long key, long flag) { return ipc(MSGGET, key, flag, 0, 0, 0); }
static long msgsnd(long id, void *buf, long size, long flag) { return ipc(MSGSND, id, size, flag, (long)buf, 0); }
static long msgrcv(long id, void *buf, long size, long type, long flag)
{
	return ipc(MSGRCV | (1 << 16), id, size, flag, (long)buf, type);
}
static long msgctl(long id, long cmd, void *buf) { return ipc(MSGCTL, id, cmd, 0, (long)buf, 0); }
static long semget(long key, long n, long flag) { return ipc(SEMGET, key, n, flag, 0, 0); }
static long semop(long id, void *sops, long n) { return ipc(SEMOP, id, n, 0, (long)sops, 0); }
static long semctl(long id, long num, long cmd, long arg)
{
	long word = arg;
	return ipc(SEMCTL, id, num, cmd, (long)&word, 0);
}
static long shmget(long key, long size, long flag) { return ipc(SHMGET, key, size, flag, 0, 0); }
static unsigned long shm_addr;
static long shmat(long id, long addr, long flag)
{
	return ipc(SHMAT, id, flag, (long)&shm_addr, addr, 0);
}
static long shmdt(long addr) { return ipc(SHMDT, 0, 0, 0, addr, 0); }
static long shmctl(long id, long cmd, void *buf) { return ipc(SHMCTL, id, cmd, 0, (long)buf, 0); }

static void nap(void)
{
	static const long ts[2] = {0, 50000000};
	sys(NR_NANOSLEEP, (long)ts, 0, 0);
}

/* The child's exit code, as the parent's wait saw it. */
static long child_result(long pid)
{
	long status = 0;
	long r = user_syscall_checked(4114, pid, (long)&status, 0, 0);
	if (r != pid)
		return -1000;
	if (status & 0x7f)
		return 1000 + (status & 0x7f); /* killed by a signal */
	return (signed char)((status >> 8) & 0xff);
}

struct message {
	long type;
	char text[8200]; /* room for the largest message: the host reads it before it checks the size */
};

struct sembuf_ {
	unsigned short num;
	short op;
	short flg;
};

static struct message m;

static long send(long q, long type, long size)
{
	m.type = type;
	for (int i = 0; i < size && i < 64; i++)
		m.text[i] = (char)('a' + type);
	return msgsnd(q, &m, size, IPC_NOWAIT);
}

/* A received message: its type, or the error. */
static long receive_type(long q, long size, long type, long flag)
{
	m.type = 0;
	long r = msgrcv(q, &m, size, type, flag | IPC_NOWAIT);
	return r < 0 ? r : m.type;
}

static void message_queues(void)
{
	long q = msgget(IPC_PRIVATE, 0600);
	record_get(q);
	facts[0] = q;
	/* types 5, 2, 3, 2, oldest first */
	record(send(q, 5, 1));
	record(send(q, 2, 2));
	record(send(q, 3, 3));
	record(send(q, 2, 4));
	record(receive_type(q, 16, -3, 0));          /* the first of the lowest type <= 3: 2 */
	record(msgrcv(q, &m, 16, -3, IPC_NOWAIT));   /* the second type-2 message: 4 bytes */
	record(receive_type(q, 16, 4, MSG_EXCEPT));  /* the oldest not of type 4: 5 */
	record(receive_type(q, 16, 7, 0));           /* none */
	record(receive_type(q, 2, 3, 0));            /* 3 bytes into 2: E2BIG, it stays */
	record(msgrcv(q, &m, 2, 3, MSG_NOERROR | IPC_NOWAIT)); /* cut to 2 */
	record(receive_type(q, 16, 0, 0));           /* empty */
	record(send(q, 1, 0));                       /* an empty message */
	record(msgsnd(q, &m, 8193, IPC_NOWAIT));     /* above the largest */
	record(send(q, 0, 1));                       /* type 0 */
	record(msgrcv(q, &m, 16, 0, IPC_NOWAIT));    /* the empty one */

	/* A waiting receiver with a 10-byte buffer gets E2BIG for a 20-byte message, which then
	   stays queued for the next receiver. */
	long pid = user_fork();
	if (pid == 0)
		user_exit((int)msgrcv(q, &m, 10, 0, 0));
	nap();
	record(send(q, 9, 20));
	record(child_result(pid));
	record(msgrcv(q, &m, 64, 0, IPC_NOWAIT));

	/* A waiting receiver gets the message sent to it directly. */
	pid = user_fork();
	if (pid == 0) {
		long r = msgrcv(q, &m, 64, 6, 0);
		user_exit(r < 0 ? (int)r : (int)(m.type * 10 + r));
	}
	nap();
	record(send(q, 4, 3)); /* not for it: queued */
	record(send(q, 6, 3));
	record(child_result(pid));
	record(receive_type(q, 16, 0, 0));

	/* A removal wakes a waiting receiver with EIDRM. */
	pid = user_fork();
	if (pid == 0)
		user_exit((int)msgrcv(q, &m, 64, 0, 0));
	nap();
	record(msgctl(q, IPC_RMID, 0));
	record(child_result(pid));
	record(send(q, 1, 1)); /* the removed queue */

	/* The next queue takes the slot again with a new sequence. */
	long q2 = msgget(IPC_PRIVATE, 0600);
	record_get(q2);
	facts[1] = q2;
	facts[2] = send(q, 1, 1); /* the old identifier: stale */
	record(msgctl(q2, IPC_RMID, 0));

	/* Keys: creation, exclusivity, lookup. */
	long key = 0x51500000 + sys(NR_GETPID, 0, 0, 0);
	record(msgget(key, 0600));                    /* no such key */
	long k = msgget(key, IPC_CREAT | 0600);
	record_get(k);
	record(msgget(key, IPC_CREAT | IPC_EXCL | 0600));
	record(msgget(key, 0) == k);                  /* no bits asked: found */
	long k0 = msgget(IPC_PRIVATE, IPC_CREAT | IPC_EXCL | 0600);
	record_as(k0 >= 0, "msgget(IPC_PRIVATE, IPC_CREAT | IPC_EXCL | 0600) >= 0"); /* key 0 always creates */
	record(msgctl(k, IPC_RMID, 0));
	record(msgctl(k0, IPC_RMID, 0));
}

static void semaphores(void)
{
	struct sembuf_ ops[40];
	long s = semget(IPC_PRIVATE, 5, 0600);
	record_get(s);
	for (int i = 0; i < 40; i++) {
		ops[i].num = 0;
		ops[i].op = 1;
		ops[i].flg = 0;
	}
	record(semop(s, ops, 0));
	ops[0].num = 7;
	record(semop(s, ops, 1)); /* no semaphore 7 */
	ops[0].num = 0;
	record(semctl(s, 0, SETVAL, 32767));
	record(semop(s, ops, 1)); /* above 32767 */
	record(semctl(s, 0, GETVAL, 0));
	record(semctl(s, 0, SETVAL, 40000));
	record(semctl(s, 0, SETVAL, -1));
	record(semctl(s, 5, GETVAL, 0));

	/* {decrease 0 by 1, wait for 1 to be 0} on {1, 5}: nothing is applied */
	record(semctl(s, 0, SETVAL, 1));
	record(semctl(s, 1, SETVAL, 5));
	ops[0] = (struct sembuf_){0, -1, 0};
	ops[1] = (struct sembuf_){1, 0, IPC_NOWAIT};
	record(semop(s, ops, 2));
	record(semctl(s, 0, GETVAL, 0));
	ops[0] = (struct sembuf_){1, 0, IPC_NOWAIT};
	record(semop(s, ops, 1)); /* wait for zero, nonzero */

	/* A SEM_UNDO decrease from 0 waits; an increment lets it go; its exit gives it back. */
	record(semctl(s, 2, SETVAL, 0));
	long pid = user_fork();
	if (pid == 0) {
		struct sembuf_ op = {2, -1, SEM_UNDO};
		user_exit((int)semop(s, &op, 1));
	}
	nap();
	record(semctl(s, 2, GETNCNT, 0));
	ops[0] = (struct sembuf_){2, 1, 0};
	record(semop(s, ops, 1));
	record(child_result(pid));
	record(semctl(s, 2, GETVAL, 0)); /* 1 - 1 + 1 */

	/* An increment with SEM_UNDO is taken back at exit. */
	pid = user_fork();
	if (pid == 0) {
		struct sembuf_ op = {3, 3, SEM_UNDO};
		user_exit((int)semop(s, &op, 1));
	}
	record(child_result(pid));
	record(semctl(s, 3, GETVAL, 0));

	/* The undo at exit never takes a value above 32767. */
	record(semctl(s, 4, SETVAL, 1));
	record(semctl(s, 0, SETVAL, 0));
	pid = user_fork();
	if (pid == 0) {
		struct sembuf_ op = {4, -1, SEM_UNDO};
		long r = semop(s, &op, 1);
		struct sembuf_ hold = {0, -1, 0}; /* until the parent lets it go */
		semop(s, &hold, 1);
		user_exit((int)r);
	}
	nap();
	ops[0] = (struct sembuf_){4, 32767, 0};
	record(semop(s, ops, 1));
	ops[0] = (struct sembuf_){0, 1, 0};
	record(semop(s, ops, 1));
	record(child_result(pid));
	record(semctl(s, 4, GETVAL, 0));
	facts[9] = semctl(s, 1, GETPID, 0) - pid; /* exit sets every semaphore's pid */

	/* An adjustment beyond 32767 fails and changes nothing. */
	record(semctl(s, 3, SETVAL, 32767));
	ops[0] = (struct sembuf_){3, -32767, SEM_UNDO};
	record(semop(s, ops, 1)); /* adjustment 32767 */
	ops[0] = (struct sembuf_){3, 1, 0};
	record(semop(s, ops, 1));
	ops[0] = (struct sembuf_){3, -1, SEM_UNDO};
	record(semop(s, ops, 1)); /* adjustment 32768 */
	record(semctl(s, 3, GETVAL, 0));

	/* A removal wakes a sleeper with EIDRM. */
	pid = user_fork();
	if (pid == 0) {
		struct sembuf_ op = {0, -1, 0};
		user_exit((int)semop(s, &op, 1));
	}
	nap();
	record(semctl(s, 0, IPC_RMID, 0));
	record(child_result(pid));
	record(semctl(s, 0, GETVAL, 0));

	/* A vector longer than the per-call limit (32 here). */
	long s2 = semget(IPC_PRIVATE, 1, 0600);
	for (int i = 0; i < 40; i++)
		ops[i] = (struct sembuf_){0, 1, 0};
	facts[3] = semop(s2, ops, 33);
	record(semctl(s2, 0, IPC_RMID, 0));
}

struct shmid64 {
	unsigned perm[9];
	unsigned segsz, atime, dtime, ctime, cpid, lpid, nattch, unused[2];
};
static struct shmid64 st;

static long attach_count(long id)
{
	long r = shmctl(id, IPC_STAT | IPC_64, &st);
	return r < 0 ? r : (long)st.nattch;
}

static void shared_memory(void)
{
	unsigned usage[6];
	long tot = shmctl(0, SHM_INFO, usage) >= 0 ? (long)usage[1] : -1;
	long id = shmget(IPC_PRIVATE, 1, 0600);
	record_get(id);
	facts[10] = shmctl(0, SHM_INFO, usage) >= 0 ? (long)usage[1] - tot : -1; /* one page */
	record(shmctl(id, IPC_STAT | IPC_64, &st));
	record(st.segsz);
	record(shmat(id, 0x20001000, 0));            /* not aligned to SHMLBA */
	/* At a fixed address (the host's emulator cannot attach there: not compared). */
	facts[6] = shmat(id, 0x20001000, SHM_RND);
	facts[7] = (long)shm_addr;
	if (!facts[6])
		shmdt((long)shm_addr);
	/* Over an attachment: refused, unless replacing it (which detaches the old one). */
	facts[40] = shmat(id, 0x20000000, 0);
	facts[41] = attach_count(id);
	facts[42] = shmat(id, 0x20000000, 0);
	facts[43] = shmat(id, 0x20000000, SHM_REMAP);
	facts[44] = (long)shm_addr;
	facts[45] = attach_count(id);
	facts[46] = shmdt(0x20000000);
	facts[47] = attach_count(id);
	record(shmat(id, 0, 0));
	unsigned long base = shm_addr;
	record(base % 4096);
	record(attach_count(id));
	volatile unsigned *p = (volatile unsigned *)base;
	p[0] = 0x5eed;
	long r = shmat(id, 0, SHM_REMAP);
	record_as(r, "shmat(id, 0, SHM_REMAP)");
	if (!r)
		shmdt((long)shm_addr);
	record(shmdt((long)base + 4));               /* not a segment start: nothing unmapped */
	record(p[0] == 0x5eed);

	/* A fork raises the attach count, the child's exit lowers it. */
	long pid = user_fork();
	if (pid == 0) {
		p[0] = 0xc0de;
		user_exit((int)attach_count(id));
	}
	record(child_result(pid));
	record(attach_count(id));
	record(p[0]);

	/* Attached read-only, a write faults. */
	record(shmat(id, 0, SHM_RDONLY));
	volatile unsigned *ro = (volatile unsigned *)shm_addr;
	pid = user_fork();
	if (pid == 0) {
		ro[0] = 1;
		user_exit(0);
	}
	record(child_result(pid));
	record(ro[0]);
	record(shmdt((long)ro));

	/* IPC_RMID with an attachment: the segment stays until the detach, its key is gone. */
	long key = 0x53480000 + sys(NR_GETPID, 0, 0, 0);
	long k = shmget(key, 4096, IPC_CREAT | 0600);
	record_get(k);
	record(shmat(k, 0, 0));
	unsigned long kaddr = shm_addr;
	record(shmctl(k, IPC_RMID, 0));
	record(attach_count(k));
	record((st.perm[5] & 0x200) != 0);           /* destroy at the last detach */
	long k2 = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
	record_get(k2);                              /* the key names a new segment */
	record(k2 != k);
	record(shmat(k, 0, 0));                      /* still attachable by its identifier */
	unsigned long again = shm_addr;
	record(attach_count(k));
	record(shmdt((long)kaddr));
	record(attach_count(k));                     /* one left */
	record(shmdt((long)again));
	record(attach_count(k));                     /* gone */
	record(shmctl(k2, IPC_RMID, 0));
	record(shmdt((long)kaddr));                  /* nothing attached there */

	record(shmdt((long)base));
	record(shmctl(id, IPC_RMID, 0));
	record(shmat(id, 0, 0));
	facts[4] = shmget(IPC_PRIVATE, 0x2000001, 0600); /* above the largest segment */
	facts[5] = shmget(IPC_PRIVATE, 0, 0600);
}

struct msqid64 {
	unsigned perm[9];
	unsigned stime, rtime, ctime, cbytes, qnum, qbytes, lspid, lrpid, unused[2];
};
struct semid64 {
	unsigned perm[9];
	unsigned otime, ctime, nsems, unused[2];
};

/* The control commands' records and checks, the waits counted by GETNCNT and GETZCNT, SETALL,
   and the byte limit of a queue set by IPC_SET. */
static void controls(void)
{
	long me = sys(NR_GETPID, 0, 0, 0);
	long s = semget(IPC_PRIVATE, 3, 0640);
	record_get(s);
	struct semid64 ss;
	record(semctl(s, 0, IPC_STAT | IPC_64, (long)&ss));
	record(ss.nsems);
	record(ss.perm[5] & 0777);
	record(ss.perm[1] == 0 && ss.perm[3] == 0);  /* owner and creator: root */
	unsigned short vals[3] = {1, 2, 3};
	record(semctl(s, 0, SETALL, (long)vals));
	vals[0] = vals[1] = vals[2] = 0;
	record(semctl(s, 0, GETALL, (long)vals));
	record(vals[0] * 100 + vals[1] * 10 + vals[2]);
	unsigned short big[3] = {5, 32768, 5};
	record(semctl(s, 0, SETALL, (long)big));      /* above 32767: nothing set */
	record(semctl(s, 0, GETVAL, 0));
	record(semctl(s, 0, 99, 0));                  /* no such command */
	record(semctl(s, 3, GETNCNT, 0));             /* no semaphore 3 */
	record(semctl(s, -1, GETZCNT, 0));

	/* A wait for zero and a decrease, each counted on its own semaphore. */
	long zpid = user_fork();
	if (zpid == 0) {
		struct sembuf_ op = {0, 0, 0};
		user_exit((int)semop(s, &op, 1));
	}
	long npid = user_fork();
	if (npid == 0) {
		struct sembuf_ op = {2, -5, 0};
		user_exit((int)semop(s, &op, 1));
	}
	nap();
	record(semctl(s, 0, GETZCNT, 0));
	record(semctl(s, 0, GETNCNT, 0));
	record(semctl(s, 2, GETNCNT, 0));
	record(semctl(s, 2, GETZCNT, 0));
	record(semctl(s, 0, SETVAL, 0));              /* lets the wait for zero go */
	record(child_result(zpid));
	record(semctl(s, 0, GETZCNT, 0));
	record(semctl(s, 2, SETVAL, 5));              /* lets the decrease go */
	record(child_result(npid));
	record(semctl(s, 2, GETVAL, 0));

	/* SETVAL clears the adjustment of a process that is still alive: its exit undoes nothing. */
	record(semctl(s, 1, SETVAL, 0));
	long upid = user_fork();
	if (upid == 0) {
		struct sembuf_ op = {0, 1, SEM_UNDO};
		long r = semop(s, &op, 1);
		struct sembuf_ hold = {1, -1, 0};
		semop(s, &hold, 1);
		user_exit((int)r);
	}
	nap();
	record(semctl(s, 0, GETVAL, 0));
	record(semctl(s, 0, SETVAL, 5));
	record(semctl(s, 1, SETVAL, 1));
	record(child_result(upid));
	record(semctl(s, 0, GETVAL, 0));              /* 5, not 4 */
	record(semctl(s, 0, IPC_RMID, 0));

	/* A found key: its array or segment must be at least as large as asked. */
	long key = 0x53450000 + me;
	long k = semget(key, 3, IPC_CREAT | 0600);
	record_get(k);
	record(semget(key, 4, 0));
	record(semget(key, 2, 0) == k);
	record(semget(key, 0, 0) == k);
	record(semget(key, -1, 0));
	record(semctl(k, 0, IPC_RMID, 0));
	key = 0x53490000 + me;
	k = shmget(key, 4096, IPC_CREAT | 0600);
	record_get(k);
	record(shmget(key, 4097, 0));
	record(shmget(key, 100, 0) == k);
	record(shmget(key, 0, 0) == k);
	record(shmctl(k, 5, 0));                      /* no such command */
	struct shmid64 sh;
	record(shmctl(k, IPC_STAT | IPC_64, &sh));
	sh.perm[5] = 0604;
	record(shmctl(k, IPC_SET | IPC_64, &sh));
	record(shmctl(k, IPC_STAT | IPC_64, &st));
	record(st.perm[5]);
	record(st.segsz);
	record(st.cpid == (unsigned)me);
	record(shmctl(k, IPC_RMID, 0));

	/* A byte limit of 2 set by IPC_SET also allows two messages at most. (The host's emulator
	   translates this record with a layout of its own: the labelled rows are this system's.) */
	long q = msgget(IPC_PRIVATE, 0600);
	record_get(q);
	struct msqid64 ms;
	record(msgctl(q, IPC_STAT | IPC_64, &ms));
	record_as(ms.qbytes == 16384, "msqid64 qbytes at 56: msgmnb");
	ms.qbytes = 2;
	ms.perm[5] = 0640;
	record(msgctl(q, IPC_SET | IPC_64, &ms));
	record(send(q, 1, 0));
	record(send(q, 1, 0));
	record_as(send(q, 1, 0), "a third message under a byte limit of 2");
	record(receive_type(q, 16, 0, 0));
	record(send(q, 2, 2));                        /* 2 bytes, the second message */
	record(receive_type(q, 16, 0, 0));            /* the empty one */
	record_as(send(q, 2, 1), "2 + 1 bytes under a byte limit of 2");
	record(msgctl(q, IPC_STAT | IPC_64, &ms));
	record_as(ms.qnum * 100 + ms.cbytes * 10 + ms.qbytes, "msqid64 qnum, cbytes, qbytes");
	record(ms.perm[5]);
	record_as(ms.lspid == (unsigned)me && ms.lrpid == (unsigned)me, "msqid64 lspid, lrpid");
	record(msgctl(q, 5, &ms));                    /* no such command */
	record(msgsnd(q, &m, -1, IPC_NOWAIT));
	record(msgrcv(q, &m, -1, 0, IPC_NOWAIT));
	record(msgsnd(-1, &m, 1, IPC_NOWAIT));
	record(msgctl(q, IPC_RMID, 0));
}

/* As uid and gid 65534: what the objects' modes grant. */
static void permissions(void)
{
	long other = msgget(IPC_PRIVATE, 0666); /* root's */
	long pid = user_fork();
	if (pid == 0) {
		sys(NR_SETUID, 65534, 0, 0);
		long r = send(other, 1, 1);           /* the others' bits allow it */
		user_exit(r ? (int)r : (int)msgctl(other, IPC_RMID, 0)); /* not the owner */
	}
	record(child_result(pid));
	record(msgctl(other, IPC_RMID, 0));

	/* Root's objects of mode 0600, seen with the effective uid 65534 (the real one stays 0, so
	   root comes back to remove them). */
	long key = 0x50450000 + sys(NR_GETPID, 0, 0, 0);
	long kq = msgget(key, IPC_CREAT | 0600);
	long rs = semget(IPC_PRIVATE, 1, 0600);
	long rm = shmget(IPC_PRIVATE, 4096, 0600);
	long ks = semget(key, 2, IPC_CREAT | 0600);
	long km = shmget(key, 4096, IPC_CREAT | 0600);
	long kr = shmget(IPC_PRIVATE, 4096, 0644);
	record(kq >= 0 && rs >= 0 && rm >= 0 && ks >= 0 && km >= 0);
	record(sys(NR_SETREUID, -1, 65534, 0));
	record(msgget(key, 0600));                    /* read and write asked, none granted */
	record(msgget(key, 0) == kq);                 /* nothing asked */
	record(msgget(key, IPC_CREAT | IPC_EXCL));    /* exists: before any permission */
	/* A found key: the size checks come before the permission test, EEXIST before both. */
	record(semget(key, 3, 0600));
	record(semget(key, 2, 0600));
	record(semget(key, 3, IPC_CREAT | IPC_EXCL | 0600));
	record(semget(key, 251, 0));                  /* above the array limit: before the key */
	record(shmget(key, 4097, 0600));
	record(shmget(key, 4096, 0600));
	record(shmget(key, 4097, IPC_CREAT | IPC_EXCL | 0600));
	record(shmget(key + 1, 4096, 0600));          /* no such key */
	record(shmget(key + 1, 0, IPC_CREAT | 0600)); /* creating one of size 0 */
	struct msqid64 ms;
	record(msgctl(kq, IPC_STAT | IPC_64, &ms));
	record(msgctl(kq, IPC_RMID, 0));
	record(send(kq, 1, 1));
	struct semid64 ss;
	record(semctl(rs, 0, IPC_STAT | IPC_64, (long)&ss));
	record(semctl(rs, 0, GETVAL, 0));
	record(semctl(rs, 0, SETVAL, 1));
	record(semctl(rs, 0, IPC_RMID, 0));
	record(shmctl(rm, IPC_STAT | IPC_64, &st));
	record(shmat(rm, 0, SHM_RDONLY));
	record(shmctl(rm, IPC_RMID, 0));
	/* Root's segment of mode 0644 attached read-only: it cannot be made writable. */
	record(shmat(kr, 0, SHM_RDONLY));
	unsigned long ro_at = shm_addr;
	record_as(sys(NR_MPROTECT, (long)ro_at, 4096, 3), "mprotect of a read-only attachment to write");
	record(shmdt((long)ro_at));
	record(sys(NR_SETREUID, -1, 0, 0));
	record(shmctl(kr, IPC_RMID, 0));
	record(semctl(ks, 0, IPC_RMID, 0));
	record(shmctl(km, IPC_RMID, 0));
	record(msgctl(kq, IPC_RMID, 0));
	record(semctl(rs, 0, IPC_RMID, 0));
	record(shmctl(rm, IPC_RMID, 0));

	record(sys(NR_SETGID, 65534, 0, 0));
	record(sys(NR_SETUID, 65534, 0, 0));
	long q = msgget(IPC_PRIVATE, 0066); /* the owner triplet alone counts for the owner */
	record_get(q);
	record(send(q, 1, 1));
	record(receive_type(q, 16, 0, 0));
	record(msgctl(q, IPC_RMID, 0));       /* the owner may remove it */
	/* The creator keeps the owner's triplet and rights when IPC_SET names another owner. */
	long cs = semget(IPC_PRIVATE, 1, 0600);
	record_get(cs);
	struct semid64 cst;
	record(semctl(cs, 0, IPC_STAT | IPC_64, (long)&cst));
	cst.perm[1] = 65533;
	record(semctl(cs, 0, IPC_SET | IPC_64, (long)&cst));
	record(semctl(cs, 0, SETVAL, 2));
	record(semctl(cs, 0, GETVAL, 0));
	record(semctl(cs, 0, IPC_SET | IPC_64, (long)&cst));
	record(semctl(cs, 0, IPC_RMID, 0));
	long s = semget(IPC_PRIVATE, 1, 0400);
	record_get(s);
	struct sembuf_ op = {0, 1, 0};
	record(semop(s, &op, 1));             /* write asked, read granted */
	record(semctl(s, 0, GETVAL, 0));
	record(semctl(s, 0, IPC_RMID, 0));
	long id = shmget(IPC_PRIVATE, 4096, 0400);
	record_get(id);
	record(shmat(id, 0, 0));
	record(shmat(id, 0, SHM_RDONLY));
	record(shmdt(shm_addr));
	facts[8] = shmctl(id, SHM_LOCK, 0); /* without the lock capability */
	record(shmctl(id, IPC_RMID, 0));
}

/* The limits records, this system's own figures (kernel only): facts 11..39. */
static void limits(void)
{
	unsigned info[10];
	facts[11] = semget(IPC_PRIVATE, 251, 0600);   /* above the array limit */
	facts[12] = msgctl(0, IPC_INFO, info);
	for (int i = 0; i < 8; i++)
		facts[13 + i] = (long)info[i];         /* msgpool .. msgtql, then msgseg */
	facts[21] = semctl(0, 0, IPC_INFO, (long)info);
	for (int i = 0; i < 10; i++)
		facts[22 + i] = (long)info[i];
	facts[32] = shmctl(0, IPC_INFO | IPC_64, info);
	for (int i = 0; i < 5; i++)
		facts[33 + i] = (long)info[i];
	unsigned old[6] = {0, 0, 0, 0, 0, 0xa5a5a5a5};
	facts[38] = shmctl(0, IPC_INFO, old);
	facts[39] = old[5];                           /* after the 20 bytes: untouched */
}

#define NR_KILL 4037
#define NR_MUNMAP 4091
#define NR_RT_SIGACTION 4194
#define SIGUSR1 16

struct k_sigaction {
	unsigned flags;
	void (*handler)(int);
	unsigned mask[4];
	unsigned restorer;
};

static void on_usr1(int sig)
{
	(void)sig;
}

/* A child that waits in the call `what` with a handler for SIGUSR1 (no restart), which the
   parent sends: the call's result is the child's exit code. */
static long interrupted(int what, long id)
{
	long pid = user_fork();
	if (pid == 0) {
		struct k_sigaction sa = {0, on_usr1, {0, 0, 0, 0}, 0};
		user_syscall_checked(NR_RT_SIGACTION, SIGUSR1, (long)&sa, 0, 16);
		long r;
		if (what == 0) {
			r = msgrcv(id, &m, 64, 0, 0);
		} else if (what == 1) {
			m.type = 1;
			r = msgsnd(id, &m, 1, 0);
		} else {
			struct sembuf_ op = {0, -1, SEM_UNDO};
			r = semop(id, &op, 1);
		}
		user_exit((int)r);
	}
	nap();
	sys(NR_KILL, pid, SIGUSR1, 0);
	return child_result(pid);
}

/* A message of `size` bytes sent and received (cut to `room` bytes with MSG_NOERROR when
   smaller): 1 when every byte received is the one sent, else minus the first bad offset - 1,
   or the call's error. */
static long round_trip(long q, long size, long room)
{
	m.type = 5;
	for (long i = 0; i < size; i++)
		m.text[i] = (char)(i * 7 + i / 4000 + 3);
	long r = msgsnd(q, &m, size, IPC_NOWAIT);
	if (r)
		return r;
	for (long i = 0; i < (long)sizeof m.text; i++)
		m.text[i] = 0;
	r = msgrcv(q, &m, room, 0, MSG_NOERROR | IPC_NOWAIT);
	if (r != (size < room ? size : room))
		return r < 0 ? r : -100000;
	for (long i = 0; i < r; i++)
		if (m.text[i] != (char)(i * 7 + i / 4000 + 3))
			return -i - 1;
	return m.type == 5 && m.text[r] == 0;
}

/* Waits that end in an error, the state they leave, and the undo records fork does not copy. */
static void waits(void)
{
	long q = msgget(IPC_PRIVATE, 0600);
	record_get(q);
	/* Messages across the first block's end (4076 bytes of text) and the next (4092 more). */
	record(round_trip(q, 4075, 8192));
	record(round_trip(q, 4076, 8192));
	record(round_trip(q, 4077, 8192));
	record(round_trip(q, 8168, 8192));
	record(round_trip(q, 8169, 8192));
	record(round_trip(q, 8192, 8192));
	record(round_trip(q, 8192, 4077));
	record(round_trip(q, 5000, 4076));
	record_as(interrupted(0, q), "msgrcv interrupted by a signal");
	/* A queue of 16384 bytes (the default byte limit) holds two 8192-byte messages. */
	m.type = 1;
	record(msgsnd(q, &m, 8192, IPC_NOWAIT));
	record(msgsnd(q, &m, 8192, IPC_NOWAIT));
	record(msgsnd(q, &m, 1, IPC_NOWAIT));
	record_as(interrupted(1, q), "msgsnd interrupted by a signal");
	record(msgsnd(q, &m, 1, IPC_NOWAIT));         /* still full: nothing was added */
	/* A sender that waits for room: a receive lets it in. */
	long pid = user_fork();
	if (pid == 0) {
		m.type = 7;
		user_exit((int)msgsnd(q, &m, 100, 0));
	}
	nap();
	record(msgrcv(q, &m, 8192, 0, IPC_NOWAIT));
	record(child_result(pid));
	record(receive_type(q, 128, 7, 0));
	/* The byte limit bounds the number of messages too: 16384 empty ones, then no more. */
	long empty_q = msgget(IPC_PRIVATE, 0600);
	long sent = 0, last = 0;
	while (sent < 20000 && (last = send(empty_q, 1, 0)) == 0)
		sent++;
	record_as(sent, "empty messages a queue of byte limit 16384 takes");
	record_as(last, "the next empty message");
	record(msgctl(empty_q, IPC_RMID, 0));
	/* A sender waiting for room when the queue is removed. */
	m.type = 1;
	record(msgsnd(q, &m, 8192, IPC_NOWAIT));
	pid = user_fork();
	if (pid == 0) {
		m.type = 1;
		user_exit((int)msgsnd(q, &m, 1, 0));
	}
	nap();
	record(msgctl(q, IPC_RMID, 0));
	record_as(child_result(pid), "a sender waiting when the queue goes");

	long s = semget(IPC_PRIVATE, 3, 0600);
	record_get(s);
	record_as(interrupted(2, s), "semop interrupted by a signal");
	record(semctl(s, 0, GETNCNT, 0));             /* it left the queue */
	record(semctl(s, 0, GETVAL, 0));
	/* A vector refused under IPC_NOWAIT keeps no adjustment of its undone operations. */
	record(semctl(s, 0, SETVAL, 5));
	pid = user_fork();
	if (pid == 0) {
		struct sembuf_ v[2] = {{0, -1, SEM_UNDO}, {1, -1, IPC_NOWAIT}};
		user_exit((int)semop(s, v, 2));
	}
	record(child_result(pid));
	record(semctl(s, 0, GETVAL, 0));              /* 5, not 6 */
	/* A vector with a semaphore out of range applies nothing. */
	struct sembuf_ bad[2] = {{0, 1, 0}, {3, 1, 0}};
	record(semop(s, bad, 2));
	record(semctl(s, 0, GETVAL, 0));
	/* A fork does not copy the undo records: the child's exit changes nothing. */
	struct sembuf_ up = {2, 2, SEM_UNDO};
	record(semop(s, &up, 1));
	pid = user_fork();
	if (pid == 0)
		user_exit((int)semctl(s, 2, GETVAL, 0));
	record(child_result(pid));
	record(semctl(s, 2, GETVAL, 0));
	/* GETPID: the last process that operated. */
	pid = user_fork();
	if (pid == 0) {
		struct sembuf_ op = {1, 1, 0};
		user_exit((int)semop(s, &op, 1));
	}
	long child = pid;
	record(child_result(pid));
	record(semctl(s, 1, GETPID, 0) == child);
	record(semctl(s, 2, GETPID, 0) == sys(NR_GETPID, 0, 0, 0));
	/* An adjustment below -32768 (increases with SEM_UNDO) is refused too. */
	record(semctl(s, 1, SETVAL, 0));
	record_as(semctl(s, 1, GETPID, 0) == child, "GETPID after SETVAL: the last process to operate");
	struct sembuf_ inc = {1, 32767, SEM_UNDO};
	record(semop(s, &inc, 1));                    /* adjustment -32767 */
	inc = (struct sembuf_){1, -32767, 0};
	record(semop(s, &inc, 1));
	inc = (struct sembuf_){1, 1, SEM_UNDO};
	record(semop(s, &inc, 1));                    /* -32768 */
	inc = (struct sembuf_){1, -1, 0};
	record(semop(s, &inc, 1));
	inc = (struct sembuf_){1, 1, SEM_UNDO};
	record(semop(s, &inc, 1));                    /* -32769: out of range */
	record(semctl(s, 1, GETVAL, 0));
	/* SETALL clears the adjustments of a process that is still alive: its exit undoes nothing. */
	unsigned short zeros[3] = {0, 0, 0};
	record(semctl(s, 0, SETALL, (long)zeros));
	pid = user_fork();
	if (pid == 0) {
		struct sembuf_ add[2] = {{0, 2, SEM_UNDO}, {2, 1, SEM_UNDO}};
		long r = semop(s, add, 2);
		struct sembuf_ hold = {1, -1, 0};
		semop(s, &hold, 1);
		user_exit((int)r);
	}
	nap();
	unsigned short vals[3] = {7, 0, 9};
	record(semctl(s, 0, GETALL, (long)vals));
	record(vals[0] * 100 + vals[1] * 10 + vals[2]);
	vals[0] = 4;
	vals[1] = 1;
	vals[2] = 6;
	record(semctl(s, 0, SETALL, (long)vals));     /* lets the child go too */
	record(child_result(pid));
	record(semctl(s, 0, GETALL, (long)vals));
	record(vals[0] * 100 + vals[1] * 10 + vals[2]); /* 4, 0, 6: nothing undone */
	/* IPC_SET takes the nine permission bits only. */
	struct semid64 ss;
	record(semctl(s, 0, IPC_STAT | IPC_64, (long)&ss));
	ss.perm[5] = 07777;
	record(semctl(s, 0, IPC_SET | IPC_64, (long)&ss));
	record(semctl(s, 0, IPC_STAT | IPC_64, (long)&ss));
	record(ss.perm[5]);
	record(semctl(s, 0, IPC_RMID, 0));
}

/* A segment's times and pids, a split attachment, and IPC_SET's mode bits. */
static void segment_details(void)
{
	long me = sys(NR_GETPID, 0, 0, 0);
	/* A get's flag gives the new object the nine permission bits of its low bits only. */
	long s = semget(IPC_PRIVATE, 1, IPC_CREAT | IPC_EXCL | 07777);
	struct semid64 ss;
	record(semctl(s, 0, IPC_STAT | IPC_64, (long)&ss));
	record(ss.perm[5]);
	record(semctl(s, 0, IPC_RMID, 0));
	long d = shmget(IPC_PRIVATE, 4096, IPC_CREAT | IPC_EXCL | 0777);
	record(shmctl(d, IPC_STAT | IPC_64, &st));
	record(st.perm[5]);
	record(shmctl(d, IPC_RMID, 0));
	/* The usage record counts the segment and the pages touched in it. */
	unsigned before[6], after[6];
	record(shmctl(0, SHM_INFO, before) >= 0);
	long id = shmget(IPC_PRIVATE, 3 * 4096, 0600);
	record_get(id);
	record(shmctl(id, IPC_STAT | IPC_64, &st));
	record(st.atime == 0 && st.dtime == 0 && st.lpid == 0 && st.ctime != 0);
	record(st.cpid == (unsigned)me);
	record(shmat(id, 0, 0));
	unsigned long base = shm_addr;
	record(shmctl(id, IPC_STAT | IPC_64, &st));
	record(st.atime != 0 && st.dtime == 0 && st.lpid == (unsigned)me);
	((volatile char *)base)[0] = 1;
	((volatile char *)base)[2 * 4096] = 1;
	record(shmctl(0, SHM_INFO, after) >= 0);
	record_as((long)(after[0] - before[0]), "SHM_INFO segments in use: one more");
	record_as((long)(after[1] - before[1]), "SHM_INFO pages: three more");
	record_as((long)(after[2] - before[2]), "SHM_INFO resident pages: the two touched");
	/* Unmapping the middle page splits the attachment in two regions, both counted. */
	record(sys(NR_MUNMAP, (long)base + 4096, 4096, 0));
	record(attach_count(id));
	record(shmdt((long)base));                    /* both pieces */
	record(attach_count(id));
	record(st.dtime != 0);
	record(shmdt((long)base));
	/* IPC_SET takes the nine permission bits: not the destroy or locked flags. */
	st.perm[5] = 07777;
	record(shmctl(id, IPC_SET | IPC_64, &st));
	record(shmctl(id, IPC_STAT | IPC_64, &st));
	record(st.perm[5]);
	record(shmat(id, 0, 0));
	base = shm_addr;
	record(shmctl(id, IPC_RMID, 0));
	record(shmctl(id, IPC_STAT | IPC_64, &st));
	record(st.perm[0]);                           /* the key: IPC_PRIVATE */
	record(st.perm[5]);                           /* with the destroy flag */
	record(shmdt((long)base));
	record(shmctl(id, IPC_STAT | IPC_64, &st));
}

/* What `what` gives as uid 65534 (group 0 kept; from 4 on, group 65534 too): the child's exit
   code. */
static long as_nobody(int what, long id)
{
	long pid = user_fork();
	if (pid == 0) {
		if (what >= 4) /* in no group of the object's either */
			sys(NR_SETGID, 65534, 0, 0);
		sys(NR_SETUID, 65534, 0, 0);
		struct semid64 ss;
		long r;
		switch (what) {
		case 4:
			r = semctl(id, 0, GETVAL, 0);
			break;
		case 5:
			r = semctl(id, 0, SETVAL, 1);
			break;
		case 0:
			r = send(id, 1, 1);
			break;
		case 1:
			r = semctl(id, 0, GETVAL, 0);
			break;
		case 2:
			r = semctl(id, 0, IPC_STAT | IPC_64, (long)&ss);
			if (!r)
				r = semctl(id, 0, IPC_SET | IPC_64, (long)&ss);
			break;
		default:
			r = semctl(id, 0, IPC_RMID, 0);
			break;
		}
		user_exit((int)r);
	}
	return child_result(pid);
}

/* Several receivers or decreasers waiting at once, operations on one semaphore within a
   vector, and the group's and owner's rights. */
static void orders_and_owners(void)
{
	/* A 20-byte message refused by a receiver with a 10-byte buffer goes to the next one. */
	long q = msgget(IPC_PRIVATE, 0600);
	record_get(q);
	long a = user_fork();
	if (a == 0)
		user_exit((int)msgrcv(q, &m, 10, 0, 0));
	nap();
	long b = user_fork();
	if (b == 0)
		user_exit((int)msgrcv(q, &m, 64, 0, 0));
	nap();
	record(send(q, 3, 20));
	record(child_result(a));
	record(child_result(b));
	record(receive_type(q, 64, 0, 0));            /* nothing queued */
	/* A waiting receiver with MSG_NOERROR takes a longer message cut to its buffer. */
	a = user_fork();
	if (a == 0)
		user_exit((int)msgrcv(q, &m, 10, 0, MSG_NOERROR));
	nap();
	record(send(q, 3, 20));
	record(child_result(a));
	record(receive_type(q, 64, 0, 0));            /* the rest is gone */
	/* Receivers waiting for different types each get theirs. */
	a = user_fork();
	if (a == 0) {
		long r = msgrcv(q, &m, 64, 1, 0);
		user_exit(r < 0 ? (int)r : (int)(m.type * 10 + r));
	}
	nap();
	b = user_fork();
	if (b == 0) {
		long r = msgrcv(q, &m, 64, 2, 0);
		user_exit(r < 0 ? (int)r : (int)(m.type * 10 + r));
	}
	nap();
	record(send(q, 2, 3));
	record(child_result(b));
	record(send(q, 1, 4));
	record(child_result(a));
	/* The lowest type first, the first message of it among equals, MSG_EXCEPT not counting. */
	record(send(q, 3, 1));
	record(send(q, 1, 2));
	record(send(q, 2, 3));
	record(send(q, 1, 4));
	record(msgrcv(q, &m, 64, -5, MSG_EXCEPT | IPC_NOWAIT)); /* the first of type 1: 2 bytes */
	record(receive_type(q, 64, 0, MSG_EXCEPT));   /* type 0 takes any: the oldest, 3 */
	record(receive_type(q, 64, 1, MSG_EXCEPT));   /* the oldest not of type 1: 2 */
	record(receive_type(q, 64, 1, MSG_EXCEPT));
	/* The most negative type asks for any type up to the largest. */
	record(send(q, 9, 1));
	record(send(q, 0x7fffffff, 1));
	record(receive_type(q, 64, -0x7fffffff - 1, 0));
	record(receive_type(q, 64, -0x7fffffff - 1, 0));
	record(msgctl(q, IPC_RMID, 0));

	/* Two decreases waiting: an increment lets the one it satisfies go, the other waits on. */
	long s = semget(IPC_PRIVATE, 1, 0600);
	record_get(s);
	a = user_fork();
	if (a == 0) {
		struct sembuf_ op = {0, -2, 0};
		user_exit((int)semop(s, &op, 1));
	}
	nap();
	b = user_fork();
	if (b == 0) {
		struct sembuf_ op = {0, -1, 0};
		user_exit((int)semop(s, &op, 1));
	}
	nap();
	record(semctl(s, 0, GETNCNT, 0));
	struct sembuf_ op = {0, 1, 0};
	record(semop(s, &op, 1));
	record(child_result(b));
	record(semctl(s, 0, GETNCNT, 0));
	op.op = 2;
	record(semop(s, &op, 1));
	record(child_result(a));
	record(semctl(s, 0, GETVAL, 0));
	/* A vector waiting at its first decrease is counted by every semaphore it decreases. */
	long s2 = semget(IPC_PRIVATE, 2, 0600);
	record_get(s2);
	record(semctl(s2, 1, SETVAL, 5));
	a = user_fork();
	if (a == 0) {
		struct sembuf_ w[2] = {{0, -1, 0}, {1, -1, 0}};
		user_exit((int)semop(s2, w, 2));
	}
	nap();
	record(semctl(s2, 0, GETNCNT, 0));
	record_as(semctl(s2, 1, GETNCNT, 0), "GETNCNT of a later decrease of a waiting vector");
	record(semctl(s2, 0, SETVAL, 1));
	record(child_result(a));
	record(semctl(s2, 1, GETVAL, 0));
	record(semctl(s2, 0, IPC_RMID, 0));
	/* The undo of an exit lets a waiting decrease go. */
	record(semctl(s, 0, SETVAL, 1));
	a = user_fork();
	if (a == 0) {
		struct sembuf_ take = {0, -1, SEM_UNDO};
		long r = semop(s, &take, 1);
		nap();
		nap();
		user_exit((int)r);
	}
	nap();
	b = user_fork();
	if (b == 0) {
		struct sembuf_ wait = {0, -1, 0};
		user_exit((int)semop(s, &wait, 1));
	}
	record(child_result(b));
	record(child_result(a));
	record(semctl(s, 0, GETVAL, 0));
	/* A wait for zero goes when a decrease brings the value to 0. */
	record(semctl(s, 0, SETVAL, 1));
	a = user_fork();
	if (a == 0) {
		struct sembuf_ z = {0, 0, 0};
		user_exit((int)semop(s, &z, 1));
	}
	nap();
	record(semctl(s, 0, GETZCNT, 0));
	op.op = -1;
	record(semop(s, &op, 1));
	record(child_result(a));
	/* Operations on one semaphore apply in the vector's order. */
	struct sembuf_ v[3] = {{0, 2, 0}, {0, -2, 0}, {0, -1, IPC_NOWAIT}};
	record(semop(s, v, 3));
	record(semctl(s, 0, GETVAL, 0));
	v[1].op = -1;
	record(semop(s, v, 2));
	record(semctl(s, 0, GETVAL, 0));
	record(semctl(s, 0, IPC_RMID, 0));

	/* As uid 65534 in group 0: the group triplet alone counts for a member of the group. */
	long gq = msgget(IPC_PRIVATE, 0060);
	long oq = msgget(IPC_PRIVATE, 0006);
	record(gq >= 0 && oq >= 0);
	record(as_nobody(0, gq));
	record(as_nobody(0, oq));
	record(msgctl(gq, IPC_RMID, 0));
	record(msgctl(oq, IPC_RMID, 0));
	/* IPC_SET wakes a waiting receiver, which tests the new mode: read no longer granted. */
	long wq = msgget(IPC_PRIVATE, 0666);
	record_get(wq);
	long w = user_fork();
	if (w == 0) {
		sys(NR_SETUID, 65534, 0, 0);
		user_exit((int)msgrcv(wq, &m, 64, 0, 0));
	}
	nap();
	struct msqid64 wms;
	record(msgctl(wq, IPC_STAT | IPC_64, &wms));
	wms.perm[5] = 0600;
	record(msgctl(wq, IPC_SET | IPC_64, &wms));
	record_as(child_result(w), "a receiver waiting when IPC_SET takes its read right");
	record(msgctl(wq, IPC_RMID, 0));
	/* Neither owner nor creator: IPC_SET and IPC_RMID are refused; made the owner, it may. */
	long rs = semget(IPC_PRIVATE, 1, 0606);
	record_get(rs);
	record(as_nobody(1, rs));
	record(as_nobody(2, rs));
	record(as_nobody(3, rs));
	struct semid64 ss;
	record(semctl(rs, 0, IPC_STAT | IPC_64, (long)&ss));
	ss.perm[1] = 65534;
	ss.perm[5] = 0600;
	record(semctl(rs, 0, IPC_SET | IPC_64, (long)&ss));
	record(semctl(rs, 0, IPC_STAT | IPC_64, (long)&ss));
	record(ss.perm[1] == 65534 && ss.perm[3] == 0); /* the owner changed, not the creator */
	record(as_nobody(1, rs));                     /* the owner's triplet */
	record(as_nobody(2, rs));
	record(semctl(rs, 0, GETVAL, 0));             /* the creator's too */
	record(as_nobody(3, rs));
	record(semctl(rs, 0, GETVAL, 0));
	/* Outside the object's groups the others' triplet counts. */
	long os = semget(IPC_PRIVATE, 1, 0064);
	record_get(os);
	record(as_nobody(4, os));                     /* read: granted to others */
	record(as_nobody(5, os));                     /* write: not */
	record(as_nobody(1, os));                     /* in group 0: the group's triplet, rw */
	record(semctl(os, 0, IPC_RMID, 0));
}

#define UNMAPPED 0x10 /* a user address where nothing is mapped */
#define NO_SUCH_ID 123456 /* an identifier of a slot nothing uses */

/* Buffers the calls cannot read or write: EFAULT, and what each leaves behind. */
static void bad_buffers(void)
{
	long q = msgget(IPC_PRIVATE, 0600);
	record_get(q);
	record(msgsnd(q, (void *)UNMAPPED, 1, IPC_NOWAIT));
	record(receive_type(q, 16, 0, 0));            /* nothing was queued */
	record(send(q, 3, 5));
	record_as(msgrcv(q, (void *)UNMAPPED, 16, 0, IPC_NOWAIT), "msgrcv into an unmapped buffer");
	record_as(receive_type(q, 16, 0, 0), "the message msgrcv could not store");
	/* The older calling form of a receive: the buffer and the type in a record at ptr. */
	record(send(q, 4, 6));
	record(send(q, 2, 7));
	long kludge[2] = {(long)&m, 2};
	record_as(ipc(MSGRCV, q, 64, IPC_NOWAIT, (long)kludge, 0), "msgrcv, older form, type 2");
	record(m.type);
	record_as(ipc(MSGRCV, q, 64, IPC_NOWAIT, 0, 0), "msgrcv, older form, no record");
	record_as(ipc(MSGRCV, q, 64, IPC_NOWAIT, UNMAPPED, 0), "msgrcv, older form, unmapped record");
	record(receive_type(q, 64, 0, 0));
	record(msgctl(q, IPC_STAT | IPC_64, (void *)UNMAPPED));
	record(msgctl(q, IPC_SET | IPC_64, (void *)UNMAPPED));
	record(msgctl(q, IPC_RMID, 0));
	long s = semget(IPC_PRIVATE, 2, 0600);
	record_get(s);
	record(semop(s, (void *)UNMAPPED, 1));
	struct sembuf_ one = {0, 1, 0};
	record(semop(NO_SUCH_ID, &one, 1));
	record(semctl(s, 0, GETALL, UNMAPPED));
	record(semctl(s, 0, SETALL, UNMAPPED));
	record(semctl(s, 0, IPC_STAT | IPC_64, UNMAPPED));
	record(semctl(s, 0, GETVAL, 0));
	record(semctl(s, 0, IPC_RMID, 0));
	long id = shmget(IPC_PRIVATE, 4096, 0600);
	record_get(id);
	record(shmctl(id, IPC_STAT | IPC_64, (void *)UNMAPPED));
	record(shmctl(id, IPC_SET | IPC_64, (void *)UNMAPPED));
	record(shmctl(id, IPC_RMID, 0));
}

static void run(void)
{
	limits();
	message_queues();
	semaphores();
	shared_memory();
	controls();
	waits();
	segment_details();
	orders_and_owners();
	bad_buffers();
	permissions(); /* last: it ends as uid and gid 65534 */
}

#ifdef IPC_TABLE_STANDALONE
int main(void)
{
	run();
	return call_table_print();
}
#else
/* shared[0]: the number of results, shared[1..]: the results; shared[IPC_FACTS..]: facts. */
USER_ENTRY(volatile long *shared)
{
	run();
	call_table_share(shared, CALL_TABLE_MAX);
	for (int i = 0; i < 60; i++)
		shared[IPC_FACTS + i] = facts[i];
	user_exit(nresults > CALL_TABLE_MAX);
}
#endif
