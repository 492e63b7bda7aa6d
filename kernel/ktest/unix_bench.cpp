// Figures of Unix stream sockets between two kernel threads, the counterparts of the pipe
// figures: a one-byte round trip (each side blocks on its socket in turn) and a 64 KiB transfer,
// in instructions per KiB.
#include "kbench.h"

#include <abi/socket.h>
#include <tavro/file.h>
#include <tavro/net/net.h>
#include <tavro/sched.h>

namespace {
constexpr unsigned long child_flags = CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD;

// A connected stream pair as two descriptors of the calling thread; 0 or -errno.
int stream_pair(int fd[2])
{
	socket *a = nullptr, *b = nullptr;
	int err = sock_create(PF_UNIX, SOCK_STREAM, 0, &a);
	if (err)
		return err;
	err = sock_create(PF_UNIX, SOCK_STREAM, 0, &b);
	if (err) {
		sock_release(a);
		return err;
	}
	a->ops->socketpair(a, b);
	fd[0] = sock_map_fd(a);
	fd[1] = sock_map_fd(b);
	return 0;
}

void close_pair(int fd[2])
{
	sys_close((unsigned)fd[0]);
	sys_close((unsigned)fd[1]);
}

struct rounds {
	int fd[2];
	unsigned long n;
};

// Echoes every byte back until it has done its rounds.
int echo(void *arg)
{
	auto *r = static_cast<rounds *>(arg);
	char c;
	for (unsigned long n = r->n; n; n--) {
		if (sys_read((unsigned)r->fd[1], &c, 1) != 1)
			break;
		sys_write((unsigned)r->fd[1], &c, 1);
	}
	return 0;
}

constexpr unsigned transfer_bytes = 64 * 1024;
constexpr unsigned chunk = 4096;
char transfer_buf[chunk];

struct transfer {
	int fd[2];
	unsigned long bytes;
};

int drain(void *arg)
{
	auto *t = static_cast<transfer *>(arg);
	static char in[chunk];
	for (unsigned long got = 0; got < t->bytes;) {
		long n = sys_read((unsigned)t->fd[1], in, sizeof(in));
		if (n <= 0)
			break;
		got += (unsigned long)n;
	}
	return 0;
}
} // namespace

// One byte to the child and back: two sends, two receives and the two switches between them.
KBENCH(unix_stream_round_trip)
{
	return kbench_slope(8, 136, [](unsigned n) {
		static rounds r;
		if (stream_pair(r.fd))
			return;
		r.n = n;
		int pid = kernel_thread(echo, &r, child_flags);
		char c = 'x';
		for (unsigned i = 0; i < n && pid > 0; i++) {
			sys_write((unsigned)r.fd[0], &c, 1);
			sys_read((unsigned)r.fd[0], &c, 1);
		}
		if (pid > 0)
			sys_wait4(pid, nullptr, 0, nullptr);
		close_pair(r.fd);
	});
}

// 64 KiB written 4 KiB at a time to a reader that takes 4 KiB at a time: instructions per KiB
// (the copies alone, at half an instruction a byte, would be 512).
KBENCH(unix_stream_transfer_per_kib)
{
	u32 per_transfer = kbench_slope(1, 5, [](unsigned n) {
		static transfer t;
		if (stream_pair(t.fd))
			return;
		t.bytes = (unsigned long)n * transfer_bytes;
		int pid = kernel_thread(drain, &t, child_flags);
		for (unsigned long sent = 0; sent < t.bytes && pid > 0; sent += chunk)
			sys_write((unsigned)t.fd[0], transfer_buf, chunk);
		if (pid > 0)
			sys_wait4(pid, nullptr, 0, nullptr);
		close_pair(t.fd);
	});
	return (per_transfer + 32) / 64;
}
