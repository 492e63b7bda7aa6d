// Figures of pipes between two kernel threads: a one-byte round trip (each side blocks on its
// pipe in turn) and a 64 KiB transfer in page-sized writes, in instructions per KiB.
#include "kbench.h"

#include <tavro/file.h>
#include <tavro/pipe.h>
#include <tavro/sched.h>

namespace {
constexpr unsigned long child_flags = CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD;

struct pair {
	int to_child[2], to_parent[2];
	unsigned long rounds;
};

// Echoes every byte back until it has done its rounds.
int echo(void *arg)
{
	auto *p = static_cast<pair *>(arg);
	char c;
	for (unsigned long n = p->rounds; n; n--) {
		if (sys_read((unsigned)p->to_child[0], &c, 1) != 1)
			break;
		sys_write((unsigned)p->to_parent[1], &c, 1);
	}
	return 0;
}

void close_pipe(int fd[2])
{
	sys_close((unsigned)fd[0]);
	sys_close((unsigned)fd[1]);
}

constexpr unsigned transfer_bytes = 64 * 1024;
char transfer_buf[PIPE_SIZE];

struct transfer {
	int fd[2];
	unsigned long bytes;
};

int drain(void *arg)
{
	auto *t = static_cast<transfer *>(arg);
	static char in[PIPE_SIZE];
	for (unsigned long got = 0; got < t->bytes;) {
		long n = sys_read((unsigned)t->fd[0], in, sizeof(in));
		if (n <= 0)
			break;
		got += (unsigned long)n;
	}
	return 0;
}
} // namespace

// One byte to the child and back: two writes, two reads and the two switches between them.
KBENCH(pipe_round_trip)
{
	return kbench_slope(8, 136, [](unsigned n) {
		static pair p;
		if (do_pipe(p.to_child) || do_pipe(p.to_parent))
			return;
		p.rounds = n;
		int pid = kernel_thread(echo, &p, child_flags);
		char c = 'x';
		for (unsigned i = 0; i < n && pid > 0; i++) {
			sys_write((unsigned)p.to_child[1], &c, 1);
			sys_read((unsigned)p.to_parent[0], &c, 1);
		}
		if (pid > 0)
			sys_wait4(pid, nullptr, 0, nullptr);
		close_pipe(p.to_child);
		close_pipe(p.to_parent);
	});
}

// 64 KiB written a page at a time to a reader that takes a page at a time: instructions per
// KiB (the copies alone, at half an instruction a byte, would be 512).
KBENCH(pipe_transfer_per_kib)
{
	u32 per_transfer = kbench_slope(1, 5, [](unsigned n) {
		static transfer t;
		if (do_pipe(t.fd))
			return;
		t.bytes = (unsigned long)n * transfer_bytes;
		int pid = kernel_thread(drain, &t, child_flags);
		for (unsigned long sent = 0; sent < t.bytes && pid > 0; sent += PIPE_SIZE)
			sys_write((unsigned)t.fd[1], transfer_buf, PIPE_SIZE);
		if (pid > 0)
			sys_wait4(pid, nullptr, 0, nullptr);
		close_pipe(t.fd);
	});
	return (per_transfer + 32) / 64;
}
