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

// The program is ktest/user/ipc_table.c.
extern "C" char ktest_user_ipc_table[], ktest_user_ipc_table_end[];

namespace {

constexpr unsigned ipc_facts = 420; // the program's IPC_FACTS
constexpr long ipc_results_max = 400; // its CALL_TABLE_MAX

} // namespace

KTEST(ipc_table_of_calls_and_the_identifiers_given)
{
	user_image img = {ktest_user_ipc_table, ktest_user_ipc_table_end};
	user_process up;
	KT_EXPECT(up.start(img));
	if (!up.tsk())
		return;
	KT_EXPECT_EQ(up.wait_exit(), 0);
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
