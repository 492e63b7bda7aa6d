// Figures of System V IPC: a semaphore ping-pong between two kernel threads (each side blocks
// on its semaphore in turn; the goal is that of the pipe's round trip, 3100 instructions) and a
// 64-byte message sent and received, in instructions per round.
#include "kbench.h"

#include <tavro/ipc.h>
#include <tavro/sched.h>

namespace {
constexpr unsigned long child_flags = CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD;

struct ping_pong {
	int semid;
	unsigned long rounds;
};

// Takes semaphore 0 and gives semaphore 1, round after round.
int pong(void *arg)
{
	auto *p = static_cast<ping_pong *>(arg);
	sembuf take = {0, -1, 0}, give = {1, 1, 0};
	for (unsigned long n = p->rounds; n; n--) {
		if (sys_semop(p->semid, (unsigned long)&take, 1))
			break;
		sys_semop(p->semid, (unsigned long)&give, 1);
	}
	return 0;
}

struct message64 {
	s32 type;
	char text[64];
};
} // namespace

// Semaphore 0 to the child and semaphore 1 back: four semop calls and two switches.
KBENCH(sysv_sem_round_trip)
{
	return kbench_slope(8, 136, [](unsigned n) {
		static ping_pong p;
		p.semid = (int)sys_semget(IPC_PRIVATE, 2, 0600);
		if (p.semid < 0)
			return;
		p.rounds = n;
		int pid = kernel_thread(pong, &p, child_flags);
		sembuf give = {0, 1, 0}, take = {1, -1, 0};
		for (unsigned i = 0; i < n && pid > 0; i++) {
			sys_semop(p.semid, (unsigned long)&give, 1);
			sys_semop(p.semid, (unsigned long)&take, 1);
		}
		if (pid > 0)
			sys_wait4(pid, nullptr, 0, nullptr);
		sys_semctl(p.semid, 0, IPC_RMID, 0);
	});
}

// A 64-byte message into an empty queue and out again.
KBENCH(sysv_msg_64_bytes)
{
	static int q = -1;
	static message64 m;
	if (q < 0)
		q = (int)sys_msgget(IPC_PRIVATE, 0600);
	m.type = 1;
	u32 r = kbench_calls(256, [] {
		sys_msgsnd(q, (unsigned long)&m, sizeof(m.text), IPC_NOWAIT);
		sys_msgrcv(q, (unsigned long)&m, sizeof(m.text), 0, IPC_NOWAIT);
	});
	sys_msgctl(q, IPC_RMID, 0);
	q = -1;
	return r;
}
