// In-kernel tests of the socket layer over a small family of the test image's own (family 3,
// registered and unregistered by each test): the family table, the system calls and what they
// hand the family, socket files, control messages and descriptor passing, the socket-level
// options, the sock record's accounting and owner lock, datagram receive and the I/O vectors.
// Each case runs in a child thread with its own descriptor table.
#include "ktest.h"

#include <abi/fcntl.h>
#include <abi/signal.h>
#include <abi/socket.h>
#include <asm/checksum.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/dcache.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mount.h>
#include <tavro/net/net.h>
#include <tavro/net/scm.h>
#include <tavro/net/sock.h>
#include <tavro/pipe.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/slab.h>
#include <tavro/user.h>
#include <tavro/vmalloc.h>
#include <tavro/string.h>
#include <tavro/task.h>
#include <tavro/timer.h>

namespace {

constexpr int tfam = 3;

// What the family was last handed.
struct seen_record {
	int protocol, bind_len, backlog, connect_flags, how, send_len, send_optmem;
	u32 send_flags;
	u8 bind_first;
} seen;

// The family's part of a buffer's control block: the sender's credentials and files.
struct tfam_cb {
	ucred creds;
	scm_fp *fp;
};
static_assert(sizeof(tfam_cb) <= sizeof(((skbuff *)nullptr)->cb));
tfam_cb *cb_of(skbuff *skb)
{
	return reinterpret_cast<tfam_cb *>(skb->cb);
}

void tfam_skb_destructor(skbuff *skb)
{
	scm_data scm = {{0, 0, 0}, cb_of(skb)->fp};
	scm_destroy(&scm);
	sock_wfree(skb);
}

int tfam_release(socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	if (sk->pair) {
		sk->pair->pair = nullptr;
		sk->pair = nullptr;
	}
	sock_orphan(sk);
	sock->sk = nullptr;
	skb_queue_purge(&sk->receive_queue);
	sock_put(sk);
	return 0;
}

int tfam_bind(socket *, sockaddr *addr, int len)
{
	seen.bind_len = len;
	seen.bind_first = len ? reinterpret_cast<u8 *>(addr)[0] : 0;
	return 0;
}

int tfam_connect(socket *, sockaddr *, int, int flags)
{
	seen.connect_flags = flags;
	return 0;
}

int tfam_socketpair(socket *a, socket *b)
{
	a->sk->pair = b->sk;
	b->sk->pair = a->sk;
	return 0;
}

int tfam_attach(socket *sock)
{
	struct sock *sk = sk_alloc(tfam, gfp_kernel, 1);
	if (!sk)
		return -ENOMEM;
	sock_init_data(sock, sk);
	return 0;
}

int tfam_accept(socket *, socket *newsock, int)
{
	return tfam_attach(newsock);
}

int tfam_getname(socket *sock, sockaddr *addr, int *len, int peer)
{
	if (peer && !sock->sk->pair)
		return -ENOTCONN;
	u8 *a = reinterpret_cast<u8 *>(addr);
	for (int i = 0; i < 16; i++)
		a[i] = (u8)(0x30 + i);
	*len = 16;
	return 0;
}

int tfam_ioctl(socket *, unsigned cmd, unsigned long arg)
{
	return cmd == 0x1234 ? (int)arg + 1 : -ENOIOCTLCMD;
}

int tfam_listen(socket *, int backlog)
{
	seen.backlog = backlog;
	return 0;
}

int tfam_shutdown(socket *, int how)
{
	seen.how = how;
	return 0;
}

int tfam_sendmsg(socket *sock, msg_header *m, int len, scm_data *scm)
{
	struct sock *sk = sock->sk;
	seen.send_len = len;
	seen.send_flags = m->msg_flags;
	seen.send_optmem = sk->optmem_alloc;
	struct sock *peer = sk->pair;
	if (!peer)
		return -ENOTCONN;
	int err;
	skbuff *skb = sock_alloc_send_skb(sk, (unsigned long)len, m->msg_flags & MSG_DONTWAIT, &err);
	if (!skb)
		return err;
	if (memcpy_fromiovec(skb_put(skb, (unsigned)len), m->msg_iov, len)) {
		kfree_skb(skb);
		return -EFAULT;
	}
	cb_of(skb)->creds = scm->creds;
	cb_of(skb)->fp = scm_fp_dup(scm->fp);
	if (cb_of(skb)->fp)
		skb->destructor = tfam_skb_destructor;
	skb_queue_tail(&peer->receive_queue, skb);
	peer->data_ready(peer, len);
	return len;
}

int tfam_recvmsg(socket *sock, msg_header *m, int len, int flags, scm_data *scm)
{
	struct sock *sk = sock->sk;
	int err;
	skbuff *skb = skb_recv_datagram(sk, (unsigned)flags, flags & MSG_DONTWAIT, &err);
	if (!skb)
		return err;
	int copied = (int)skb->len;
	if (copied > len) {
		copied = len;
		m->msg_flags |= MSG_TRUNC;
	}
	err = skb_copy_datagram_iovec(skb, 0, m->msg_iov, copied);
	if (m->msg_name) {
		u8 *a = static_cast<u8 *>(m->msg_name);
		a[0] = tfam;
		a[1] = 0;
		a[2] = 0x77;
		m->msg_namelen = 3;
	}
	scm->creds = cb_of(skb)->creds;
	if (cb_of(skb)->fp) {
		if (flags & MSG_PEEK) {
			scm->fp = scm_fp_dup(cb_of(skb)->fp);
		} else {
			scm->fp = cb_of(skb)->fp;
			cb_of(skb)->fp = nullptr;
		}
	}
	skb_free_datagram(sk, skb);
	return err ? err : copied;
}

const socket_ops tfam_ops = {
	tfam,
	tfam_release,
	tfam_bind,
	tfam_connect,
	tfam_socketpair,
	tfam_accept,
	tfam_getname,
	datagram_poll,
	tfam_ioctl,
	tfam_listen,
	tfam_shutdown,
	sock_no_setsockopt,
	sock_no_getsockopt,
	tfam_sendmsg,
	tfam_recvmsg,
	sock_no_mmap,
	sock_no_sendpage,
};

int tfam_create(socket *sock, int protocol)
{
	seen.protocol = protocol;
	if (protocol == 99)
		return -EPROTONOSUPPORT;
	sock->ops = &tfam_ops;
	return tfam_attach(sock);
}

const family_ops tfam_family = {tfam, tfam_create};

// Registers the family for one test and takes it away again.
struct family_guard {
	family_guard()
	{
		seen = {};
		KT_EXPECT_EQ(sock_register(&tfam_family), 0);
	}
	~family_guard() { sock_unregister(tfam); }
};

void in_child(int (*fn)(void *))
{
	int pid = kernel_thread(fn, nullptr, CLONE_FS | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT(pid > 0);
	unsigned status = 1;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 0);
}

sock *sock_of(int fd)
{
	int err;
	socket *s = sockfd_lookup(fd, &err);
	if (!s)
		return nullptr;
	sockfd_put(s);
	return s->sk;
}

socket *socket_of(int fd)
{
	int err;
	socket *s = sockfd_lookup(fd, &err);
	if (s)
		sockfd_put(s);
	return s;
}

void pair(int fds[2])
{
	KT_EXPECT_EQ(sys_socketpair(tfam, SOCK_DGRAM, 0, (unsigned long)fds), 0);
}

u32 open_words(int i)
{
	return fd_words(current->files->open_fds)[i];
}

// --- the family table and creation ----------------------------------------------------------

int family_table(void *)
{
	static const family_ops too_big = {NPROTO, tfam_create};
	u32 start = log_end;
	KT_EXPECT_EQ(sock_register(&too_big), -ENOBUFS);
	KT_EXPECT(logged_since(start, "<2>protocol 32 >= NPROTO(32)"));
	KT_EXPECT_EQ(sock_unregister(40), -1);
	KT_EXPECT_EQ(sys_socket(tfam, SOCK_DGRAM, 0), -EAFNOSUPPORT); // not registered yet
	family_guard fam;
	KT_EXPECT_EQ(sock_register(&tfam_family), -EEXIST);
	KT_EXPECT_EQ(sys_socket(NPROTO, SOCK_DGRAM, 0), -EAFNOSUPPORT);
	KT_EXPECT_EQ(sys_socket(-1, SOCK_DGRAM, 0), -EAFNOSUPPORT);
	KT_EXPECT_EQ(sys_socket(4, SOCK_DGRAM, 0), -EAFNOSUPPORT);
	KT_EXPECT_EQ(sys_socket(tfam, SOCK_MAX, 0), -EINVAL);
	KT_EXPECT_EQ(sys_socket(tfam, -1, 0), -EINVAL);
	int before = sockets_in_use;
	KT_EXPECT_EQ(sys_socket(tfam, SOCK_DGRAM, 99), -EPROTONOSUPPORT);
	KT_EXPECT_EQ(sockets_in_use, before); // the failed socket went again
	int fd = sys_socket(tfam, SOCK_DGRAM, 7);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(seen.protocol, 7);
	KT_EXPECT_EQ(sockets_in_use, before + 1);
	socket *s = socket_of(fd);
	KT_EXPECT(s && s->type == SOCK_DGRAM && s->state == SS_UNCONNECTED && s->sk);
	KT_EXPECT(s && s->sk->sleep == &s->wait && s->sk->type == SOCK_DGRAM);
	KT_EXPECT(s && S_ISSOCK(s->inode->i_mode) && (s->inode->i_mode & 0777) == 0777);
	// A socket has no position and no path to open it by.
	char b[4];
	KT_EXPECT_EQ(sys_lseek((unsigned)fd, 0, 0), -ESPIPE);
	KT_EXPECT_EQ(sys_pread((unsigned)fd, b, 4, 0, 0), -ESPIPE);
	KT_EXPECT_EQ(s->inode->i_fop->open(s->inode, nullptr), -ENXIO);
	// It lives in sockfs, under a name made of its inode number.
	::statfs sf = {};
	KT_EXPECT_EQ(sys_fstatfs((unsigned)fd, &sf), 0);
	KT_EXPECT(sf.f_type == 0x534F434B && sf.f_bsize == 1024 && sf.f_namelen == 255);
	char want[16];
	snprintf(want, sizeof(want), "[%lu]", (unsigned long)s->inode->i_ino);
	KT_EXPECT(!strcmp(reinterpret_cast<const char *>(s->file->f_dentry->d_name.name), want));
	KT_EXPECT(s->file->f_vfsmnt == sock_mnt && s->file->f_flags == O_RDWR);
	KT_EXPECT_EQ(sys_close((unsigned)fd), 0);
	KT_EXPECT_EQ(sockets_in_use, before);
	// A descriptor that is not a socket.
	int p[2];
	KT_EXPECT_EQ(do_pipe(p), 0);
	KT_EXPECT_EQ(sys_listen(p[0], 1), -ENOTSOCK);
	KT_EXPECT_EQ(sys_listen(200, 1), -EBADF);
	sys_close((unsigned)p[0]);
	sys_close((unsigned)p[1]);
	return 0;
}

KTEST(socket_family_table_and_creation)
{
	in_child(family_table);
}

// A socket's inode comes from the slab with its private area as the last inode left it: the
// socket must start clear all the same. An inode whose private area is scribbled on is freed,
// and the next socket is made in that same record; a plain new inode made there afterwards
// still has the whole area cleared.
KTEST(socket_made_in_a_used_inode_starts_clear)
{
	super_block *sb = sock_mnt->mnt_sb;
	inode *used = new_inode(sb);
	KT_EXPECT(used);
	if (!used)
		return;
	memset(&used->u, 0xa5, sizeof(used->u));
	iput(used);
	int live = sockets_in_use;
	socket *s = sock_alloc();
	KT_EXPECT(s);
	if (!s)
		return;
	KT_EXPECT(s->inode == used); // the slab hands back the record just freed
	KT_EXPECT(s->state == SS_UNCONNECTED && s->flags == 0 && !s->ops && !s->fasync_list);
	KT_EXPECT(!s->file && !s->sk && s->type == 0 && s->passcred == 0);
	KT_EXPECT(s->wait.empty());
	KT_EXPECT(s->inode->i_sock == 1 && socki_lookup(s->inode) == s);
	KT_EXPECT_EQ(sockets_in_use, live + 1);
	memset(reinterpret_cast<u8 *>(s) + sizeof(*s), 0x5a, sizeof(s->inode->u) - sizeof(*s));
	sock_release(s);
	KT_EXPECT_EQ(sockets_in_use, live);

	inode *fresh = new_inode(sb);
	KT_EXPECT(fresh);
	if (!fresh)
		return;
	KT_EXPECT(fresh == used);
	bool clear = true;
	for (u32 w : fresh->u.words)
		clear = clear && w == 0;
	KT_EXPECT(clear);
	iput(fresh);
}

// --- what the calls hand the family ---------------------------------------------------------

int calls(void *)
{
	family_guard fam;
	int fd = sys_socket(tfam, SOCK_DGRAM, 0);
	char addr[130] = {5, 6};
	KT_EXPECT_EQ(sys_bind(fd, (unsigned long)addr, 129), -EINVAL);
	KT_EXPECT_EQ(sys_bind(fd, (unsigned long)addr, -1), -EINVAL);
	KT_EXPECT_EQ(sys_bind(fd, (unsigned long)addr, 0), 0);
	KT_EXPECT_EQ(seen.bind_len, 0);
	KT_EXPECT_EQ(sys_bind(fd, (unsigned long)addr, 128), 0);
	KT_EXPECT(seen.bind_len == 128 && seen.bind_first == 5);
	static const int backlogs[] = {1000, -1, 128, 5};
	for (int b : backlogs) {
		seen.backlog = 0;
		KT_EXPECT_EQ(sys_listen(fd, b), 0);
		KT_EXPECT_EQ(seen.backlog, b == 5 ? 5 : 128);
	}
	KT_EXPECT_EQ(sys_fcntl((unsigned)fd, F_SETFL, O_NONBLOCK), 0);
	KT_EXPECT_EQ(sys_connect(fd, (unsigned long)addr, 16), 0);
	KT_EXPECT(seen.connect_flags & O_NONBLOCK);
	KT_EXPECT_EQ(sys_shutdown(fd, 2), 0);
	KT_EXPECT_EQ(seen.how, 2);

	// The name into a 4-byte buffer: 4 bytes copied, the full length written back.
	u8 name[8];
	memset(name, 0xee, sizeof(name));
	int len = 4;
	KT_EXPECT_EQ(sys_getsockname(fd, (unsigned long)name, (unsigned long)&len), 0);
	KT_EXPECT_EQ(len, 16);
	KT_EXPECT(name[0] == 0x30 && name[3] == 0x33 && name[4] == 0xee);
	len = 16;
	KT_EXPECT_EQ(sys_getpeername(fd, (unsigned long)name, (unsigned long)&len), -ENOTCONN);
	len = -1;
	KT_EXPECT_EQ(sys_getsockname(fd, (unsigned long)name, (unsigned long)&len), -EINVAL);

	// Through socketcall: the same calls with their arguments in a block.
	unsigned long args[6] = {(unsigned long)fd, 77};
	KT_EXPECT_EQ(sys_socketcall(SYS_LISTEN, (unsigned long)args), 0);
	KT_EXPECT_EQ(seen.backlog, 77);
	KT_EXPECT_EQ(sys_socketcall(0, (unsigned long)args), -EINVAL);
	KT_EXPECT_EQ(sys_socketcall(18, (unsigned long)args), -EINVAL);
	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	KT_EXPECT_EQ(sys_socketcall(SYS_LISTEN, (unsigned long)args), -EFAULT);
	set_fs(old);

	// ioctl reaches the family; fcntl's owner commands are the sock's.
	KT_EXPECT_EQ(sys_ioctl((unsigned)fd, 0x1234, 41), 42);
	int pid = current->pid;
	KT_EXPECT_EQ(sys_fcntl((unsigned)fd, F_SETOWN, (unsigned long)pid), 0);
	KT_EXPECT_EQ(sock_of(fd)->owner, pid);
	KT_EXPECT_EQ(sys_fcntl((unsigned)fd, F_SETOWN, (unsigned long)-current->pgrp), 0);
	KT_EXPECT_EQ(sock_of(fd)->owner, -current->pgrp);
	const u32 caps = current->cap_effective;
	current->cap_effective = caps & ~(1u << CAP_KILL);
	KT_EXPECT_EQ(sys_fcntl((unsigned)fd, F_SETOWN, (unsigned long)(pid + 1000)), -EPERM);
	current->cap_effective = caps;
	KT_EXPECT_EQ(sys_fcntl((unsigned)fd, F_SETOWN, (unsigned long)(pid + 1000)), 0);
	KT_EXPECT_EQ(sock_fcntl(socket_of(fd)->file, F_GETOWN, 0), pid + 1000);
	KT_EXPECT_EQ(sock_fcntl(socket_of(fd)->file, 99, 0), -EINVAL);
	sys_close((unsigned)fd);
	return 0;
}

KTEST(socket_calls_hand_the_family_checked_arguments)
{
	in_child(calls);
}

// --- data through a pair ----------------------------------------------------------------------

int transfer(void *)
{
	family_guard fam;
	int fds[2];
	pair(fds);
	KT_EXPECT_EQ(sys_send(fds[0], (unsigned long)"hello", 5, 0), 5);
	char buf[16] = {};
	KT_EXPECT_EQ(sys_recv(fds[1], (unsigned long)buf, sizeof(buf), 0), 5);
	KT_EXPECT(!memcmp(buf, "hello", 5));
	KT_EXPECT_EQ(sys_recv(fds[1], (unsigned long)buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
	// read and write are a receive and a send.
	KT_EXPECT_EQ(sys_write((unsigned)fds[1], "abc", 3), 3);
	KT_EXPECT_EQ(sys_read((unsigned)fds[0], buf, 2), 2);
	KT_EXPECT_EQ(sys_write((unsigned)fds[1], "", 0), 0);
	// The sender's name comes back in full when asked for.
	KT_EXPECT_EQ(sys_send(fds[0], (unsigned long)"xy", 2, 0), 2);
	u8 from[8] = {};
	int fromlen = 8;
	KT_EXPECT_EQ(sys_recvfrom(fds[1], (unsigned long)buf, 1, 0, (unsigned long)from,
				  (unsigned long)&fromlen),
		     1);
	KT_EXPECT(fromlen == 3 && from[0] == tfam && from[2] == 0x77);
	// A non-blocking file adds don't-wait to what the family sees.
	KT_EXPECT_EQ(sys_fcntl((unsigned)fds[0], F_SETFL, O_NONBLOCK), 0);
	KT_EXPECT_EQ(sys_send(fds[0], (unsigned long)"z", 1, MSG_EOR), 1);
	KT_EXPECT_EQ(seen.send_flags, (u32)(MSG_EOR | MSG_DONTWAIT));

	// sendmsg: the iovec array's size rules and where the array and control area live.
	static iovec iov[1025];
	char data[17] = "0123456789abcdef";
	for (auto &v : iov)
		v = {(u32)(unsigned long)data, 1};
	msghdr m = {};
	m.msg_iov = (u32)(unsigned long)iov;
	m.msg_iovlen = 1025;
	KT_EXPECT_EQ(sys_sendmsg(fds[0], (unsigned long)&m, 0), -EINVAL);
	m.msg_iovlen = 9;
	KT_EXPECT_EQ(sys_sendmsg(fds[0], (unsigned long)&m, 0), 9);
	KT_EXPECT_EQ(seen.send_optmem, 9 * 8);
	KT_EXPECT_EQ(sock_of(fds[0])->optmem_alloc, 0);
	m.msg_iovlen = 8;
	KT_EXPECT_EQ(sys_sendmsg(fds[0], (unsigned long)&m, 0), 8);
	KT_EXPECT_EQ(seen.send_optmem, 0);
	// A control message of another level, 33 bytes long: allocated; 32 bytes: on the stack.
	alignas(4) u8 ctl[40] = {};
	cmsghdr *c = reinterpret_cast<cmsghdr *>(ctl);
	*c = {33, 0, 1};
	m.msg_iovlen = 1;
	m.msg_control = (u32)(unsigned long)ctl;
	m.msg_controllen = 33;
	KT_EXPECT_EQ(sys_sendmsg(fds[0], (unsigned long)&m, 0), 1);
	KT_EXPECT_EQ(seen.send_optmem, 33);
	*c = {32, 0, 1};
	m.msg_controllen = 32;
	KT_EXPECT_EQ(sys_sendmsg(fds[0], (unsigned long)&m, 0), 1);
	KT_EXPECT_EQ(seen.send_optmem, 0);
	m.msg_controllen = 0x80000000u;
	KT_EXPECT_EQ(sys_sendmsg(fds[0], (unsigned long)&m, 0), -ENOBUFS);
	KT_EXPECT_EQ(sock_of(fds[0])->optmem_alloc, 0);
	// The header is read before the descriptor is looked at.
	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	KT_EXPECT_EQ(sys_sendmsg(200, (unsigned long)&m, 0), -EFAULT);
	set_fs(old);
	KT_EXPECT_EQ(sys_sendmsg(200, (unsigned long)&m, 0), -EBADF);
	// Drain what was sent.
	while (sys_recv(fds[1], (unsigned long)buf, sizeof(buf), MSG_DONTWAIT) > 0)
		;

	// recvmsg with pass-credentials: no control area sets the truncation flag; a control area
	// gets the sender's credentials, and its length tells what was stored.
	int one = 1;
	KT_EXPECT_EQ(sys_setsockopt(fds[1], SOL_SOCKET, SO_PASSCRED, (unsigned long)&one, 4), 0);
	KT_EXPECT_EQ(sys_send(fds[0], (unsigned long)"a", 1, 0), 1);
	KT_EXPECT_EQ(sys_send(fds[0], (unsigned long)"b", 1, 0), 1);
	iovec riov = {(u32)(unsigned long)buf, sizeof(buf)};
	msghdr r = {};
	r.msg_iov = (u32)(unsigned long)&riov;
	r.msg_iovlen = 1;
	KT_EXPECT_EQ(sys_recvmsg(fds[1], (unsigned long)&r, 0), 1);
	KT_EXPECT_EQ(r.msg_flags, (u32)MSG_CTRUNC);
	alignas(4) u8 rctl[64];
	memset(rctl, 0, sizeof(rctl));
	r.msg_control = (u32)(unsigned long)rctl;
	r.msg_controllen = sizeof(rctl);
	KT_EXPECT_EQ(sys_recvmsg(fds[1], (unsigned long)&r, 0), 1);
	KT_EXPECT_EQ(r.msg_flags, 0u);
	KT_EXPECT_EQ(r.msg_controllen, 24u);
	cmsghdr *rc = reinterpret_cast<cmsghdr *>(rctl);
	KT_EXPECT(rc->cmsg_len == 24 && rc->cmsg_level == SOL_SOCKET && rc->cmsg_type == SCM_CREDENTIALS);
	ucred cr;
	memcpy(&cr, rctl + 12, sizeof(cr));
	KT_EXPECT(cr.pid == current->pid && cr.uid == current->uid && cr.gid == current->gid);
	// A name asked for but not given by the family stays as it was.
	sys_close((unsigned)fds[0]);
	sys_close((unsigned)fds[1]);
	return 0;
}

KTEST(socket_send_and_receive_through_a_pair)
{
	in_child(transfer);
}

// --- control messages ---------------------------------------------------------------------------

// A send of one byte with a rights message naming count copies of fd.
long send_rights(int sock_fd, int fd, int count)
{
	static u8 ctl[CMSG_SPACE(4 * 256)];
	cmsghdr *c = reinterpret_cast<cmsghdr *>(ctl);
	*c = {(u32)CMSG_LEN(4 * count), SOL_SOCKET, SCM_RIGHTS};
	for (int i = 0; i < count; i++)
		memcpy(ctl + 12 + 4 * i, &fd, 4);
	iovec iov = {(u32)(unsigned long)"r", 1};
	msghdr m = {};
	m.msg_iov = (u32)(unsigned long)&iov;
	m.msg_iovlen = 1;
	m.msg_control = (u32)(unsigned long)ctl;
	m.msg_controllen = c->cmsg_len;
	return sys_sendmsg(sock_fd, (unsigned long)&m, 0);
}

long send_control(int sock_fd, const void *ctl, unsigned len)
{
	iovec iov = {(u32)(unsigned long)"c", 1};
	msghdr m = {};
	m.msg_iov = (u32)(unsigned long)&iov;
	m.msg_iovlen = 1;
	m.msg_control = (u32)(unsigned long)ctl;
	m.msg_controllen = len;
	return sys_sendmsg(sock_fd, (unsigned long)&m, 0);
}

int control_messages(void *)
{
	family_guard fam;
	int fds[2];
	pair(fds);
	int p[2];
	KT_EXPECT_EQ(do_pipe(p), 0);
	file *pf = fget((unsigned)p[0]);
	const int base_count = pf->f_count;

	KT_EXPECT_EQ(send_rights(fds[0], p[0], 255), 1);
	KT_EXPECT_EQ(pf->f_count, base_count + 255); // the queued message holds them
	KT_EXPECT_EQ(send_rights(fds[0], p[0], 256), -EINVAL);
	KT_EXPECT_EQ(send_rights(fds[0], -1, 1), -EBADF);
	KT_EXPECT_EQ(send_rights(fds[0], 250, 1), -EBADF);
	// Two messages of 200 each in one send: more than 255 in all.
	static u8 two[2 * CMSG_SPACE(800)];
	for (int k = 0; k < 2; k++) {
		u8 *at = two + k * CMSG_SPACE(800);
		*reinterpret_cast<cmsghdr *>(at) = {CMSG_LEN(800), SOL_SOCKET, SCM_RIGHTS};
		for (int i = 0; i < 200; i++)
			memcpy(at + 12 + 4 * i, &p[0], 4);
	}
	KT_EXPECT_EQ(send_control(fds[0], two, sizeof(two)), -EINVAL);
	KT_EXPECT_EQ(pf->f_count, base_count + 255); // the refused sends dropped what they took

	// A rights message of 14 bytes carries no descriptor.
	alignas(4) u8 ctl[32] = {};
	*reinterpret_cast<cmsghdr *>(ctl) = {14, SOL_SOCKET, SCM_RIGHTS};
	KT_EXPECT_EQ(send_control(fds[0], ctl, 16), 1);
	// Malformed areas: a short header, a message past the end, an unknown socket-level type.
	*reinterpret_cast<cmsghdr *>(ctl) = {11, SOL_SOCKET, SCM_RIGHTS};
	KT_EXPECT_EQ(send_control(fds[0], ctl, 16), -EINVAL);
	*reinterpret_cast<cmsghdr *>(ctl) = {20, SOL_SOCKET, SCM_RIGHTS};
	KT_EXPECT_EQ(send_control(fds[0], ctl, 16), -EINVAL);
	*reinterpret_cast<cmsghdr *>(ctl) = {12, SOL_SOCKET, 3};
	KT_EXPECT_EQ(send_control(fds[0], ctl, 12), -EINVAL);
	// Fewer than 12 bytes: no message at all.
	KT_EXPECT_EQ(send_control(fds[0], ctl, 8), 1);

	// Credentials: the sender's own pid, effective uid and saved gid pass without privilege;
	// another pid needs system administration; the length must be exact.
	const u32 caps = current->cap_effective;
	current->cap_effective = 0;
	current->euid = 5;
	current->sgid = 6;
	ucred cr = {current->pid, 5, 6};
	*reinterpret_cast<cmsghdr *>(ctl) = {24, SOL_SOCKET, SCM_CREDENTIALS};
	memcpy(ctl + 12, &cr, 12);
	KT_EXPECT_EQ(send_control(fds[0], ctl, 24), 1);
	cr.pid = current->pid + 1;
	memcpy(ctl + 12, &cr, 12);
	KT_EXPECT_EQ(send_control(fds[0], ctl, 24), -EPERM);
	cr = {current->pid, 7, 6};
	memcpy(ctl + 12, &cr, 12);
	KT_EXPECT_EQ(send_control(fds[0], ctl, 24), -EPERM);
	current->cap_effective = caps;
	KT_EXPECT_EQ(send_control(fds[0], ctl, 24), 1);
	current->euid = 0;
	current->sgid = 0;
	*reinterpret_cast<cmsghdr *>(ctl) = {23, SOL_SOCKET, SCM_CREDENTIALS};
	KT_EXPECT_EQ(send_control(fds[0], ctl, 24), -EINVAL);
	// Another level is the protocol's: skipped.
	*reinterpret_cast<cmsghdr *>(ctl) = {16, 0, 99};
	KT_EXPECT_EQ(send_control(fds[0], ctl, 16), 1);

	// Receiving the 255 files with room for none: truncated, and all of them closed.
	iovec riov;
	char b[4];
	msghdr r = {};
	riov = {(u32)(unsigned long)b, 1};
	r.msg_iov = (u32)(unsigned long)&riov;
	r.msg_iovlen = 1;
	KT_EXPECT_EQ(sys_recvmsg(fds[1], (unsigned long)&r, 0), 1);
	KT_EXPECT_EQ(r.msg_flags, (u32)MSG_CTRUNC);
	KT_EXPECT_EQ(pf->f_count, base_count);

	// Three files into a control area of 20 bytes: two installed and reported, the third
	// closed, the area truncated.
	while (sys_recv(fds[1], (unsigned long)b, 1, MSG_DONTWAIT) > 0)
		; // the plain messages queued before it
	KT_EXPECT_EQ(send_rights(fds[0], p[0], 3), 1);
	alignas(4) u8 rctl[20];
	memset(rctl, 0, sizeof(rctl));
	r = {};
	r.msg_iov = (u32)(unsigned long)&riov;
	r.msg_iovlen = 1;
	r.msg_control = (u32)(unsigned long)rctl;
	r.msg_controllen = sizeof(rctl);
	KT_EXPECT_EQ(sys_recvmsg(fds[1], (unsigned long)&r, 0), 1);
	KT_EXPECT_EQ(r.msg_flags, (u32)MSG_CTRUNC);
	KT_EXPECT_EQ(r.msg_controllen, 20u);
	cmsghdr *rc = reinterpret_cast<cmsghdr *>(rctl);
	KT_EXPECT(rc->cmsg_len == 20 && rc->cmsg_level == SOL_SOCKET && rc->cmsg_type == SCM_RIGHTS);
	int got[2];
	memcpy(got, rctl + 12, 8);
	KT_EXPECT_EQ(pf->f_count, base_count + 2);
	file *g0 = fget((unsigned)got[0]);
	KT_EXPECT(g0 == pf);
	if (g0)
		fput(g0);
	sys_close((unsigned)got[0]);
	sys_close((unsigned)got[1]);
	KT_EXPECT_EQ(pf->f_count, base_count);

	fput(pf);
	sys_close((unsigned)p[0]);
	sys_close((unsigned)p[1]);
	sys_close((unsigned)fds[0]);
	sys_close((unsigned)fds[1]);
	return 0;
}

KTEST(socket_control_messages_and_passed_files)
{
	in_child(control_messages);
}

// A list of n references to f, as a receive gets it.
scm_fp *list_of(file *f, int n)
{
	scm_fp *fpl = static_cast<scm_fp *>(kmalloc(sizeof(scm_fp), gfp_kernel));
	fpl->count = n;
	for (int i = 0; i < n; i++) {
		get_file(f);
		fpl->fp[i] = f;
	}
	return fpl;
}

int detach_failures(void *)
{
	int p[2];
	KT_EXPECT_EQ(do_pipe(p), 0);
	file *pf = fget((unsigned)p[0]);
	const int base_count = pf->f_count;
	files_struct *files = current->files;
	const u32 open0 = open_words(0);

	// A fault writing the message: nothing installed, every reservation given back, the
	// files closed with the list.
	alignas(4) static u8 area[64];
	msg_header m = {};
	m.msg_control = area;
	m.msg_controllen = sizeof(area);
	scm_data scm = {{0, 0, 0}, list_of(pf, 3)};
	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	scm_detach_fds(&m, &scm);
	set_fs(old);
	KT_EXPECT_EQ(open_words(0), open0);
	KT_EXPECT(m.msg_control == area && m.msg_controllen == sizeof(area));
	KT_EXPECT(m.msg_flags & MSG_CTRUNC);
	KT_EXPECT_EQ(pf->f_count, base_count);
	KT_EXPECT(scm.fp == nullptr);
	for (int fd = 0; fd < 32; fd++)
		if (!((open0 >> fd) & 1))
			KT_EXPECT(files->fd[fd] == nullptr);

	// Out of descriptors after the first: none installed either.
	int first_free = 0;
	while ((open0 >> first_free) & 1)
		first_free++;
	unsigned long limit = current->rlim[RLIMIT_NOFILE].rlim_cur;
	current->rlim[RLIMIT_NOFILE].rlim_cur = (unsigned long)first_free + 1;
	m = {};
	m.msg_control = area;
	m.msg_controllen = sizeof(area);
	scm = {{0, 0, 0}, list_of(pf, 3)};
	scm_detach_fds(&m, &scm);
	current->rlim[RLIMIT_NOFILE].rlim_cur = limit;
	KT_EXPECT_EQ(open_words(0), open0);
	KT_EXPECT(m.msg_flags & MSG_CTRUNC);
	KT_EXPECT_EQ(m.msg_controllen, sizeof(area));
	KT_EXPECT_EQ(pf->f_count, base_count);

	// With room and descriptors: all three, one message of 24 bytes.
	m = {};
	m.msg_control = area;
	m.msg_controllen = sizeof(area);
	scm = {{0, 0, 0}, list_of(pf, 3)};
	scm_detach_fds(&m, &scm);
	KT_EXPECT_EQ(m.msg_flags, 0u);
	KT_EXPECT(m.msg_control == area + 24 && m.msg_controllen == sizeof(area) - 24);
	KT_EXPECT_EQ(pf->f_count, base_count + 3);
	int fds[3];
	memcpy(fds, area + 12, sizeof(fds));
	for (int fd : fds) {
		KT_EXPECT(files->fd[fd] == pf);
		sys_close((unsigned)fd);
	}
	KT_EXPECT_EQ(open_words(0), open0);

	fput(pf);
	sys_close((unsigned)p[0]);
	sys_close((unsigned)p[1]);
	return 0;
}

KTEST(socket_failed_descriptor_passing_leaves_the_receivers_table_as_it_was)
{
	in_child(detach_failures);
}

int put_cmsg_room(void *)
{
	alignas(4) static u8 area[32];
	memset(area, 0, sizeof(area));
	msg_header m = {};
	m.msg_control = area;
	m.msg_controllen = 20;
	u8 data[16];
	for (int i = 0; i < 16; i++)
		data[i] = (u8)i;
	KT_EXPECT_EQ(put_cmsg(&m, SOL_SOCKET, SO_TIMESTAMP, 16, data), 0);
	cmsghdr *c = reinterpret_cast<cmsghdr *>(area);
	KT_EXPECT(c->cmsg_len == 20 && c->cmsg_type == SO_TIMESTAMP);
	KT_EXPECT(area[12] == 0 && area[19] == 7 && area[20] == 0);
	KT_EXPECT(m.msg_flags & MSG_CTRUNC);
	KT_EXPECT(m.msg_controllen == 0 && m.msg_control == area + 20);
	// No room at all: only the flag.
	m.msg_flags = 0;
	KT_EXPECT_EQ(put_cmsg(&m, SOL_SOCKET, SO_TIMESTAMP, 4, data), 0);
	KT_EXPECT(m.msg_flags & MSG_CTRUNC);
	// A record with padding: the next one starts on a 4-byte boundary.
	m = {};
	m.msg_control = area;
	m.msg_controllen = 32;
	KT_EXPECT_EQ(put_cmsg(&m, 0, 1, 3, data), 0);
	KT_EXPECT(c->cmsg_len == 15 && m.msg_control == area + 16 && m.msg_controllen == 16);
	KT_EXPECT_EQ(m.msg_flags, 0u);
	return 0;
}

KTEST(socket_put_cmsg_truncates_to_the_room_left)
{
	in_child(put_cmsg_room);
}

// --- socket-level options -----------------------------------------------------------------------

int setint(int fd, int opt, int v, int len = 4)
{
	return (int)sys_setsockopt(fd, SOL_SOCKET, opt, (unsigned long)&v, len);
}

int getint(int fd, int opt, int len = 4)
{
	int v = -12345;
	long r = sys_getsockopt(fd, SOL_SOCKET, opt, (unsigned long)&v, (unsigned long)&len);
	return r ? (int)r : v;
}

struct tv32 {
	s32 sec, usec;
};

int options(void *)
{
	family_guard fam;
	int fds[2];
	pair(fds);
	int fd = fds[0];
	sock *sk = sock_of(fd);
	KT_EXPECT_EQ(sysctl_wmem_max, 32767); // a 16 MiB machine
	struct {
		int opt, set, got;
	} cases[] = {
		{SO_SNDBUF, 1000, 2048},   {SO_SNDBUF, 100000, 65534}, {SO_SNDBUF, -1, 65534},
		{SO_RCVBUF, 100, 256},     {SO_RCVBUF, -1, 65534},     {SO_RCVBUF, 5000, 10000},
		{SO_RCVLOWAT, 0, 1},       {SO_RCVLOWAT, -5, 0x7fffffff}, {SO_RCVLOWAT, 9, 9},
		{SO_REUSEADDR, 7, 1},      {SO_KEEPALIVE, 3, 1},       {SO_BROADCAST, 0, 0},
		{SO_PRIORITY, 6, 6},       {SO_TIMESTAMP, 2, 1},       {SO_OOBINLINE, 1, 1},
		{SO_NO_CHECK, 1, 1},       {SO_BSDCOMPAT, 1, 1},       {SO_DONTROUTE, 9, 1},
		{SO_PASSCRED, 5, 1},
	};
	for (auto &c : cases) {
		KT_EXPECT_EQ(setint(fd, c.opt, c.set), 0);
		int got = getint(fd, c.opt);
		if (got != c.got)
			ktest_fail(__FILE__, __LINE__, "option %#x set %d: read %d, not %d", c.opt, c.set,
				   got, c.got);
	}
	KT_EXPECT(sk->user_locks & SOCK_SNDBUF_LOCK);
	KT_EXPECT(sk->user_locks & SOCK_RCVBUF_LOCK);
	// A length below 4 fails every option, known or not.
	KT_EXPECT_EQ(setint(fd, SO_REUSEADDR, 1, 3), -EINVAL);
	KT_EXPECT_EQ(setint(fd, 25, 1, 3), -EINVAL);
	KT_EXPECT_EQ(setint(fd, 25, 1), -ENOPROTOOPT);
	KT_EXPECT_EQ(getint(fd, 25), -ENOPROTOOPT);
	KT_EXPECT_EQ(setint(fd, SO_TYPE, 1), -ENOPROTOOPT);
	KT_EXPECT_EQ(setint(fd, SO_SNDLOWAT, 1), -ENOPROTOOPT);
	KT_EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_DEBUG, 0, -1), -EINVAL);
	KT_EXPECT_EQ(getint(fd, SO_TYPE), SOCK_DGRAM);
	KT_EXPECT_EQ(getint(fd, SO_SNDLOWAT), 1);
	KT_EXPECT_EQ(getint(fd, SO_ACCEPTCONN), 0);
	// Another level goes to the family, which has none.
	int v = 1;
	KT_EXPECT_EQ(sys_setsockopt(fd, 0, 1, (unsigned long)&v, 4), -EOPNOTSUPP);

	// Privilege: debug on and priorities above 6.
	const u32 caps = current->cap_effective;
	current->cap_effective = 0;
	KT_EXPECT_EQ(setint(fd, SO_DEBUG, 1), -EACCES);
	KT_EXPECT_EQ(setint(fd, SO_DEBUG, 0), 0);
	KT_EXPECT_EQ(setint(fd, SO_PRIORITY, 7), -EPERM);
	KT_EXPECT_EQ(getint(fd, SO_PRIORITY), 6);
	current->cap_effective = caps;
	KT_EXPECT_EQ(setint(fd, SO_PRIORITY, 7), 0);
	KT_EXPECT_EQ(setint(fd, SO_DEBUG, 1), 0);

	// The read length: capped at the value's size, and written back.
	int len = 2, val = 0;
	KT_EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_TYPE, (unsigned long)&val, (unsigned long)&len), 0);
	KT_EXPECT(len == 2 && val == SOCK_DGRAM);
	len = 100;
	KT_EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_TYPE, (unsigned long)&val, (unsigned long)&len), 0);
	KT_EXPECT_EQ(len, 4);

	// Linger.
	linger l = {1, 5};
	KT_EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_LINGER, (unsigned long)&l, 8), 0);
	KT_EXPECT(sk->linger == 1 && sk->linger_time == 500);
	KT_EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_LINGER, (unsigned long)&l, 7), -EINVAL);
	l = {0, 9};
	KT_EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_LINGER, (unsigned long)&l, 8), 0);
	KT_EXPECT(sk->linger == 0 && sk->linger_time == 500);
	// Up to 21474835 seconds in ticks; more is without limit, read back as 21474836.
	static const s32 lingers[][2] = {{21474835, 21474835}, {21474836, 21474836}, {30000000, 21474836}};
	for (auto &lg : lingers) {
		l = {1, lg[0]};
		KT_EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_LINGER, (unsigned long)&l, 8), 0);
		len = 8;
		KT_EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_LINGER, (unsigned long)&l, (unsigned long)&len), 0);
		KT_EXPECT(l.l_onoff == 1 && l.l_linger == lg[1] && len == 8);
	}

	// Time-outs: microseconds rounded up to ticks, zero for no limit.
	struct {
		tv32 set;
		s32 ticks;
		tv32 back;
	} timeouts[] = {
		{{1, 500000}, 150, {1, 500000}}, {{0, 1}, 1, {0, 10000}}, {{0, 0}, 0x7fffffff, {0, 0}},
		{{21474834, 0}, 2147483400, {21474834, 0}}, {{21474835, 0}, 0x7fffffff, {0, 0}},
		{{3, 0}, 300, {3, 0}},
	};
	for (auto &t : timeouts) {
		KT_EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, (unsigned long)&t.set, 8), 0);
		KT_EXPECT_EQ(sk->rcv_timeout, t.ticks);
		tv32 back = {-1, -1};
		len = 8;
		KT_EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, (unsigned long)&back,
					    (unsigned long)&len),
			     0);
		KT_EXPECT(back.sec == t.back.sec && back.usec == t.back.usec);
	}
	tv32 snd = {2, 0};
	KT_EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, (unsigned long)&snd, 8), 0);
	KT_EXPECT_EQ(sk->snd_timeout, 200);
	KT_EXPECT_EQ(sys_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, (unsigned long)&snd, 4), -EINVAL);

	// The error is taken once; then the soft error.
	sk->err = 111;
	sk->err_soft = 113;
	KT_EXPECT_EQ(getint(fd, SO_ERROR), 111);
	KT_EXPECT_EQ(getint(fd, SO_ERROR), 113);
	KT_EXPECT_EQ(getint(fd, SO_ERROR), 0);

	// The peer's credentials and name.
	ucred pc = {};
	len = 100;
	KT_EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_PEERCRED, (unsigned long)&pc, (unsigned long)&len), 0);
	KT_EXPECT(len == 12 && pc.pid == 0 && pc.uid == -1 && pc.gid == -1);
	u8 name[20];
	len = 16;
	KT_EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_PEERNAME, (unsigned long)name, (unsigned long)&len), 0);
	KT_EXPECT(len == 16 && name[0] == 0x30 && name[15] == 0x3f);
	len = 20;
	KT_EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_PEERNAME, (unsigned long)name, (unsigned long)&len), -EINVAL);
	sys_close((unsigned)fds[1]); // no peer any more
	len = 16;
	KT_EXPECT_EQ(sys_getsockopt(fd, SOL_SOCKET, SO_PEERNAME, (unsigned long)name, (unsigned long)&len), -ENOTCONN);
	sys_close((unsigned)fd);
	return 0;
}

KTEST(socket_level_options)
{
	in_child(options);
}

// --- the sock record ------------------------------------------------------------------------------

int write_space_calls;
void count_write_space(sock *)
{
	write_space_calls++;
}

skbuff *backlogged[4];
int backlog_seen;
int record_backlog(sock *sk, skbuff *skb)
{
	KT_EXPECT(sk->lock.users == 1);
	KT_EXPECT(skb->next == nullptr);
	if (backlog_seen < 4)
		backlogged[backlog_seen] = skb;
	backlog_seen++;
	kfree_skb(skb);
	return 0;
}

int sock_record(void *)
{
	family_guard fam;
	int fds[2];
	pair(fds);
	sock *sk = sock_of(fds[0]);
	socket *so = socket_of(fds[0]);

	// Option memory: the sum must stay below the limit.
	KT_EXPECT(sock_kmalloc(sk, 10240, gfp_kernel) == nullptr);
	KT_EXPECT(sock_kmalloc(sk, -1, gfp_kernel) == nullptr);
	void *m = sock_kmalloc(sk, 10239, gfp_kernel);
	KT_EXPECT(m != nullptr);
	KT_EXPECT_EQ(sk->optmem_alloc, 10239);
	KT_EXPECT(sock_kmalloc(sk, 1, gfp_kernel) == nullptr);
	sock_kfree_s(sk, m, 10239);
	KT_EXPECT_EQ(sk->optmem_alloc, 0);

	// Send buffers: refused at the limit unless forced; freeing one gives the space back and
	// tells the writers, unless the protocol does that itself.
	sk->write_space = count_write_space;
	write_space_calls = 0;
	sk->wmem_alloc = sk->sndbuf;
	KT_EXPECT(sock_wmalloc(sk, 100, 0, gfp_kernel) == nullptr);
	skbuff *forced = sock_wmalloc(sk, 100, 1, gfp_kernel);
	KT_EXPECT(forced != nullptr);
	KT_EXPECT_EQ(sk->wmem_alloc, sk->sndbuf + (int)forced->truesize);
	int refs = sk->refcount;
	kfree_skb(forced);
	KT_EXPECT_EQ(sk->wmem_alloc, sk->sndbuf);
	KT_EXPECT_EQ(sk->refcount, refs - 1);
	KT_EXPECT_EQ(write_space_calls, 1);
	sk->own_write_space = 1;
	kfree_skb(sock_wmalloc(sk, 100, 1, gfp_kernel));
	KT_EXPECT_EQ(write_space_calls, 1);
	sk->own_write_space = 0;

	// A full sock without waiting: EAGAIN, with the socket's no-space flags set.
	int err = 0;
	so->flags = 0;
	KT_EXPECT(sock_alloc_send_skb(sk, 10, 1, &err) == nullptr);
	KT_EXPECT_EQ(err, -EAGAIN);
	KT_EXPECT_EQ(so->flags, (1u << SOCK_ASYNC_NOSPACE) | (1u << SOCK_NOSPACE));
	sk->err = 111;
	KT_EXPECT(sock_alloc_send_skb(sk, 10, 1, &err) == nullptr);
	KT_EXPECT(err == -111 && sk->err == 0);
	sk->wmem_alloc = 0;
	sk->shutdown = SEND_SHUTDOWN;
	KT_EXPECT(sock_alloc_send_skb(sk, 10, 0, &err) == nullptr);
	KT_EXPECT_EQ(err, -EPIPE);
	sk->shutdown = 0;
	// Page data: a linear header and whole pages of fragments, charged with them.
	skbuff *paged = sock_alloc_send_pskb(sk, 64, 5000, 1, &err);
	KT_EXPECT(paged != nullptr);
	if (paged) {
		KT_EXPECT_EQ(skb_shinfo(paged)->nr_frags, 2u);
		KT_EXPECT(skb_shinfo(paged)->frags[0].size == 4096 && skb_shinfo(paged)->frags[1].size == 904);
		KT_EXPECT_EQ(sk->wmem_alloc, (int)paged->truesize);
		KT_EXPECT_EQ(paged->truesize, 64 + sizeof(skbuff) + 5000);
		kfree_skb(paged);
	}
	KT_EXPECT_EQ(sk->wmem_alloc, 0);

	// The receive limit is compared with the new buffer's size added.
	sock *rk = sock_of(fds[1]);
	skbuff *b = alloc_skb(100, gfp_kernel);
	rk->rmem_alloc = rk->rcvbuf - (int)b->truesize;
	KT_EXPECT_EQ(sock_queue_rcv_skb(rk, b), -ENOMEM);
	rk->rmem_alloc = rk->rcvbuf - (int)b->truesize - 1;
	KT_EXPECT_EQ(sock_queue_rcv_skb(rk, b), 0);
	KT_EXPECT_EQ(rk->rmem_alloc, rk->rcvbuf - 1);
	skb_queue_purge(&rk->receive_queue);
	KT_EXPECT_EQ(rk->rmem_alloc, rk->rcvbuf - (int)b->truesize - 1);
	rk->rmem_alloc = 0;

	// The owner lock: buffers backlogged meanwhile reach backlog_rcv in arrival order before
	// the flag clears.
	sk->backlog_rcv = record_backlog;
	backlog_seen = 0;
	lock_sock(sk);
	KT_EXPECT_EQ(sk->lock.users, 1u);
	skbuff *q[3];
	for (auto &x : q) {
		x = alloc_skb(8, gfp_kernel);
		sock_add_backlog(sk, x);
	}
	release_sock(sk);
	KT_EXPECT_EQ(backlog_seen, 3);
	KT_EXPECT(backlogged[0] == q[0] && backlogged[1] == q[1] && backlogged[2] == q[2]);
	KT_EXPECT(sk->lock.users == 0 && sk->backlog.head == nullptr && sk->backlog.tail == nullptr);

	// A sock that goes with option memory still charged says so.
	sock *lost = sk_alloc(tfam, gfp_kernel, 1);
	sock_init_data(nullptr, lost);
	KT_EXPECT(lost->sleep == nullptr && lost->refcount == 1 && lost->state == TCP_CLOSE);
	lost->optmem_alloc = 24;
	u32 start = log_end;
	sock_put(lost);
	KT_EXPECT(logged_since(start, "<7>sk_free: optmem leakage (24 bytes) detected."));

	sys_close((unsigned)fds[0]);
	sys_close((unsigned)fds[1]);
	return 0;
}

KTEST(socket_sock_accounting_and_owner_lock)
{
	in_child(sock_record);
}

// --- datagram receive ---------------------------------------------------------------------------

int datagrams(void *)
{
	family_guard fam;
	int fds[2];
	pair(fds);
	sock *sk = sock_of(fds[1]);
	int err = 1;
	KT_EXPECT(skb_recv_datagram(sk, 0, 1, &err) == nullptr);
	KT_EXPECT_EQ(err, -EAGAIN);
	// A time-out of one tick: EAGAIN once it has passed.
	sk->rcv_timeout = 1;
	unsigned long t0 = jiffies;
	KT_EXPECT(skb_recv_datagram(sk, 0, 0, &err) == nullptr);
	KT_EXPECT_EQ(err, -EAGAIN);
	KT_EXPECT(jiffies - t0 >= 1);
	sk->rcv_timeout = SOCK_NO_TIMEOUT;
	sk->err = 111;
	KT_EXPECT(skb_recv_datagram(sk, 0, 0, &err) == nullptr);
	KT_EXPECT(err == -111 && sk->err == 0);
	// Peek, then receive: the same buffer twice.
	KT_EXPECT_EQ(sys_send(fds[0], (unsigned long)"pk", 2, 0), 2);
	skbuff *a = skb_recv_datagram(sk, MSG_PEEK, 0, &err);
	skbuff *b = skb_recv_datagram(sk, 0, 0, &err);
	KT_EXPECT(a && a == b && a->users == 2);
	skb_free_datagram(sk, a);
	KT_EXPECT(b->users == 1);
	skb_free_datagram(sk, b);
	// A receive after shutdown: no buffer, no error.
	sk->shutdown = RCV_SHUTDOWN;
	err = 1;
	KT_EXPECT(skb_recv_datagram(sk, 0, 0, &err) == nullptr);
	KT_EXPECT_EQ(err, 0);
	sk->shutdown = 0;

	// Poll of a datagram socket.
	socket *so = socket_of(fds[1]);
	KT_EXPECT_EQ(datagram_poll(so->file, so, nullptr), 0x104u);
	sk->err = 5;
	KT_EXPECT_EQ(datagram_poll(so->file, so, nullptr), 0x10cu);
	sk->err = 0;
	KT_EXPECT_EQ(sys_send(fds[0], (unsigned long)"x", 1, 0), 1);
	KT_EXPECT_EQ(datagram_poll(so->file, so, nullptr), 0x145u);
	sk->shutdown = SHUTDOWN_MASK;
	KT_EXPECT_EQ(datagram_poll(so->file, so, nullptr) & 0x51u, 0x51u);
	sk->shutdown = 0;
	// No room to write: not writable, and the socket asks for the write-space signal.
	so->flags = 0;
	sk->wmem_alloc = sk->sndbuf;
	KT_EXPECT_EQ(datagram_poll(so->file, so, nullptr) & 0x104u, 0u);
	KT_EXPECT(so->flags & (1u << SOCK_ASYNC_NOSPACE));
	sk->wmem_alloc = 0;

	sys_close((unsigned)fds[0]);
	sys_close((unsigned)fds[1]);
	return 0;
}

KTEST(socket_datagram_receive_and_poll)
{
	in_child(datagrams);
}

// --- asynchronous notification -------------------------------------------------------------

bool pending(int sig)
{
	return sigismember(&current->pending.signal, sig);
}

int async_notification(void *)
{
	family_guard fam;
	int fds[2];
	pair(fds);
	socket *so = socket_of(fds[1]);
	KT_EXPECT_EQ(sock_wake_async(so, SOCK_WAKE_IO, POLL_IN), -1); // nobody subscribed
	KT_EXPECT_EQ(sock_wake_async(nullptr, SOCK_WAKE_IO, POLL_IN), -1);
	KT_EXPECT_EQ(sys_fcntl((unsigned)fds[1], F_SETOWN, (unsigned long)current->pid), 0);
	KT_EXPECT_EQ(sys_fcntl((unsigned)fds[1], F_SETFL, FASYNC), 0);
	KT_EXPECT(so->fasync_list && so->fasync_list->magic == FASYNC_MAGIC &&
		  so->fasync_list->fa_fd == fds[1] && so->fasync_list->fa_next == nullptr);
	// Turning it on again keeps one entry.
	KT_EXPECT_EQ(sys_fcntl((unsigned)fds[1], F_SETFL, 0), 0);
	KT_EXPECT(so->fasync_list == nullptr);
	KT_EXPECT_EQ(sys_fcntl((unsigned)fds[1], F_SETFL, FASYNC), 0);

	// Data arriving signals the owner, unless a reader already waits for it.
	flush_signals(current);
	KT_EXPECT_EQ(sys_send(fds[0], (unsigned long)"s", 1, 0), 1);
	KT_EXPECT(pending(SIGIO));
	flush_signals(current);
	so->flags |= 1u << SOCK_ASYNC_WAITDATA;
	KT_EXPECT_EQ(sys_send(fds[0], (unsigned long)"t", 1, 0), 1);
	KT_EXPECT(!pending(SIGIO));
	so->flags = 0;
	// Write space signals only a writer that ran out, once.
	KT_EXPECT_EQ(sock_wake_async(so, SOCK_WAKE_SPACE, POLL_OUT), 0);
	KT_EXPECT(!pending(SIGIO));
	so->flags = 1u << SOCK_ASYNC_NOSPACE;
	KT_EXPECT_EQ(sock_wake_async(so, SOCK_WAKE_SPACE, POLL_OUT), 0);
	KT_EXPECT(pending(SIGIO));
	KT_EXPECT_EQ(so->flags, 0u);
	flush_signals(current);
	// Urgent data reaches only an owner that chose a signal of its own.
	KT_EXPECT_EQ(sock_wake_async(so, SOCK_WAKE_URG, POLL_IN), 0);
	KT_EXPECT(!pending(SIGURG) && !pending(SIGIO));
	KT_EXPECT_EQ(sys_fcntl((unsigned)fds[1], F_SETSIG, SIGUSR1), 0);
	KT_EXPECT_EQ(sock_wake_async(so, SOCK_WAKE_URG, POLL_IN), 0);
	KT_EXPECT(pending(SIGUSR1) && !pending(SIGIO));
	flush_signals(current);

	// The last close takes the file off the list before the socket goes.
	u32 start = log_end;
	sys_close((unsigned)fds[1]);
	KT_EXPECT(!logged_since(start, "fasync list not empty"));
	sys_close((unsigned)fds[0]);
	return 0;
}

KTEST(socket_asynchronous_notification)
{
	in_child(async_notification);
}

// --- I/O vectors ---------------------------------------------------------------------------------

int vectors(void *)
{
	static char area[16];
	iovec user[2] = {{(u32)(unsigned long)area, 0x7fffffff}, {(u32)(unsigned long)area, 1}};
	iovec k[2];
	alignas(4) char name[MAX_SOCK_ADDR];
	msg_header m = {};
	m.msg_name = (void *)0x1234; // not looked at with a length of 0
	m.msg_iov = user;
	m.msg_iovlen = 2;
	KT_EXPECT_EQ(verify_iovec(&m, k, name, VERIFY_READ), -EMSGSIZE);
	KT_EXPECT(m.msg_name == nullptr);
	m.msg_iov = user;
	user[0].iov_len = 5;
	KT_EXPECT_EQ(verify_iovec(&m, k, name, VERIFY_READ), 6);
	KT_EXPECT(m.msg_iov == k && k[0].iov_len == 5);

	// From an offset equal to the first element's length: the second element's bytes.
	static char one[3] = {'a', 'b', 'c'}, two[3] = {'d', 'e', 'f'}, three[2] = {'g', 'h'};
	iovec v[3] = {{(u32)(unsigned long)one, 3}, {(u32)(unsigned long)two, 3},
		      {(u32)(unsigned long)three, 2}};
	char out[8] = {};
	KT_EXPECT_EQ(memcpy_fromiovecend(out, v, 3, 4), 0);
	KT_EXPECT(!memcmp(out, "defg", 4));
	KT_EXPECT(v[0].iov_len == 3 && v[0].iov_base == (u32)(unsigned long)one);
	// The checksumming copy over 3, 3 and 2 bytes sums as the flat 8 bytes do.
	u32 sum = 0;
	KT_EXPECT_EQ(csum_partial_copy_fromiovecend(out, v, 0, 8, &sum), 0);
	KT_EXPECT(!memcmp(out, "abcdefgh", 8));
	u32 flat = csum_partial("abcdefgh", 8, 0);
	auto fold = [](u32 s) {
		s = (s & 0xffff) + (s >> 16);
		return (s & 0xffff) + (s >> 16);
	};
	KT_EXPECT_EQ(fold(sum), fold(flat));
	sum = 0;
	KT_EXPECT_EQ(csum_partial_copy_fromiovecend(out, v, 1, 6, &sum), 0);
	KT_EXPECT_EQ(fold(sum), fold(csum_partial("bcdefg", 6, 0)));
	// The consuming copies advance the elements.
	iovec c[2] = {{(u32)(unsigned long)one, 3}, {(u32)(unsigned long)two, 3}};
	KT_EXPECT_EQ(memcpy_toiovec(c, "XYZW", 4), 0);
	KT_EXPECT(!memcmp(one, "XYZ", 3) && two[0] == 'W');
	KT_EXPECT(c[0].iov_len == 0 && c[1].iov_len == 2 && c[1].iov_base == (u32)(unsigned long)two + 1);
	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	iovec bad = {(u32)(unsigned long)one, 3};
	KT_EXPECT_EQ(memcpy_fromiovec(out, &bad, 3), -EFAULT);
	set_fs(old);

	// A datagram copied with its checksum checked: 8 header bytes and 12 of data, whose sum
	// comes out all ones; copied into one element that holds it, or checked before a copy into
	// elements that each hold less.
	skbuff *dg = alloc_skb(32, gfp_kernel);
	u8 *d = skb_put(dg, 20);
	for (int i = 0; i < 20; i++)
		d[i] = (u8)(3 * i + 1);
	d[6] = d[7] = 0;
	u16 field = (u16)~fold(csum_partial(d, 20, 0));
	memcpy(d + 6, &field, 2);
	dg->csum = 0;
	static u8 big[32], small1[5], small2[10];
	iovec whole[2] = {{0, 0}, {(u32)(unsigned long)big, sizeof(big)}};
	KT_EXPECT_EQ(skb_copy_and_csum_datagram_iovec(dg, 8, whole), 0);
	KT_EXPECT(!memcmp(big, d + 8, 12) && whole[1].iov_len == 20 &&
		  whole[1].iov_base == (u32)(unsigned long)big + 12);
	iovec parts[2] = {{(u32)(unsigned long)small1, 5}, {(u32)(unsigned long)small2, 10}};
	KT_EXPECT_EQ(skb_copy_and_csum_datagram_iovec(dg, 8, parts), 0);
	KT_EXPECT(!memcmp(small1, d + 8, 5) && !memcmp(small2, d + 13, 7));
	d[15] ^= 0x40;
	memset(small1, 0, sizeof(small1));
	iovec parts2[2] = {{(u32)(unsigned long)small1, 5}, {(u32)(unsigned long)small2, 10}};
	KT_EXPECT_EQ(skb_copy_and_csum_datagram_iovec(dg, 8, parts2), -EINVAL);
	KT_EXPECT(small1[0] == 0); // refused before anything was copied
	iovec whole2 = {(u32)(unsigned long)big, sizeof(big)};
	KT_EXPECT_EQ(skb_copy_and_csum_datagram_iovec(dg, 8, &whole2), -EINVAL);
	kfree_skb(dg);

	// A datagram of a header alone, read into one empty element that ends a page followed by
	// the area's guard page: its sum is checked and nothing past the element is read.
	skbuff *hdr = alloc_skb(16, gfp_kernel);
	u8 *h = skb_put(hdr, 8);
	for (int i = 0; i < 8; i++)
		h[i] = (u8)(5 * i + 2);
	h[6] = h[7] = 0;
	field = (u16)~fold(csum_partial(h, 8, 0));
	memcpy(h + 6, &field, 2);
	hdr->csum = 0;
	u8 *page_area = static_cast<u8 *>(vmalloc(PAGE_SIZE));
	KT_EXPECT(page_area);
	iovec *last = reinterpret_cast<iovec *>(page_area + PAGE_SIZE - sizeof(iovec));
	*last = {(u32)(unsigned long)big, 0};
	KT_EXPECT_EQ(skb_copy_and_csum_datagram_iovec(hdr, 8, last), 0);
	h[2] ^= 1;
	KT_EXPECT_EQ(skb_copy_and_csum_datagram_iovec(hdr, 8, last), -EINVAL);
	KT_EXPECT(last->iov_len == 0 && last->iov_base == (u32)(unsigned long)big);
	vfree(page_area);
	kfree_skb(hdr);

	// The sockstat line from an offset inside it.
	char page[64];
	char *start;
	int n = socket_get_info(page, &start, 0, 64);
	KT_EXPECT(n > 14 && !strncmp(page, "sockets: used ", 14));
	int rest = socket_get_info(page, &start, 9, 64);
	KT_EXPECT(rest == n - 9 && start == page + 9 && !strncmp(start, "used ", 5));
	KT_EXPECT_EQ(socket_get_info(page, &start, 9, 3), 3);
	KT_EXPECT_EQ(socket_get_info(page, &start, n, 64), 0);
	return 0;
}

KTEST(socket_io_vectors_and_sockstat)
{
	in_child(vectors);
}

} // namespace
