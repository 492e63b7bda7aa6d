// The socket layer: the file side of every socket (the socket record in its sockfs inode), the
// operation records the families fill and register, the message descriptor, the I/O-vector
// copies, and the network core's small shared services (random numbers, log rate limit).
#pragma once

#include <abi/socket.h>
#include <abi/uio.h>
#include <asm/uaccess.h>
#include <tavro/types.h>
#include <tavro/wait.h>

struct fasync_struct;
struct file;
struct inode;
struct page;
struct poll_wait_table;
struct scm_data;
struct sock;
struct socket;
struct vm_area_struct;
struct vfsmount;

// Slots of the family table.
#define NPROTO 32

// socket.state.
#define SS_FREE 0
#define SS_UNCONNECTED 1
#define SS_CONNECTING 2
#define SS_CONNECTED 3
#define SS_DISCONNECTING 4

// socket.flags bit numbers.
#define SOCK_ASYNC_NOSPACE 0  // writers ran out of space: signal write space when it returns
#define SOCK_ASYNC_WAITDATA 1 // a reader waits: no read signal
#define SOCK_NOSPACE 2        // a sender ran out of buffer

// sock_wake_async's how.
#define SOCK_WAKE_IO 0
#define SOCK_WAKE_WAITD 1
#define SOCK_WAKE_SPACE 2
#define SOCK_WAKE_URG 3

// The poll codes the I/O signal carries (band).
#define POLL_IN 0x20001
#define POLL_OUT 0x20002
#define POLL_ERR 0x20004

// A message descriptor inside the kernel: the user's 28-byte msghdr with the name, the iovec
// array and (on send) the control area replaced by kernel copies; the iovec elements still
// point into user memory. On receive msg_control stays the user's address and is advanced by
// each control message written (put_cmsg, scm_detach_fds), so the space used is the advance.
struct msg_header {
	void *msg_name;
	s32 msg_namelen;
	iovec *msg_iov;
	u32 msg_iovlen;
	void *msg_control;
	u32 msg_controllen;
	u32 msg_flags;
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(msg_header) == sizeof(msghdr));
static_assert(__builtin_offsetof(msg_header, msg_control) == __builtin_offsetof(msghdr, msg_control));
static_assert(__builtin_offsetof(msg_header, msg_flags) == __builtin_offsetof(msghdr, msg_flags));
#endif

// The per-family, per-type operations of a socket. Every slot is filled (a family puts the
// sock_no_ defaults below in the ones it does not support); all are called in process context
// by the socket layer, and may sleep:
// - release(socket): the last close, sock_release; detaches and releases the sock.
// - bind(socket, kernel sockaddr, length), connect(..., length, file flags): the calls of the same
//   name, with the address copied in (at most 128 bytes).
// - socketpair(socket, second socket): socketpair, with both sockets created.
// - accept(listener, new socket, file flags): accept; the new socket has the listener's type and
//   ops and no sock.
// - getname(socket, 128-byte buffer, in/out length, peer): 0 local, 1 peer, 2 peer for accept and
//   the peer-name option.
// - poll(file, socket, table): the poll mask.
// - ioctl(socket, command, argument): sock_ioctl for commands it does not serve itself.
// - listen(socket, backlog), shutdown(socket, how).
// - setsockopt / getsockopt: levels other than SOL_SOCKET.
// - sendmsg(socket, message, total length, scm_data) → bytes or -errno; recvmsg(..., flags,
//   scm_data) → bytes or -errno. Through sock_sendmsg and sock_recvmsg only.
// - mmap(file, socket, region); sendpage(socket, page, offset, size, message flags).
struct socket_ops {
	int family;
	int (*release)(socket *sock);
	int (*bind)(socket *sock, sockaddr *addr, int len);
	int (*connect)(socket *sock, sockaddr *addr, int len, int flags);
	int (*socketpair)(socket *a, socket *b);
	int (*accept)(socket *sock, socket *newsock, int flags);
	int (*getname)(socket *sock, sockaddr *addr, int *len, int peer);
	unsigned (*poll)(file *f, socket *sock, poll_wait_table *wait);
	int (*ioctl)(socket *sock, unsigned cmd, unsigned long arg);
	int (*listen)(socket *sock, int backlog);
	int (*shutdown)(socket *sock, int how);
	int (*setsockopt)(socket *sock, int level, int optname, user_ptr<const void> optval,
			  int optlen);
	int (*getsockopt)(socket *sock, int level, int optname, user_ptr<void> optval,
			  user_ptr<int> optlen);
	int (*sendmsg)(socket *sock, msg_header *m, int total_len, scm_data *scm);
	int (*recvmsg)(socket *sock, msg_header *m, int total_len, int flags, scm_data *scm);
	int (*mmap)(file *f, socket *sock, vm_area_struct *vma);
	long (*sendpage)(socket *sock, page *pg, int offset, size_t size, int flags);
};

// A registered protocol family: create(socket, protocol) attaches a sock and sets the socket's
// ops, or fails with -errno (the socket layer then releases the socket).
struct family_ops {
	int family;
	int (*create)(socket *sock, int protocol);
};

// The file side of a socket. It lives in the private area of its sockfs inode: the two are
// created and freed together.
struct socket {
	s32 state;                   // SS_*
	u32 flags;                   // SOCK_ASYNC_NOSPACE ... bit numbers
	const socket_ops *ops;       // null until the family's create
	struct inode *inode;
	fasync_struct *fasync_list;  // asynchronous-notification subscribers
	struct file *file;           // null until mapped, and after release when a file remained
	struct sock *sk;             // null once the family detached it
	wait_queue wait;             // readers, writers and pollers; the sock's sleep points here
	s16 type;                    // SOCK_*
	u8 passcred;                 // SO_PASSCRED
};

// The socket of a sockfs inode (the inode's i_sock mark says it is one).
socket *socki_lookup(inode *i);

// The family table and socket creation (socket.cpp).
int sock_register(const family_ops *ops);
int sock_unregister(int family);
socket *sock_alloc();
int sock_create(int family, int type, int protocol, socket **res);
void sock_release(socket *sock);
int sock_map_fd(socket *sock);
socket *sockfd_lookup(int fd, int *err);
// The reference sockfd_lookup took.
void sockfd_put(socket *sock);
int sock_sendmsg(socket *sock, msg_header *m, int total_len);
int sock_recvmsg(socket *sock, msg_header *m, int total_len, int flags);
int move_addr_to_kernel(user_ptr<const void> uaddr, int ulen, void *kaddr);
int move_addr_to_user(const void *kaddr, int klen, user_ptr<void> uaddr, user_ptr<int> ulen);
int sock_wake_async(socket *sock, int how, int band);
// The "sockets: used" line of /proc/net/sockstat.
int socket_get_info(char *buffer, char **start, long offset, int length);
void sock_init();
// Live sockets.
extern int sockets_in_use;
// The kernel's own mount of sockfs.
extern vfsmount *sock_mnt;

// fcntl's socket commands (F_GETOWN, F_SETOWN), from the VFS's fcntl.
long sock_fcntl(file *f, unsigned cmd, unsigned long arg);

// The "net" directory of the sysctl tree, and its "core" directory.
struct sysctl_table;
extern sysctl_table net_table[];
extern sysctl_table core_table[];

// The socket system calls (user addresses as plain words); sys_socketcall reaches them too.
extern "C" {
long sys_socket(int family, int type, int protocol);
long sys_socketpair(int family, int type, int protocol, unsigned long usockvec);
long sys_bind(int fd, unsigned long umyaddr, int addrlen);
long sys_connect(int fd, unsigned long uservaddr, int addrlen);
long sys_listen(int fd, int backlog);
long sys_accept(int fd, unsigned long upeer_sockaddr, unsigned long upeer_addrlen);
long sys_getsockname(int fd, unsigned long usockaddr, unsigned long usockaddr_len);
long sys_getpeername(int fd, unsigned long usockaddr, unsigned long usockaddr_len);
long sys_send(int fd, unsigned long buff, size_t len, unsigned flags);
long sys_sendto(int fd, unsigned long buff, size_t len, unsigned flags, unsigned long addr,
		int addr_len);
long sys_recv(int fd, unsigned long ubuf, size_t size, unsigned flags);
long sys_recvfrom(int fd, unsigned long ubuf, size_t size, unsigned flags, unsigned long addr,
		  unsigned long addr_len);
long sys_shutdown(int fd, int how);
long sys_setsockopt(int fd, int level, int optname, unsigned long optval, int optlen);
long sys_getsockopt(int fd, int level, int optname, unsigned long optval, unsigned long optlen);
long sys_sendmsg(int fd, unsigned long umsg, unsigned flags);
long sys_recvmsg(int fd, unsigned long umsg, unsigned flags);
long sys_socketcall(int call, unsigned long args);
}

// The defaults of socket_ops slots a family does not support.
int sock_no_release(socket *sock);
int sock_no_bind(socket *sock, sockaddr *addr, int len);
int sock_no_connect(socket *sock, sockaddr *addr, int len, int flags);
int sock_no_socketpair(socket *a, socket *b);
int sock_no_accept(socket *sock, socket *newsock, int flags);
int sock_no_getname(socket *sock, sockaddr *addr, int *len, int peer);
unsigned sock_no_poll(file *f, socket *sock, poll_wait_table *wait);
int sock_no_ioctl(socket *sock, unsigned cmd, unsigned long arg);
int sock_no_listen(socket *sock, int backlog);
int sock_no_shutdown(socket *sock, int how);
int sock_no_setsockopt(socket *sock, int level, int optname, user_ptr<const void> optval,
		       int optlen);
int sock_no_getsockopt(socket *sock, int level, int optname, user_ptr<void> optval,
		       user_ptr<int> optlen);
int sock_no_sendmsg(socket *sock, msg_header *m, int len, scm_data *scm);
int sock_no_recvmsg(socket *sock, msg_header *m, int len, int flags, scm_data *scm);
int sock_no_mmap(file *f, socket *sock, vm_area_struct *vma);
long sock_no_sendpage(socket *sock, page *pg, int offset, size_t size, int flags);
int sock_no_fcntl(socket *sock, unsigned cmd, unsigned long arg);

// The socket-level options (sockopt.cpp).
int sock_setsockopt(socket *sock, int level, int optname, user_ptr<const void> optval,
		    int optlen);
int sock_getsockopt(socket *sock, int level, int optname, user_ptr<void> optval,
		    user_ptr<int> optlen);
int sock_set_timeout(s32 *timeo, user_ptr<const void> optval, int optlen);

// --- I/O vectors (iovec.cpp) -------------------------------------------------------------------

// verify_iovec's mode.
#define VERIFY_READ 0  // send: the name is copied in
#define VERIFY_WRITE 1 // receive: the protocol writes the name

// Copies the iovec array and (mode 0) the name in, points the message at the kernel copies;
// the total length, or -EFAULT, -EMSGSIZE.
int verify_iovec(msg_header *m, iovec *iov, void *address, int mode);
// The consuming copies: each element's base advances and its length drops by what was copied.
int memcpy_toiovec(iovec *iov, const void *kdata, int len);
int memcpy_fromiovec(void *kdata, iovec *iov, int len);
void memcpy_tokerneliovec(iovec *iov, const void *kdata, int len);
// The copies from offset bytes into the vector, which they leave as it was.
int memcpy_fromiovecend(void *kdata, const iovec *iov, int offset, int len);
int csum_partial_copy_fromiovecend(void *kdata, const iovec *iov, int offset, unsigned len,
				   u32 *csump);

// --- shared services (utils.cpp) ---------------------------------------------------------------

u32 net_random();
void net_srandom(u32 entropy);
// 1 when a network message may be printed now, 0 when it is to be dropped.
int net_ratelimit();
extern int net_msg_cost;  // ticks one message costs
extern int net_msg_burst; // ticks of credit the bucket holds
