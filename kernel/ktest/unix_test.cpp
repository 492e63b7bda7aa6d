// In-kernel tests of Unix-domain sockets where a program cannot reach: the wrap of the
// automatic-name counter; the collector running while a receive sleeps in its copy to the user
// (on a page of a file whose read the test holds up), which must not take what the message
// being received keeps alive; the same while a send waits for room in a full queue; and what a receive that faults does with the files a message
// carries (a datagram's are closed with it; a stream buffer goes back with its files still in
// flight). Each case runs in a child thread with its own descriptor table.
#include "ktest.h"
#include "pagefile_fixture.h"
#include "user_mode.h"

#include "../net/unix/unix_internal.h"

#include <abi/fcntl.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/mm.h>
#include <tavro/mmzone.h>
#include <tavro/pagemap.h>
#include <tavro/file.h>
#include <tavro/pipe.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/string.h>

namespace {

void in_child(int (*fn)(void *))
{
	int pid = kernel_thread(fn, nullptr, CLONE_FS | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT(pid > 0);
	unsigned status = 1;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 0);
}

socket *new_socket(int type)
{
	socket *s = nullptr;
	KT_EXPECT_EQ(sock_create(PF_UNIX, type, 0, &s), 0);
	return s;
}

// The automatic name of a fresh socket, as getname gives it.
void autoname(socket *s, u8 *name, int *len)
{
	u8 family_only[2] = {1, 0};
	KT_EXPECT_EQ(s->ops->bind(s, reinterpret_cast<sockaddr *>(family_only), 2), 0);
	KT_EXPECT_EQ(s->ops->getname(s, reinterpret_cast<sockaddr *>(name), len, 0), 0);
}

int autobind_wraps(void *)
{
	set_fs(KERNEL_DS); // the buffers and control areas are on this stack
	u32 saved = ordernum;
	ordernum = 0xFFFFF;
	socket *a = new_socket(SOCK_DGRAM), *b = new_socket(SOCK_DGRAM);
	u8 name[128];
	int len = 0;
	autoname(a, name, &len);
	KT_EXPECT_EQ(len, 8);
	KT_EXPECT(!memcmp(name, "\1\0\0fffff", 8));
	autoname(b, name, &len);
	KT_EXPECT(!memcmp(name, "\1\0\00000000", 8));
	KT_EXPECT_EQ(ordernum, 1);
	sock_release(a);
	sock_release(b);
	ordernum = saved;
	return 0;
}

void set_nonblock_fd(int fd)
{
	file *f = fget((unsigned)fd);
	f->f_flags |= O_NONBLOCK;
	fput(f);
}

// A message of one byte carrying the descriptor fd; the result of sock_sendmsg.
int send_fd(socket *s, int fd)
{
	struct {
		cmsg h;
		int fd;
	} control = {{sizeof control, SOL_SOCKET, SCM_RIGHTS}, fd};
	char byte = 'F';
	iovec iov = {reinterpret_cast<u32>(&byte), 1};
	msg_header m = {nullptr, 0, &iov, 1, &control, sizeof control, 0};
	return sock_sendmsg(s, &m, 1);
}

// A receive of one byte into buf (a user address that may be bad): the result, and the
// descriptor that arrived in *fd (-1 when none).
int recv_fd(socket *s, void *buf, int *fd)
{
	struct {
		cmsg h;
		int fd;
	} control = {};
	iovec iov = {reinterpret_cast<u32>(buf), 1};
	msg_header m = {nullptr, 0, &iov, 1, &control, sizeof control, 0};
	int n = sock_recvmsg(s, &m, 1, MSG_DONTWAIT);
	*fd = m.msg_control != &control && control.h.cmsg_type == SCM_RIGHTS ? control.fd : -1;
	return n;
}

// The pipe's write end travels in a datagram; the receive faults: the datagram is lost and the
// file closed with it, not left open in nobody's hands.
int dgram_fault_closes_files(void *)
{
	set_fs(KERNEL_DS);
	socket *a = new_socket(SOCK_DGRAM), *b = new_socket(SOCK_DGRAM);
	KT_EXPECT_EQ(a->ops->socketpair(a, b), 0);
	int p[2];
	KT_EXPECT_EQ(do_pipe(p), 0);
	s32 before = unix_tot_inflight;
	KT_EXPECT_EQ(send_fd(a, p[1]), 1);
	sys_close((unsigned)p[1]);
	int fd = 0;
	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	// A kernel address is outside the user's range: the copy fails.
	KT_EXPECT_EQ(recv_fd(b, reinterpret_cast<void *>(0x80001000), &fd), -EFAULT);
	set_fs(old);
	KT_EXPECT_EQ(fd, -1);
	KT_EXPECT_EQ(unix_tot_inflight, before);
	char c;
	// No writer is left anywhere: end of file.
	KT_EXPECT_EQ(sys_read((unsigned)p[0], &c, 1), 0);
	sys_close((unsigned)p[0]);
	sock_release(a);
	sock_release(b);
	return 0;
}

// A stream buffer carries the only reference of a socket's file; the receive faults: the buffer
// goes back with the file still counted in flight, a collector run keeps the socket (its holder
// is reachable), and the next receive delivers a working descriptor.
int stream_fault_keeps_files(void *)
{
	set_fs(KERNEL_DS);
	socket *a = new_socket(SOCK_STREAM), *b = new_socket(SOCK_STREAM);
	KT_EXPECT_EQ(a->ops->socketpair(a, b), 0);
	int fd_b = sock_map_fd(b);
	socket *c = new_socket(SOCK_DGRAM), *d = new_socket(SOCK_DGRAM);
	KT_EXPECT_EQ(c->ops->socketpair(c, d), 0);
	int fd_c = sock_map_fd(c);
	struct sock *csk = c->sk;
	KT_EXPECT_EQ(send_fd(a, fd_c), 1);
	sys_close((unsigned)fd_c);
	KT_EXPECT_EQ(unix_of(csk).inflight, 1);

	int fd = 0;
	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	KT_EXPECT_EQ(recv_fd(b, reinterpret_cast<void *>(0x80001000), &fd), -EFAULT);
	set_fs(old);
	KT_EXPECT_EQ(fd, -1);
	KT_EXPECT_EQ(unix_of(csk).inflight, 1);
	KT_EXPECT_EQ(skb_queue_len(&b->sk->receive_queue), 1);

	unix_gc();
	KT_EXPECT_EQ(skb_queue_len(&b->sk->receive_queue), 1);
	KT_EXPECT(!csk->dead);

	char byte = 0;
	KT_EXPECT_EQ(recv_fd(b, &byte, &fd), 1);
	KT_EXPECT_EQ(byte, 'F');
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(unix_of(csk).inflight, 0);
	// The descriptor is the datagram socket: what its peer sends arrives through it.
	char x = 'x';
	iovec iov = {reinterpret_cast<u32>(&x), 1};
	msg_header m = {nullptr, 0, &iov, 1, nullptr, 0, 0};
	KT_EXPECT_EQ(sock_sendmsg(d, &m, 1), 1);
	char y = 0;
	KT_EXPECT_EQ(sys_read((unsigned)fd, &y, 1), 1);
	KT_EXPECT_EQ(y, 'x');
	sys_close((unsigned)fd);
	sys_close((unsigned)fd_b);
	sock_release(a);
	sock_release(d);
	return 0;
}

// --- the collector while a receive sleeps in its copy -------------------------------------------

struct window_case {
	int type;       // of the pair the message travels on
	int flags;      // of the receive: 0 or MSG_PEEK
	socket *b;      // the receiving end
	long file_fd;   // the file whose first page the copy goes to
	task *volatile tsk;
	volatile long result;
	volatile int fd; // the descriptor the message brought
};

unsigned long map_in(file *f, unsigned long flags)
{
	mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(f, 0, PAGE_SIZE, prot_read | prot_write, flags, 0);
	up_write(&mm->mmap_sem);
	return a;
}

// The receiver: a space of its own, the message's byte copied to a page of the file (which
// faults and waits for the page), its control messages to an anonymous page.
int window_receiver(void *arg)
{
	auto *c = static_cast<window_case *>(arg);
	c->tsk = current;
	if (!adopt_new_mm())
		return 1;
	set_fs(USER_DS);
	file *f = fget((unsigned)c->file_fd);
	unsigned long data = map_in(f, map_private);
	unsigned long control = map_in(nullptr, map_private | map_anonymous);
	fput(f);
	if ((data | control) & ~PAGE_MASK)
		return 2;
	// The control page is there before the receive: only the data copy waits.
	if (clear_user(user_ptr<void>(control), 32))
		return 3;
	iovec iov = {(u32)data, 1};
	msg_header m = {nullptr, 0, &iov, 1, reinterpret_cast<void *>(control), 16, 0};
	c->result = sock_recvmsg(c->b, &m, 1, c->flags);
	struct {
		cmsg h;
		int fd;
	} got = {};
	if (copy_from_user(&got, user_ptr<const void>(control), sizeof got))
		return 4;
	c->fd = got.h.cmsg_type == SCM_RIGHTS ? got.fd : -1;
	return 0;
}

// Socket c1 holds, in its own queue, the only reference of a pipe's write end; the only
// reference of c1 travels to b. While b's receiver sleeps in its copy, the collector runs: c1
// is kept alive by the message being received (or peeked at), so it and the write end must
// survive.
void collector_meets_a_sleeping_receive(int type, int flags)
{
	page_file pf(PAGE_SIZE);
	static window_case c;
	c = {};
	c.type = type;
	c.flags = flags;
	c.fd = -2;
	c.result = 99;
	c.file_fd = pf.open(O_RDWR);
	KT_EXPECT(c.file_fd >= 0);

	socket *a = new_socket(type), *b = new_socket(type);
	KT_EXPECT_EQ(a->ops->socketpair(a, b), 0);
	c.b = b;
	int fd_b = sock_map_fd(b); // b is held open: the collector's root
	socket *c1 = new_socket(SOCK_DGRAM), *c2 = new_socket(SOCK_DGRAM);
	KT_EXPECT_EQ(c1->ops->socketpair(c1, c2), 0);
	struct sock *c1sk = c1->sk;
	sock_get(c1sk);
	int p[2];
	KT_EXPECT_EQ(do_pipe(p), 0);
	KT_EXPECT_EQ(send_fd(c2, p[1]), 1);
	sys_close((unsigned)p[1]);
	int fd_c1 = sock_map_fd(c1);
	KT_EXPECT_EQ(send_fd(a, fd_c1), 1);
	sys_close((unsigned)fd_c1);

	// The file's first page, locked and not yet read: the receiver's fault waits for it.
	page *pg = grab_cache_page(pf.i->i_mapping, 0);
	KT_EXPECT(pg != nullptr);
	int pid = kernel_thread(window_receiver, &c, CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT(pid > 0);
	for (int t = 0; t < 50 && !(c.tsk && c.tsk->state == TASK_UNINTERRUPTIBLE); t++) {
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(1);
	}
	KT_EXPECT(c.tsk && c.tsk->state == TASK_UNINTERRUPTIBLE);
	KT_EXPECT_EQ(c.result, 99);
	// A receive has taken the message off b's queue, a peek has left it there.
	KT_EXPECT_EQ(skb_queue_len(&b->sk->receive_queue), flags & MSG_PEEK ? 1 : 0);

	// A Unix socket's release runs the collector; so does the call itself.
	sock_release(new_socket(SOCK_DGRAM));
	unix_gc();
	KT_EXPECT_EQ(skb_queue_len(&c1sk->receive_queue), 1);
	set_nonblock_fd(p[0]);
	char byte;
	// The pipe still has its writer: no end of file.
	KT_EXPECT_EQ(sys_read((unsigned)p[0], &byte, 1), -EAGAIN);

	if (pg) {
		memset(reinterpret_cast<void *>(page_address(pg)), 0, PAGE_SIZE);
		page_set(pg, pg_uptodate);
		unlock_page(pg);
		put_page(pg);
	}
	unsigned status = 1;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 0);
	KT_EXPECT_EQ(c.result, 1);
	KT_EXPECT(c.fd >= 0);
	KT_EXPECT_EQ(skb_queue_len(&c1sk->receive_queue), 1);
	// The last references of c1 go with the delivered descriptor and with b's queue; c1's
	// queue then closes the write end.
	if (c.fd >= 0)
		sys_close((unsigned)c.fd);
	sys_close((unsigned)fd_b);
	KT_EXPECT_EQ(sys_read((unsigned)p[0], &byte, 1), 0);
	KT_EXPECT(c1sk->dead);
	sock_put(c1sk);
	sys_close((unsigned)p[0]);
	sys_close((unsigned)c.file_fd);
	sock_release(a);
	sock_release(c2);
}

// --- the collector while a send waits for room ------------------------------------------------

struct sender_case {
	socket *s;
	int fd;          // the descriptor the datagram carries
	task *volatile tsk;
	volatile long result;
};

// A datagram to "@full" carrying one descriptor, sent with waiting allowed.
int waiting_sender(void *arg)
{
	auto *c = static_cast<sender_case *>(arg);
	set_fs(KERNEL_DS);
	c->tsk = current;
	u8 name[8] = {1, 0, 0, 'f', 'u', 'l', 'l'};
	struct {
		cmsg h;
		int fd;
	} control = {{sizeof control, SOL_SOCKET, SCM_RIGHTS}, c->fd};
	char byte = 'W';
	iovec iov = {reinterpret_cast<u32>(&byte), 1};
	msg_header m = {name, 7, &iov, 1, &control, sizeof control, 0};
	c->result = sock_sendmsg(c->s, &m, 1);
	return 0;
}

// Socket c1 holds, in its own queue, the only reference of a pipe's write end. A datagram that
// carries c1 waits for room in a full queue while the sender's other thread closes c1's
// descriptor; the collector runs. Until the datagram is queued its files are the sender's, so
// c1 and the write end survive, and the datagram arrives once there is room.
int send_waits_for_room(void *)
{
	set_fs(KERNEL_DS);
	socket *r = new_socket(SOCK_DGRAM), *snd = new_socket(SOCK_DGRAM);
	u8 name[8] = {1, 0, 0, 'f', 'u', 'l', 'l'};
	KT_EXPECT_EQ(r->ops->bind(r, reinterpret_cast<sockaddr *>(name), 7), 0);
	int fd_r = sock_map_fd(r), fd_s = sock_map_fd(snd);
	for (int k = 0; k <= sysctl_unix_max_dgram_qlen; k++) {
		char byte = 'q';
		iovec iov = {reinterpret_cast<u32>(&byte), 1};
		msg_header m = {name, 7, &iov, 1, nullptr, 0, MSG_DONTWAIT};
		KT_EXPECT_EQ(sock_sendmsg(snd, &m, 1), 1);
	}

	socket *c1 = new_socket(SOCK_DGRAM), *c2 = new_socket(SOCK_DGRAM);
	KT_EXPECT_EQ(c1->ops->socketpair(c1, c2), 0);
	struct sock *c1sk = c1->sk;
	sock_get(c1sk);
	int p[2];
	KT_EXPECT_EQ(do_pipe(p), 0);
	KT_EXPECT_EQ(send_fd(c2, p[1]), 1);
	sys_close((unsigned)p[1]);
	set_nonblock_fd(p[0]);

	static sender_case c;
	c = {};
	c.s = snd;
	c.fd = sock_map_fd(c1);
	c.result = 99;
	int pid = kernel_thread(waiting_sender, &c, CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT(pid > 0);
	for (int t = 0; t < 50 && !(c.tsk && c.tsk->state == TASK_INTERRUPTIBLE); t++) {
		current->state = TASK_INTERRUPTIBLE;
		schedule_timeout(1);
	}
	KT_EXPECT(c.tsk && c.tsk->state == TASK_INTERRUPTIBLE);
	KT_EXPECT_EQ(c.result, 99);

	// The sender's other thread closes the descriptor it is passing, and the collector runs.
	sys_close((unsigned)c.fd);
	sock_release(new_socket(SOCK_DGRAM));
	unix_gc();
	KT_EXPECT_EQ(skb_queue_len(&c1sk->receive_queue), 1);
	char byte;
	KT_EXPECT_EQ(sys_read((unsigned)p[0], &byte, 1), -EAGAIN);

	// Room for one: the sender goes on.
	KT_EXPECT_EQ(sys_read((unsigned)fd_r, &byte, 1), 1);
	unsigned status = 1;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(c.result, 1);
	KT_EXPECT_EQ(skb_queue_len(&r->sk->receive_queue), (u32)sysctl_unix_max_dgram_qlen + 1);
	KT_EXPECT_EQ(skb_queue_len(&c1sk->receive_queue), 1);
	// The receiver's queue holds c1's last reference: closing it closes c1 and the write end.
	sys_close((unsigned)fd_r);
	KT_EXPECT_EQ(sys_read((unsigned)p[0], &byte, 1), 0);
	KT_EXPECT(c1sk->dead);
	sock_put(c1sk);
	sys_close((unsigned)p[0]);
	sys_close((unsigned)fd_s);
	sock_release(c2);
	return 0;
}

int window_cases(void *)
{
	set_fs(KERNEL_DS);
	static const struct {
		int type, flags;
	} cases[] = {
		{SOCK_DGRAM, 0},
		{SOCK_STREAM, 0},
		{SOCK_DGRAM, MSG_PEEK},
		{SOCK_STREAM, MSG_PEEK},
	};
	for (const auto &k : cases)
		collector_meets_a_sleeping_receive(k.type, k.flags);
	return 0;
}

} // namespace

KTEST(unix_collector_spares_a_message_being_received_or_peeked)
{
	in_child(window_cases);
}

KTEST(unix_collector_spares_a_datagram_waiting_for_room)
{
	in_child(send_waits_for_room);
}

KTEST(unix_autobind_counter_wraps_to_zero)
{
	in_child(autobind_wraps);
}

KTEST(unix_dgram_receive_fault_closes_passed_files)
{
	in_child(dgram_fault_closes_files);
}

KTEST(unix_stream_receive_fault_keeps_files_in_flight)
{
	in_child(stream_fault_keeps_files);
}
