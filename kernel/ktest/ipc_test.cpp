// In-kernel tests of System V IPC: the table of calls of the user program ipc_table (whose
// results the host compares with its own, tests/boot/ipc_table.py) with what only this system
// fixes, and the old status layouts and pid words, called from a kernel thread.
#include "ktest.h"
#include "user_mode.h"

#include "../ipc/ipc_rules.h"

#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/ipc.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/user.h>

// The program is ktest/user/ipc_table.c.
extern "C" char ktest_user_ipc_table[], ktest_user_ipc_table_end[];

namespace {

constexpr unsigned ipc_facts = 520; // the program's IPC_FACTS
constexpr long ipc_results_max = 480; // its CALL_TABLE_MAX

} // namespace

KTEST(ipc_table_of_calls_and_the_identifiers_given)
{
	user_image img = {ktest_user_ipc_table, ktest_user_ipc_table_end};
	user_process up;
	u32 start = log_end;
	KT_EXPECT(up.start(img));
	if (!up.tsk())
		return;
	KT_EXPECT_EQ(up.wait_exit(), 0);
	// Its processes exit with undo records of arrays removed meanwhile, and cleanly.
	KT_EXPECT(!logged_since(start, "undo list error"));
	volatile u32 *r = up.shared();
	long n = (long)r[0];
	KT_EXPECT(n > 100 && n <= ipc_results_max);
	for (long i = 0; i < n && i < ipc_results_max; i++)
		printk("# ipc_table: %ld %ld\n", i, (long)(s32)r[1 + i]);
	volatile u32 *f = r + ipc_facts;
	// No queue exists when the program starts: its first is in slot 0, and the next one
	// takes slot 0 again with the next sequence number.
	KT_EXPECT_EQ(ipc_slot_of((int)f[0]), 0);
	KT_EXPECT_EQ(f[1], f[0] + 32768);
	KT_EXPECT_EQ((s32)f[2], -EIDRM);    // the old identifier now names a reused slot
	KT_EXPECT_EQ((s32)f[3], -E2BIG);    // 33 operations, 32 allowed
	KT_EXPECT_EQ((s32)f[4], -EINVAL);   // a segment above 32 MiB
	KT_EXPECT_EQ((s32)f[5], -EINVAL);   // of 0 bytes
	KT_EXPECT_EQ((s32)f[6], 0);         // SHM_RND aligns the address down
	KT_EXPECT_EQ(f[7], 0x20000000);
	KT_EXPECT_EQ((s32)f[8], -EPERM);    // SHM_LOCK needs the lock capability
	KT_EXPECT_EQ(f[9], 0);              // the exiting process's pid on every semaphore
	KT_EXPECT_EQ(f[10], 1);             // a 1-byte segment counts one page
	KT_EXPECT_EQ(up.signal().sig, SIGSEGV); // the child's write to the read-only attachment
	KT_EXPECT_EQ(up.signal().code, 2u);    // a protection fault: the page is mapped
	// The limits records, before the program made any object.
	KT_EXPECT_EQ((s32)f[11], -EINVAL); // 251 semaphores, 250 allowed
	const u32 msg_limits[9] = {0, 256, 16384, 8192, 16384, 16, 16, 16384, 16384};
	const u32 sem_limits[11] = {0, 32000, 128, 32000, 32000, 250, 32, 32, 20, 32767, 32767};
	const u32 shm_limits[6] = {0, 0x2000000, 1, 4096, 4096, 0x200000};
	for (int i = 0; i < 9; i++)
		KT_EXPECT_EQ(f[12 + i], msg_limits[i]);
	for (int i = 0; i < 11; i++)
		KT_EXPECT_EQ(f[21 + i], sem_limits[i]);
	for (int i = 0; i < 6; i++)
		KT_EXPECT_EQ(f[32 + i], shm_limits[i]);
	KT_EXPECT_EQ(f[38], 0);
	KT_EXPECT_EQ(f[39], 0xa5a5a5a5); // the old record is 20 bytes
	// An attach over an attachment is refused; with the replace flag it takes its place.
	KT_EXPECT_EQ((s32)f[40], 0);
	KT_EXPECT_EQ(f[41], 1);
	KT_EXPECT_EQ((s32)f[42], -EINVAL);
	KT_EXPECT_EQ((s32)f[43], 0);
	KT_EXPECT_EQ(f[44], 0x20000000);
	KT_EXPECT_EQ(f[45], 1);
	KT_EXPECT_EQ((s32)f[46], 0);
	KT_EXPECT_EQ(f[47], 0);
}

namespace {

// Runs the calls with the kernel's limit, so that kernel buffers serve as user memory.
struct kernel_buffers {
	mm_segment_t old = get_fs();
	kernel_buffers() { set_fs(KERNEL_DS); }
	~kernel_buffers() { set_fs(old); }
};

struct message8000 {
	s32 type;
	char text[8000];
};
message8000 big;

} // namespace

// The old layout's 16-bit fields say 65535 when the count does not fit; the 32-bit ones say
// it all. The permission part shows the sequence in 16 bits and zero after it.
KTEST(ipc_old_msqid_layout_saturates_the_16_bit_counts)
{
	kernel_buffers kb;
	long q = sys_msgget(IPC_PRIVATE, 0600);
	KT_EXPECT(q >= 0);
	msqid64_ds set;
	memset(&set, 0, sizeof(set));
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_STAT | IPC_64, (unsigned long)&set), 0);
	set.msg_qbytes = 80000; // above msgmnb: needs the resource capability, which root has
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_SET | IPC_64, (unsigned long)&set), 0);
	big.type = 1;
	for (int i = 0; i < 9; i++)
		KT_EXPECT_EQ(sys_msgsnd((int)q, (unsigned long)&big, 7778, IPC_NOWAIT), 0);
	old_msqid_ds old;
	memset(&old, 0xa5, sizeof(old));
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_STAT, (unsigned long)&old), 0);
	KT_EXPECT_EQ(old.msg_lcbytes, 70002);
	KT_EXPECT_EQ(old.msg_cbytes, 65535);
	KT_EXPECT_EQ(old.msg_qnum, 9);
	KT_EXPECT_EQ(old.msg_lqbytes, 80000);
	KT_EXPECT_EQ(old.msg_qbytes, 65535);
	KT_EXPECT_EQ(old.msg_first, 0);
	KT_EXPECT_EQ(old.msg_perm.seq, ipc_seq_of((int)q));
	KT_EXPECT_EQ(old.msg_perm.__pad1, 0);
	KT_EXPECT_EQ(old.__pad, 0);
	KT_EXPECT_EQ(old.msg_perm.mode, 0600);
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_RMID, 0), 0);
}

// A vector that blocks is reverted operation by operation; a wait for zero that was never
// applied leaves its semaphore's pid word alone, as the applied decrease's revert restores its.
KTEST(ipc_blocked_semaphore_vector_leaves_values_and_pids)
{
	kernel_buffers kb;
	int pid = current->pid;
	long s = sys_semget(IPC_PRIVATE, 2, 0600);
	KT_EXPECT(s >= 0);
	sembuf up[2] = {{0, 1, 0}, {1, 5, 0}};
	KT_EXPECT_EQ(sys_semop((int)s, (unsigned long)up, 2), 0);
	sembuf v[2] = {{0, -1, 0}, {1, 0, IPC_NOWAIT}};
	KT_EXPECT_EQ(sys_semop((int)s, (unsigned long)v, 2), -EAGAIN);
	KT_EXPECT_EQ(sys_semctl((int)s, 0, GETVAL, 0), 1);
	KT_EXPECT_EQ(sys_semctl((int)s, 1, GETVAL, 5), 5);
	KT_EXPECT_EQ(sys_semctl((int)s, 0, GETPID, 0), pid);
	KT_EXPECT_EQ(sys_semctl((int)s, 1, GETPID, 0), pid);
	// Out of range: a value above 32767 is refused and reverted.
	KT_EXPECT_EQ(sys_semctl((int)s, 0, SETVAL, 32767), 0);
	sembuf inc = {0, 1, 0};
	KT_EXPECT_EQ(sys_semop((int)s, (unsigned long)&inc, 1), -ERANGE);
	KT_EXPECT_EQ(sys_semctl((int)s, 0, GETVAL, 0), 32767);
	KT_EXPECT_EQ(sys_semctl((int)s, 0, IPC_RMID, 0), 0);
	KT_EXPECT_EQ(sys_semctl((int)s, 0, GETVAL, 0), -EINVAL);
}

namespace {
char proc_page[4096];

bool starts_with(const char *s, const char *prefix)
{
	return !strncmp(s, prefix, strlen(prefix));
}
} // namespace

// The /proc/sysvipc/msg text: the header, one line per queue with its identifier rebuilt
// from slot and sequence, and a window that starts at the asked offset.
KTEST(ipc_sysvipc_msg_listing_and_its_window)
{
	kernel_buffers kb;
	long q = sys_msgget(0x1234, IPC_CREAT | 0640);
	KT_EXPECT(q >= 0);
	big.type = 3;
	KT_EXPECT_EQ(sys_msgsnd((int)q, (unsigned long)&big, 10, IPC_NOWAIT), 0);
	const char *header = "       key      msqid perms      cbytes       qnum lspid lrpid   uid"
			     "   gid  cuid  cgid      stime      rtime      ctime\n";
	char *start = nullptr;
	int eof = 0;
	int n = sysvipc_msg_read_proc(proc_page, &start, 0, 3072, &eof, nullptr);
	KT_EXPECT(n > (int)strlen(header));
	KT_EXPECT_EQ(eof, 1);
	KT_EXPECT(start == proc_page);
	proc_page[n < 4095 ? n : 4095] = 0;
	KT_EXPECT(starts_with(start, header));
	char line[160];
	snprintf(line, sizeof(line), "      4660 %10ld   640          10          1 %5d     0     0     0     0     0",
		 q, current->pid);
	KT_EXPECT(starts_with(start + strlen(header), line));
	// From the line's start: the window begins there.
	eof = 0;
	int m = sysvipc_msg_read_proc(proc_page, &start, (long)strlen(header), 3072, &eof, nullptr);
	KT_EXPECT_EQ(m, n - (int)strlen(header));
	KT_EXPECT(starts_with(start, line));
	// A short window: at most the length asked.
	eof = 0;
	KT_EXPECT_EQ(sysvipc_msg_read_proc(proc_page, &start, 5, 10, &eof, nullptr), 10);
	KT_EXPECT(starts_with(start, "  key    "));
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_RMID, 0), 0);
}

namespace {
// Every line of a listing on the serial line as "sysvipc KIND LINE", for the host's check of
// the format (tests/boot/sysvipc_check.py).
void print_listing(const char *kind, int n)
{
	proc_page[n < 4095 ? n : 4095] = 0;
	for (char *line = proc_page; *line;) {
		char *nl = strchr(line, '\n');
		if (!nl)
			break;
		*nl = 0;
		printk("sysvipc %s %s\n", kind, line);
		line = nl + 1;
	}
}
} // namespace

// The /proc/sysvipc/msg, sem and shm texts: the header and one line per object, the segment's
// mode carrying the locked flag; the host reads the values back by the formats.
KTEST(ipc_sysvipc_sem_and_shm_listings)
{
	kernel_buffers kb;
	long s = sys_semget(0x5e3, 3, IPC_CREAT | 0600);
	long m = sys_shmget(0x5e4, 5000, IPC_CREAT | 0644);
	long q = sys_msgget(0x5e5, IPC_CREAT | 0620);
	KT_EXPECT(s >= 0 && m >= 0 && q >= 0);
	KT_EXPECT_EQ(sys_shmctl((int)m, SHM_LOCK, 0), 0);
	big.type = 2;
	KT_EXPECT_EQ(sys_msgsnd((int)q, (unsigned long)&big, 300, IPC_NOWAIT), 0);
	KT_EXPECT_EQ(sys_msgsnd((int)q, (unsigned long)&big, 45, IPC_NOWAIT), 0);
	printk("sysvipc pid %d sem %ld shm %ld msg %ld\n", current->pid, s, m, q);
	char *start = nullptr;
	int eof = 0;
	int n = sysvipc_msg_read_proc(proc_page, &start, 0, 3072, &eof, nullptr);
	KT_EXPECT(n > 0 && eof == 1 && start == proc_page);
	print_listing("msg", n);
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_RMID, 0), 0);
	eof = 0;
	n = sysvipc_sem_read_proc(proc_page, &start, 0, 3072, &eof, nullptr);
	KT_EXPECT(n > 0 && eof == 1 && start == proc_page);
	print_listing("sem", n);
	eof = 0;
	n = sysvipc_shm_read_proc(proc_page, &start, 0, 3072, &eof, nullptr);
	KT_EXPECT(n > 0 && eof == 1 && start == proc_page);
	print_listing("shm", n);
	KT_EXPECT_EQ(sys_shmctl((int)m, SHM_UNLOCK, 0), 0);
	KT_EXPECT_EQ(sys_shmctl((int)m, IPC_RMID, 0), 0);
	KT_EXPECT_EQ(sys_semctl((int)s, 0, IPC_RMID, 0), 0);
	// Gone from both listings.
	eof = 0;
	n = sysvipc_sem_read_proc(proc_page, &start, 0, 3072, &eof, nullptr);
	proc_page[n < 4095 ? n : 4095] = 0;
	KT_EXPECT(!strstr(proc_page, "      1507 "));
	eof = 0;
	n = sysvipc_shm_read_proc(proc_page, &start, 0, 3072, &eof, nullptr);
	proc_page[n < 4095 ? n : 4095] = 0;
	KT_EXPECT(!strstr(proc_page, "      1508 "));
}

// A limit lowered below the array's size: new objects use only the slots below it, an object
// in a higher slot keeps working.
KTEST(ipc_lowered_queue_limit_hides_the_higher_slots)
{
	kernel_buffers kb;
	long a = sys_msgget(IPC_PRIVATE, 0600);
	long b = sys_msgget(IPC_PRIVATE, 0600);
	KT_EXPECT(a >= 0 && b >= 0);
	KT_EXPECT_EQ(ipc_slot_of((int)b), ipc_slot_of((int)a) + 1);
	KT_EXPECT_EQ(sys_msgctl((int)a, IPC_RMID, 0), 0);
	int saved = msg_ctlmni;
	msg_ctlmni = ipc_slot_of((int)a); // the freed slot is now above the limit
	KT_EXPECT_EQ(sys_msgget(IPC_PRIVATE, 0600), -ENOSPC);
	big.type = 1;
	KT_EXPECT_EQ(sys_msgsnd((int)b, (unsigned long)&big, 1, IPC_NOWAIT), 0);
	msg_ctlmni = saved;
	long c = sys_msgget(IPC_PRIVATE, 0600);
	KT_EXPECT_EQ(ipc_slot_of((int)c), ipc_slot_of((int)a));
	KT_EXPECT_EQ(sys_msgctl((int)b, IPC_RMID, 0), 0);
	KT_EXPECT_EQ(sys_msgctl((int)c, IPC_RMID, 0), 0);
}

// An identifier whose slot now holds a newer object names a removed one: every call that
// looks an object up by identifier says EIDRM, not EINVAL, and the new object is untouched.
KTEST(ipc_stale_identifiers_give_eidrm_on_every_call)
{
	kernel_buffers kb;
	long q = sys_msgget(IPC_PRIVATE, 0600);
	KT_EXPECT(q >= 0);
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_RMID, 0), 0);
	long q2 = sys_msgget(IPC_PRIVATE, 0600);
	KT_EXPECT_EQ(ipc_slot_of((int)q2), ipc_slot_of((int)q));
	msqid64_ds ms;
	memset(&ms, 0, sizeof(ms));
	big.type = 1;
	KT_EXPECT_EQ(sys_msgsnd((int)q, (unsigned long)&big, 1, IPC_NOWAIT), -EIDRM);
	KT_EXPECT_EQ(sys_msgrcv((int)q, (unsigned long)&big, 16, 0, IPC_NOWAIT), -EIDRM);
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_STAT | IPC_64, (unsigned long)&ms), -EIDRM);
	KT_EXPECT_EQ(sys_msgctl((int)q2, IPC_STAT | IPC_64, (unsigned long)&ms), 0);
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_SET | IPC_64, (unsigned long)&ms), -EIDRM);
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_RMID, 0), -EIDRM);
	KT_EXPECT_EQ(sys_msgctl((int)q2, IPC_STAT | IPC_64, (unsigned long)&ms), 0);
	KT_EXPECT_EQ(sys_msgctl((int)q2, IPC_RMID, 0), 0);
	KT_EXPECT_EQ(sys_msgctl((int)q2, IPC_STAT | IPC_64, (unsigned long)&ms), -EINVAL);

	long s = sys_semget(IPC_PRIVATE, 2, 0600);
	KT_EXPECT(s >= 0);
	KT_EXPECT_EQ(sys_semctl((int)s, 0, IPC_RMID, 0), 0);
	long s2 = sys_semget(IPC_PRIVATE, 2, 0600);
	KT_EXPECT_EQ(ipc_slot_of((int)s2), ipc_slot_of((int)s));
	semid64_ds ss;
	memset(&ss, 0, sizeof(ss));
	sembuf op = {0, 1, 0};
	KT_EXPECT_EQ(sys_semop((int)s, (unsigned long)&op, 1), -EIDRM);
	KT_EXPECT_EQ(sys_semctl((int)s, 0, GETVAL, 0), -EIDRM);
	KT_EXPECT_EQ(sys_semctl((int)s, 0, SETVAL, 3), -EIDRM);
	KT_EXPECT_EQ(sys_semctl((int)s, 0, IPC_STAT | IPC_64, (unsigned long)&ss), -EIDRM);
	KT_EXPECT_EQ(sys_semctl((int)s, 0, IPC_SET | IPC_64, (unsigned long)&ss), -EIDRM);
	KT_EXPECT_EQ(sys_semctl((int)s, 0, IPC_RMID, 0), -EIDRM);
	KT_EXPECT_EQ(sys_semctl((int)s2, 0, GETVAL, 0), 0);
	KT_EXPECT_EQ(sys_semctl((int)s2, 0, IPC_RMID, 0), 0);

	long m = sys_shmget(IPC_PRIVATE, 4096, 0600);
	KT_EXPECT(m >= 0);
	KT_EXPECT_EQ(sys_shmctl((int)m, IPC_RMID, 0), 0);
	long m2 = sys_shmget(IPC_PRIVATE, 4096, 0600);
	KT_EXPECT_EQ(ipc_slot_of((int)m2), ipc_slot_of((int)m));
	shmid64_ds sh;
	memset(&sh, 0, sizeof(sh));
	unsigned long addr = 0;
	KT_EXPECT_EQ(sys_shmat((int)m, 0, 0, &addr), -EIDRM);
	KT_EXPECT_EQ(sys_shmctl((int)m, IPC_STAT | IPC_64, (unsigned long)&sh), -EIDRM);
	KT_EXPECT_EQ(sys_shmctl((int)m, SHM_LOCK, 0), -EIDRM);
	KT_EXPECT_EQ(sys_shmctl((int)m, IPC_SET | IPC_64, (unsigned long)&sh), -EIDRM);
	KT_EXPECT_EQ(sys_shmctl((int)m, IPC_RMID, 0), -EIDRM);
	KT_EXPECT_EQ(sys_shmctl((int)m2, IPC_STAT | IPC_64, (unsigned long)&sh), 0);
	KT_EXPECT_EQ(sys_shmctl((int)m2, IPC_RMID, 0), 0);
}

// The old status layouts of an array and a segment: each field at its offset, every byte the
// copy does not set zero (the buffers are filled with 0xa5 first).
KTEST(ipc_old_sem_and_shm_layouts)
{
	kernel_buffers kb;
	int pid = current->pid;
	long s = sys_semget(IPC_PRIVATE, 7, 0640);
	KT_EXPECT(s >= 0);
	sembuf op = {3, 2, 0};
	KT_EXPECT_EQ(sys_semop((int)s, (unsigned long)&op, 1), 0);
	u8 raw[80];
	memset(raw, 0xa5, sizeof(raw));
	KT_EXPECT_EQ(sys_semctl((int)s, 0, IPC_STAT, (unsigned long)raw), 0);
	auto word = [&](int at) { u32 v; memcpy(&v, raw + at, 4); return v; };
	auto half = [&](int at) { u16 v; memcpy(&v, raw + at, 2); return v; };
	KT_EXPECT_EQ(word(0), 0u);                 // key
	KT_EXPECT_EQ(word(20), 0640u);             // mode
	KT_EXPECT_EQ(half(24), (u16)ipc_seq_of((int)s));
	KT_EXPECT_EQ(half(26), 0);
	KT_EXPECT(word(28) != 0);                  // last operation time
	KT_EXPECT(word(32) != 0);                  // change time
	for (int at = 36; at <= 48; at += 4)
		KT_EXPECT_EQ(word(at), 0u);        // the pointer fields
	KT_EXPECT_EQ(half(52), 7);
	KT_EXPECT_EQ(half(54), 0);
	KT_EXPECT_EQ(raw[56], 0xa5);               // 56 bytes, no more
	// The new layout of the same array: the count at 44, zero words at 48 and 52.
	memset(raw, 0xa5, sizeof(raw));
	KT_EXPECT_EQ(sys_semctl((int)s, 0, IPC_STAT | IPC_64, (unsigned long)raw), 0);
	KT_EXPECT_EQ(word(24), ipc_seq_of((int)s)); // sequence, then 16 zero bits
	KT_EXPECT_EQ(word(28), 0u);
	KT_EXPECT_EQ(word(32), 0u);
	KT_EXPECT_EQ(word(44), 7u);
	KT_EXPECT_EQ(word(48), 0u);
	KT_EXPECT_EQ(word(52), 0u);
	KT_EXPECT_EQ(raw[56], 0xa5);
	KT_EXPECT_EQ(sys_semctl((int)s, 3, GETPID, 0), pid);
	KT_EXPECT_EQ(sys_semctl((int)s, 0, IPC_RMID, 0), 0);

	long m = sys_shmget(IPC_PRIVATE, 5000, 0604);
	KT_EXPECT(m >= 0);
	memset(raw, 0xa5, sizeof(raw));
	KT_EXPECT_EQ(sys_shmctl((int)m, IPC_STAT, (unsigned long)raw), 0);
	KT_EXPECT_EQ(word(20), 0604u);
	KT_EXPECT_EQ(half(24), (u16)ipc_seq_of((int)m));
	KT_EXPECT_EQ(half(26), 0);
	KT_EXPECT_EQ(word(28), 5000u);             // size
	KT_EXPECT_EQ(word(32), 0u);                // never attached
	KT_EXPECT_EQ(word(36), 0u);
	KT_EXPECT(word(40) != 0);                  // change time
	KT_EXPECT_EQ(word(44), (u32)pid);          // creator
	KT_EXPECT_EQ(word(48), 0u);                // last pid
	KT_EXPECT_EQ(half(52), 0);                 // attach count
	KT_EXPECT_EQ(half(54), 0);
	KT_EXPECT_EQ(word(56), 0u);
	KT_EXPECT_EQ(word(60), 0u);
	KT_EXPECT_EQ(raw[64], 0xa5);               // 64 bytes
	memset(raw, 0xa5, sizeof(raw));
	KT_EXPECT_EQ(sys_shmctl((int)m, IPC_STAT | IPC_64, (unsigned long)raw), 0);
	KT_EXPECT_EQ(word(36), 5000u);
	KT_EXPECT_EQ(word(52), (u32)pid);
	KT_EXPECT_EQ(word(60), 0u);
	KT_EXPECT_EQ(word(64), 0u);
	KT_EXPECT_EQ(word(68), 0u);
	KT_EXPECT_EQ(raw[72], 0xa5);               // 72 bytes
	// IPC_SET from the old layout: uid at 4, gid at 8, the mode's nine bits at 20.
	memset(raw, 0, sizeof(raw));
	KT_EXPECT_EQ(sys_shmctl((int)m, IPC_STAT, (unsigned long)raw), 0);
	u32 mode = 07640 | SHM_DEST;
	memcpy(raw + 20, &mode, 4);
	u32 gid = 5;
	memcpy(raw + 8, &gid, 4);
	KT_EXPECT_EQ(sys_shmctl((int)m, IPC_SET, (unsigned long)raw), 0);
	shmid64_ds sh;
	KT_EXPECT_EQ(sys_shmctl((int)m, IPC_STAT | IPC_64, (unsigned long)&sh), 0);
	KT_EXPECT_EQ(sh.shm_perm.mode, 0640u);
	KT_EXPECT_EQ(sh.shm_perm.gid, 5u);
	KT_EXPECT_EQ(sh.shm_perm.cgid, 0u);
	KT_EXPECT_EQ(sys_shmctl((int)m, IPC_RMID, 0), 0);
}

// The stat-by-slot commands take a slot index and give the full identifier; the info commands
// give the highest occupied slot and the usage figures.
KTEST(ipc_stat_by_slot_and_the_usage_records)
{
	kernel_buffers kb;
	long q = sys_msgget(IPC_PRIVATE, 0600);
	long s = sys_semget(IPC_PRIVATE, 4, 0600);
	long m = sys_shmget(IPC_PRIVATE, 3 * 4096 + 1, 0600);
	KT_EXPECT(q >= 0 && s >= 0 && m >= 0);
	msqid64_ds ms;
	KT_EXPECT_EQ(sys_msgctl(ipc_slot_of((int)q), MSG_STAT | IPC_64, (unsigned long)&ms), q);
	KT_EXPECT_EQ(sys_msgctl(msg_ctlmni, MSG_STAT | IPC_64, (unsigned long)&ms), -EINVAL);
	KT_EXPECT_EQ(sys_msgctl(ipc_slot_of((int)q), MSG_STAT | IPC_64, 0), -EFAULT);
	semid64_ds ss;
	KT_EXPECT_EQ(sys_semctl(ipc_slot_of((int)s), 0, SEM_STAT | IPC_64, (unsigned long)&ss), s);
	KT_EXPECT_EQ(ss.sem_nsems, 4u);
	KT_EXPECT_EQ(sys_semctl(sem_ctls[3], 0, SEM_STAT | IPC_64, (unsigned long)&ss), -EINVAL);
	shmid64_ds sh;
	KT_EXPECT_EQ(sys_shmctl(ipc_slot_of((int)m), SHM_STAT | IPC_64, (unsigned long)&sh), m);
	KT_EXPECT_EQ(sh.shm_segsz, 3u * 4096 + 1);

	// The usage records: one more queue, array and segment each than before the test made
	// them, and their contents.
	big.type = 4;
	KT_EXPECT_EQ(sys_msgsnd((int)q, (unsigned long)&big, 300, IPC_NOWAIT), 0);
	KT_EXPECT_EQ(sys_msgsnd((int)q, (unsigned long)&big, 5, IPC_NOWAIT), 0);
	msginfo mi;
	long top = sys_msgctl(0, MSG_INFO, (unsigned long)&mi);
	KT_EXPECT(top >= ipc_slot_of((int)q));
	KT_EXPECT(mi.msgpool >= 1);
	KT_EXPECT(mi.msgmap >= 2);
	KT_EXPECT(mi.msgtql >= 305);
	msginfo mi0 = mi;
	KT_EXPECT_EQ(sys_msgrcv((int)q, (unsigned long)&big, 8000, 0, IPC_NOWAIT), 300);
	KT_EXPECT_EQ(sys_msgctl(0, MSG_INFO, (unsigned long)&mi), top);
	KT_EXPECT_EQ(mi.msgmap, mi0.msgmap - 1);
	KT_EXPECT_EQ(mi.msgtql, mi0.msgtql - 300);
	KT_EXPECT_EQ(mi.msgmax, msg_ctlmax);
	KT_EXPECT_EQ(mi.msgseg, 16384);
	seminfo si;
	int sems = used_sems;
	KT_EXPECT(sys_semctl(0, 0, SEM_INFO, (unsigned long)&si) >= ipc_slot_of((int)s));
	KT_EXPECT_EQ(si.semaem, sems);
	KT_EXPECT(si.semusz >= 1);
	KT_EXPECT_EQ(si.semmsl, 250);
	KT_EXPECT_EQ(si.semvmx, 32767);
	KT_EXPECT_EQ(sys_semctl((int)s, 0, IPC_RMID, 0), 0);
	KT_EXPECT_EQ(sys_semctl(0, 0, SEM_INFO, (unsigned long)&si) >= 0, true);
	KT_EXPECT_EQ(si.semaem, sems - 4);
	shm_info su;
	unsigned long tot = shm_tot;
	KT_EXPECT(sys_shmctl(0, SHM_INFO, (unsigned long)&su) >= ipc_slot_of((int)m));
	KT_EXPECT_EQ(su.shm_tot, tot);
	KT_EXPECT(su.used_ids >= 1);
	KT_EXPECT_EQ(su.swap_attempts, 0u);
	KT_EXPECT_EQ(su.swap_successes, 0u);
	KT_EXPECT_EQ(sys_shmctl((int)m, IPC_RMID, 0), 0);
	KT_EXPECT_EQ(sys_shmctl(0, SHM_INFO, (unsigned long)&su) >= 0, true);
	KT_EXPECT_EQ(su.shm_tot, tot - 4);
	// Removing a queue takes its queued message out of the counts.
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_RMID, 0), 0);
	KT_EXPECT(sys_msgctl(0, MSG_INFO, (unsigned long)&mi) >= 0);
	KT_EXPECT_EQ(mi.msgpool, mi0.msgpool - 1);
	KT_EXPECT_EQ(mi.msgmap, mi0.msgmap - 2);
	KT_EXPECT_EQ(mi.msgtql, mi0.msgtql - 305);
}

// The 16-bit sequence wraps from 65535 to 0: the identifier of a slot's object stays positive
// and names the object of that sequence only.
KTEST(ipc_sequence_wraps_after_65535)
{
	kernel_buffers kb;
	long q = sys_msgget(IPC_PRIVATE, 0600);
	KT_EXPECT(q >= 0);
	if (q < 0)
		return;
	int slot = ipc_slot_of((int)q);
	u32 seq = ipc_seq_of((int)q);
	long last = q;
	for (u32 i = seq; i < ipc_seq_limit && last >= 0; i++) {
		KT_EXPECT_EQ(sys_msgctl((int)last, IPC_RMID, 0), 0);
		last = sys_msgget(IPC_PRIVATE, 0600);
	}
	KT_EXPECT_EQ(last, (long)ipc_buildid(slot, ipc_seq_limit));
	KT_EXPECT_EQ(last, 65535L * 32768 + slot);
	KT_EXPECT_EQ(sys_msgctl((int)last, IPC_RMID, 0), 0);
	long wrapped = sys_msgget(IPC_PRIVATE, 0600);
	KT_EXPECT_EQ(wrapped, (long)slot); // sequence 0
	msqid64_ds ms;
	KT_EXPECT_EQ(sys_msgctl((int)last, IPC_STAT | IPC_64, (unsigned long)&ms), -EIDRM);
	KT_EXPECT_EQ(sys_msgctl((int)wrapped, IPC_STAT | IPC_64, (unsigned long)&ms), 0);
	KT_EXPECT_EQ(ms.msg_perm.seq, 0);
	KT_EXPECT_EQ(sys_msgctl((int)wrapped, IPC_RMID, 0), 0);
}

// The creation limits: the most queues, the semaphores of all arrays and the pages of all
// segments each give ENOSPC at their bound, and nothing is left behind.
KTEST(ipc_creation_limits_give_enospc)
{
	kernel_buffers kb;
	long made[17];
	int n = 0;
	long r;
	while (n < 17 && (r = sys_msgget(IPC_PRIVATE, 0600)) >= 0)
		made[n++] = r;
	KT_EXPECT_EQ(r, -ENOSPC);
	KT_EXPECT(n >= 1 && n <= msg_ctlmni);
	for (int i = 0; i < n; i++)
		KT_EXPECT_EQ(sys_msgctl((int)made[i], IPC_RMID, 0), 0);

	int saved_mns = sem_ctls[1];
	sem_ctls[1] = used_sems + 5;
	long a = sys_semget(IPC_PRIVATE, 5, 0600); // exactly up to the bound
	KT_EXPECT(a >= 0);
	KT_EXPECT_EQ(sys_semget(IPC_PRIVATE, 1, 0600), -ENOSPC);
	KT_EXPECT_EQ(sys_semctl((int)a, 0, IPC_RMID, 0), 0);
	KT_EXPECT(sys_semget(0x5eed, 6, IPC_CREAT | 0600) == -ENOSPC);
	KT_EXPECT_EQ(sys_semget(0x5eed, 0, 0), -ENOENT); // nothing was made
	sem_ctls[1] = saved_mns;

	unsigned long saved_all = shm_ctlall;
	shm_ctlall = shm_tot + 3;
	long m = sys_shmget(IPC_PRIVATE, 2 * 4096, 0600); // tot + 2 < the bound
	KT_EXPECT(m >= 0);
	KT_EXPECT_EQ(sys_shmget(IPC_PRIVATE, 1, 0600), -ENOSPC); // reaching the bound
	shm_ctlall = saved_all;
	KT_EXPECT_EQ(sys_shmctl((int)m, IPC_RMID, 0), 0);
}

namespace {
// The current task without the capability `cap` while it lives.
struct without_capability {
	u32 saved = current->cap_effective;
	explicit without_capability(int cap) { current->cap_effective &= ~(1u << cap); }
	~without_capability() { current->cap_effective = saved; }
};
} // namespace

// What the capabilities grant: the owner override of the permission test (and the privilege
// mark only when it was needed), a byte limit above msgmnb, and the lock commands.
KTEST(ipc_capabilities_the_calls_ask_for)
{
	kernel_buffers kb;
	long q = sys_msgget(IPC_PRIVATE, 0); // root's, no permission bits at all
	KT_EXPECT(q >= 0);
	big.type = 1;
	current->flags &= ~PF_SUPERPRIV;
	{
		without_capability w(CAP_IPC_OWNER);
		KT_EXPECT_EQ(sys_msgsnd((int)q, (unsigned long)&big, 1, IPC_NOWAIT), -EACCES);
		msqid64_ds ms;
		KT_EXPECT_EQ(sys_msgctl((int)q, IPC_STAT | IPC_64, (unsigned long)&ms), -EACCES);
	}
	KT_EXPECT(!(current->flags & PF_SUPERPRIV));
	KT_EXPECT_EQ(sys_msgsnd((int)q, (unsigned long)&big, 1, IPC_NOWAIT), 0); // the override
	KT_EXPECT(current->flags & PF_SUPERPRIV);
	msqid64_ds ms;
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_STAT | IPC_64, (unsigned long)&ms), 0);
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_RMID, 0), 0);

	// A granted access asks for no capability: the mark stays clear.
	q = sys_msgget(IPC_PRIVATE, 0600);
	current->flags &= ~PF_SUPERPRIV;
	KT_EXPECT_EQ(sys_msgsnd((int)q, (unsigned long)&big, 1, IPC_NOWAIT), 0);
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_STAT | IPC_64, (unsigned long)&ms), 0);
	KT_EXPECT(!(current->flags & PF_SUPERPRIV));
	// A byte limit up to msgmnb needs nothing; above it, the resource capability.
	{
		without_capability w(CAP_SYS_RESOURCE);
		ms.msg_qbytes = (u32)msg_ctlmnb;
		KT_EXPECT_EQ(sys_msgctl((int)q, IPC_SET | IPC_64, (unsigned long)&ms), 0);
		ms.msg_qbytes = (u32)msg_ctlmnb + 1;
		KT_EXPECT_EQ(sys_msgctl((int)q, IPC_SET | IPC_64, (unsigned long)&ms), -EPERM);
	}
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_SET | IPC_64, (unsigned long)&ms), 0);
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_STAT | IPC_64, (unsigned long)&ms), 0);
	KT_EXPECT_EQ(ms.msg_qbytes, (u32)msg_ctlmnb + 1);
	// The old layout's 16-bit byte limit, or its 32-bit one when the 16-bit field is 0.
	old_msqid_ds old;
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_STAT, (unsigned long)&old), 0);
	old.msg_qbytes = 100;
	old.msg_lqbytes = 200;
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_SET, (unsigned long)&old), 0);
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_STAT | IPC_64, (unsigned long)&ms), 0);
	KT_EXPECT_EQ(ms.msg_qbytes, 100u);
	old.msg_qbytes = 0;
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_SET, (unsigned long)&old), 0);
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_STAT | IPC_64, (unsigned long)&ms), 0);
	KT_EXPECT_EQ(ms.msg_qbytes, 200u);
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_RMID, 0), 0);

	// The lock commands need the lock capability, the owner as anyone else.
	long m = sys_shmget(IPC_PRIVATE, 4096, 0600);
	KT_EXPECT(m >= 0);
	{
		without_capability w(CAP_IPC_LOCK);
		KT_EXPECT_EQ(sys_shmctl((int)m, SHM_LOCK, 0), -EPERM);
		KT_EXPECT_EQ(sys_shmctl((int)m, SHM_UNLOCK, 0), -EPERM);
	}
	KT_EXPECT_EQ(sys_shmctl((int)m, SHM_LOCK, 0), 0);
	shmid64_ds sh;
	KT_EXPECT_EQ(sys_shmctl((int)m, IPC_STAT | IPC_64, (unsigned long)&sh), 0);
	KT_EXPECT_EQ(sh.shm_perm.mode, 0600u | SHM_LOCKED);
	KT_EXPECT_EQ(sys_shmctl((int)m, SHM_UNLOCK, 0), 0);
	KT_EXPECT_EQ(sys_shmctl((int)m, IPC_STAT | IPC_64, (unsigned long)&sh), 0);
	KT_EXPECT_EQ(sh.shm_perm.mode, 0600u);
	KT_EXPECT_EQ(sys_shmctl((int)m, IPC_RMID, 0), 0);
}

// The array and segment counts and the message limits, lowered as sysctl would: new objects
// stay within them, and a new queue takes msgmnb as its byte limit.
KTEST(ipc_lowered_limits_bound_new_objects)
{
	kernel_buffers kb;
	int saved_mni = sem_ctls[3];
	sem_ctls[3] = 2; // slots 0 and 1
	long made[4];
	int n = 0;
	long r;
	while (n < 4 && (r = sys_semget(IPC_PRIVATE, 1, 0600)) >= 0)
		made[n++] = r;
	KT_EXPECT_EQ(r, -ENOSPC);
	KT_EXPECT(n <= 2);
	for (int i = 0; i < n; i++) {
		KT_EXPECT(ipc_slot_of((int)made[i]) < 2);
		KT_EXPECT_EQ(sys_semctl((int)made[i], 0, IPC_RMID, 0), 0);
	}
	sem_ctls[3] = saved_mni;

	int saved_shm = shm_ctlmni;
	shm_ctlmni = 2; // the segments may take one slot more: 0, 1 and 2
	n = 0;
	while (n < 4 && (r = sys_shmget(IPC_PRIVATE, 4096, 0600)) >= 0)
		made[n++] = r;
	KT_EXPECT_EQ(r, -ENOSPC);
	KT_EXPECT(n <= 3);
	for (int i = 0; i < n; i++) {
		KT_EXPECT(ipc_slot_of((int)made[i]) <= 2);
		KT_EXPECT_EQ(sys_shmctl((int)made[i], IPC_RMID, 0), 0);
	}
	shm_ctlmni = saved_shm;

	int saved_mnb = msg_ctlmnb, saved_max = msg_ctlmax;
	msg_ctlmnb = 300;
	msg_ctlmax = 200;
	long q = sys_msgget(IPC_PRIVATE, 0600);
	msg_ctlmnb = saved_mnb;
	msqid64_ds ms;
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_STAT | IPC_64, (unsigned long)&ms), 0);
	KT_EXPECT_EQ(ms.msg_qbytes, 300u);
	big.type = 1;
	KT_EXPECT_EQ(sys_msgsnd((int)q, (unsigned long)&big, 201, IPC_NOWAIT), -EINVAL);
	KT_EXPECT_EQ(sys_msgsnd((int)q, (unsigned long)&big, 200, IPC_NOWAIT), 0);
	msg_ctlmax = saved_max;
	KT_EXPECT_EQ(sys_msgsnd((int)q, (unsigned long)&big, 101, IPC_NOWAIT), -EAGAIN);
	KT_EXPECT_EQ(sys_msgsnd((int)q, (unsigned long)&big, 100, IPC_NOWAIT), 0);
	KT_EXPECT_EQ(sys_msgctl((int)q, IPC_RMID, 0), 0);
}

namespace {
int attach_id;
long attach_result;
unsigned long attach_at;

// The program's task attaches the segment before it enters user mode.
void attach_segment(user_process *)
{
	attach_result = sys_shmat(attach_id, 0, 0, &attach_at);
}

// Stops at checkpoint 1, then exits with status 0.
// clang-format off
USER_BLOB(attached_prog,
	"	move	$20, $4\n"
	"	li	$8, 1\n"
	"	sw	$8, 0($20)\n"
	"1:	lw	$9, 4($20)\n"
	"	bne	$9, $8, 1b\n"
	"	nop\n"
	"	li	$4, 0\n"
	"	li	$2, 4001\n"
	"	syscall\n"
	"2:	b	2b\n"
	"	nop\n")
// clang-format on

// The /proc/sysvipc/shm line of the segment with that identifier, up to its attach count.
bool shm_line_starts(int id, s32 key, u32 mode, u32 size, int cpid, int lpid, int nattch)
{
	char *start = nullptr;
	int eof = 0;
	int n = sysvipc_shm_read_proc(proc_page, &start, 0, 4000, &eof, nullptr);
	proc_page[n < 4095 ? n : 4095] = 0;
	char want[96];
	snprintf(want, sizeof(want), "\n%10d %10d  %4o %10u %5u %5u  %5d ", key, id, mode, size,
		 cpid, lpid, nattch);
	return strstr(start, want) != nullptr;
}
} // namespace

// A live attachment in the listing: the attach count, the attaching process as the last pid;
// removed while attached, the key 0 and the destroy flag; gone with the last detach, which the
// attaching process's exit made.
KTEST(ipc_sysvipc_shm_line_of_an_attached_segment)
{
	kernel_buffers kb;
	int me = current->pid;
	for (int removed = 0; removed <= 1; removed++) {
		long id = sys_shmget(0x5e6, 6000, IPC_CREAT | IPC_EXCL | 0640);
		KT_EXPECT(id >= 0);
		if (id < 0)
			return;
		attach_id = (int)id;
		attach_result = -1;
		user_image img = {attached_prog, attached_prog_end};
		img.setup = attach_segment;
		user_process prog;
		KT_EXPECT(prog.start(img));
		if (!prog.tsk())
			return;
		KT_EXPECT(prog.wait_checkpoint(1));
		int pid = prog.tsk()->pid;
		KT_EXPECT_EQ(attach_result, 0);
		KT_EXPECT(shm_line_starts((int)id, 0x5e6, 0640, 6000, me, pid, 1));
		shmid64_ds sh;
		KT_EXPECT_EQ(sys_shmctl((int)id, IPC_STAT | IPC_64, (unsigned long)&sh), 0);
		KT_EXPECT(sh.shm_atime != 0 && sh.shm_dtime == 0);
		if (removed) {
			KT_EXPECT_EQ(sys_shmctl((int)id, IPC_RMID, 0), 0);
			KT_EXPECT(shm_line_starts((int)id, 0, 0640 | SHM_DEST, 6000, me, pid, 1));
			KT_EXPECT_EQ(sys_shmget(0x5e6, 0, 0), -ENOENT);
		}
		prog.resume(1);
		KT_EXPECT_EQ(prog.wait_exit(), 0);
		if (removed) {
			KT_EXPECT_EQ(sys_shmctl((int)id, IPC_STAT | IPC_64, (unsigned long)&sh), -EINVAL);
			KT_EXPECT(!shm_line_starts((int)id, 0, 0640 | SHM_DEST, 6000, me, pid, 0));
		} else {
			KT_EXPECT(shm_line_starts((int)id, 0x5e6, 0640, 6000, me, pid, 0));
			KT_EXPECT_EQ(sys_shmctl((int)id, IPC_STAT | IPC_64, (unsigned long)&sh), 0);
			KT_EXPECT(sh.shm_dtime != 0);
			KT_EXPECT_EQ(sys_shmctl((int)id, IPC_RMID, 0), 0);
		}
	}
}

namespace {
long gap_results[6];

// In the program's task before it enters user mode: attaches a segment of two pages with the
// stack start put near 0x60000000, where nothing is mapped, then puts the start back.
void attach_near_the_stack(user_process *)
{
	mm_struct *mm = current->mm;
	unsigned long saved = mm->start_stack;
	unsigned long at = 0;
	// The five free pages below 0x60003000 less the size reach down to 0x5fffc000.
	mm->start_stack = 0x60003000;
	gap_results[0] = sys_shmat(attach_id, 0x60000000, 0, &at); // in the gap
	mm->start_stack = 0x60006fff; // the gap's end just below the address
	gap_results[1] = sys_shmat(attach_id, 0x60000000, 0, &at);
	mm->start_stack = 0x60007000; // the gap's end at the address: outside
	gap_results[2] = sys_shmat(attach_id, 0x60000000, 0, &at);
	mm->start_stack = 0x60003000;
	gap_results[3] = sys_shmat(attach_id, 0x60000000, SHM_REMAP, &at); // replacing
	gap_results[4] = sys_shmat(attach_id, 0x5ffc0000, 0, &at); // below the gap
	gap_results[5] = sys_shmat(attach_id, 0x60040000, 0, &at); // above the stack start
	mm->start_stack = saved;
}
} // namespace

// An attach at a given address leaves five pages free below the stack start: an address above
// the start less the size and five pages, and below the start, is refused unless replacing.
KTEST(ipc_attach_keeps_five_pages_below_the_stack_free)
{
	kernel_buffers kb;
	long id = sys_shmget(IPC_PRIVATE, 2 * 4096, 0600);
	KT_EXPECT(id >= 0);
	if (id < 0)
		return;
	attach_id = (int)id;
	user_image img = {attached_prog, attached_prog_end};
	img.setup = attach_near_the_stack;
	user_process prog;
	KT_EXPECT(prog.start(img));
	if (!prog.tsk())
		return;
	KT_EXPECT(prog.wait_checkpoint(1));
	KT_EXPECT_EQ(gap_results[0], -EINVAL);
	KT_EXPECT_EQ(gap_results[1], -EINVAL);
	for (int i = 2; i < 6; i++)
		KT_EXPECT_EQ(gap_results[i], 0);
	shmid64_ds sh;
	KT_EXPECT_EQ(sys_shmctl((int)id, IPC_STAT | IPC_64, (unsigned long)&sh), 0);
	KT_EXPECT_EQ(sh.shm_nattch, 3u);
	prog.resume(1);
	KT_EXPECT_EQ(prog.wait_exit(), 0);
	KT_EXPECT_EQ(sys_shmctl((int)id, IPC_STAT | IPC_64, (unsigned long)&sh), 0);
	KT_EXPECT_EQ(sh.shm_nattch, 0u);
	KT_EXPECT_EQ(sys_shmctl((int)id, IPC_RMID, 0), 0);
}

// The order of the argument checks where a buffer cannot be read or written as well (the
// host's emulator copies every buffer before its kernel sees the call, so this is checked
// here): a negative identifier, a size or count out of range come first; then the copy of
// the vector or the message type; the lookup of the identifier last.
KTEST(ipc_argument_checks_come_in_order)
{
	constexpr unsigned long unmapped = 0x10; // a kernel thread has no user mapping at all
	constexpr int no_such_id = 123456;
	long s = sys_semget(IPC_PRIVATE, 1, 0600);
	KT_EXPECT(s >= 0);
	KT_EXPECT_EQ(sys_semop(-1, unmapped, 1), -EINVAL);
	KT_EXPECT_EQ(sys_semop((int)s, unmapped, 0), -EINVAL);
	KT_EXPECT_EQ(sys_semop((int)s, unmapped, 33), -E2BIG);
	KT_EXPECT_EQ(sys_semop(no_such_id, unmapped, 1), -EFAULT);
	KT_EXPECT_EQ(sys_semop((int)s, unmapped, 1), -EFAULT);
	KT_EXPECT_EQ(sys_semctl((int)s, 0, GETALL, unmapped), -EFAULT);
	KT_EXPECT_EQ(sys_semctl(no_such_id, 0, GETALL, unmapped), -EINVAL);
	KT_EXPECT_EQ(sys_semctl((int)s, 0, IPC_SET, unmapped), -EFAULT);
	KT_EXPECT_EQ(sys_semctl(no_such_id, 0, IPC_SET, unmapped), -EFAULT); // read first
	KT_EXPECT_EQ(sys_semctl((int)s, 0, IPC_RMID, 0), 0);
	KT_EXPECT_EQ(sys_msgsnd(no_such_id, unmapped, 8193, IPC_NOWAIT), -EINVAL);
	KT_EXPECT_EQ(sys_msgsnd(-1, unmapped, 1, IPC_NOWAIT), -EINVAL);
	KT_EXPECT_EQ(sys_msgsnd(no_such_id, unmapped, 1, IPC_NOWAIT), -EFAULT);
	KT_EXPECT_EQ(sys_msgrcv(no_such_id, unmapped, 16, 0, IPC_NOWAIT), -EINVAL);
	KT_EXPECT_EQ(sys_msgrcv(-1, unmapped, 16, 0, IPC_NOWAIT), -EINVAL);
	KT_EXPECT_EQ(sys_msgctl(no_such_id, IPC_STAT, unmapped), -EINVAL);
	KT_EXPECT_EQ(sys_msgctl(no_such_id, IPC_STAT, 0), -EFAULT); // no buffer at all first
	KT_EXPECT_EQ(sys_msgctl(no_such_id, IPC_SET, unmapped), -EFAULT);
	KT_EXPECT_EQ(sys_shmctl(no_such_id, IPC_STAT, unmapped), -EINVAL);
	KT_EXPECT_EQ(sys_shmctl(no_such_id, IPC_SET, unmapped), -EFAULT);
	KT_EXPECT_EQ(sys_shmctl(no_such_id, IPC_INFO, unmapped), -EFAULT);
}
