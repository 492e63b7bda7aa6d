// The socket layer: the table of protocol families, sockfs and the socket files in it, the file
// operations of sockets, the copies of addresses and message headers, and every socket system
// call, reached through socketcall and through its own number.
#include <abi/fcntl.h>
#include <abi/signal.h>
#include <abi/stat.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <tavro/dcache.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/mount.h>
#include <tavro/net/net.h>
#include <tavro/net/scm.h>
#include <tavro/net/sock.h>
#include <tavro/poll.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/net/layers.h>
#include <tavro/task.h>
#include <tavro/time.h>
#include <tavro/user.h>

// Counts sockets from sock_alloc to sock_release, whether or not they ever get a file, so each
// path that drops a socket must go through sock_release exactly once.
int sockets_in_use;
vfsmount *sock_mnt;

#define SOCKFS_MAGIC 0x534F434B

// socki_lookup reinterprets the inode's private bytes as a socket, so a field added to socket that
// outgrows that area must stop the build here rather than overwrite what follows it.
static_assert(sizeof(socket) <= INODE_FS_PART_SIZE, "a socket lives in its inode");

namespace {

// Indexed by family number; a null slot makes sock_create answer -EAFNOSUPPORT. The table stores
// the caller's pointer, so a registered family_ops has to stay alive until it is unregistered.
const family_ops *net_families[NPROTO];

// Up to this many iovec elements of sendmsg and recvmsg, and this many bytes of a send's
// control area, live on the stack.
constexpr unsigned fast_iov = 8;
constexpr unsigned fast_ctl = 32;

// Turns a raw system call argument into a typed user pointer. It checks nothing: the address is
// first tested when a user copy goes through it.
inline user_ptr<void> uptr(unsigned long a)
{
	return user_ptr<void>(a);
}

} // namespace

// The way back is sock->inode. No check is made that the inode really holds a socket, so callers
// must know it already or test i_sock first, as sockfd_lookup does.
socket *socki_lookup(inode *i)
{
	return reinterpret_cast<socket *>(i->u.bytes);
}

// --- the family table ---------------------------------------------------------------------------

int sock_register(const family_ops *ops)
{
	if (ops->family >= NPROTO) {
		printk("<2>protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
		return -ENOBUFS;
	}
	// The first family to claim a number keeps it; a second registration leaves the table
	// untouched.
	if (net_families[ops->family])
		return -EEXIST;
	net_families[ops->family] = ops;
	return 0;
}

// Clearing a slot that is already empty also succeeds. Sockets created earlier keep working from
// their own ops pointer; only later calls of sock_create notice the change.
int sock_unregister(int family)
{
	if (family < 0 || family >= NPROTO)
		return -1;
	net_families[family] = nullptr;
	return 0;
}

// --- sockfs ---------------------------------------------------------------------------------------

namespace {

int sockfs_statfs(super_block *, statfs *buf)
{
	buf->f_type = SOCKFS_MAGIC;
	buf->f_bsize = 1024;
	buf->f_namelen = 255;
	return 0;
}

const sops sockfs_ops = {.statfs = sockfs_statfs};

// A socket's name goes with its last reference: nothing can look it up again.
int sockfs_delete_dentry(dentry *)
{
	return 1;
}
const dentry_operations sockfs_dentry_operations = {.d_delete = sockfs_delete_dentry};

super_block *sockfs_read_super(super_block *sb, void *, int)
{
	return pseudo_fs_read_super(sb, SOCKFS_MAGIC, &sockfs_ops, "socket:");
}

// FS_NOMOUNT keeps the type away from the mount system call; the one instance is the kernel's own
// mount made in sock_init.
fs_type sock_fs_type = {"sockfs", FS_NOMOUNT, sockfs_read_super, nullptr, nullptr, {}};

} // namespace

// --- sockets and their files --------------------------------------------------------------------

socket *sock_alloc()
{
	// The socket is all the inode's private area holds, and it is set whole below: clearing
	// the whole area first would cost a store for each of its words.
	inode *i = new_inode_private_unset(sock_mnt->mnt_sb);
	if (!i)
		return nullptr;
	// Marked dirty from the start, so the inode is never put on a dirty list: it has nowhere
	// to be written to.
	i->i_state = I_DIRTY;
	i->i_mode = S_IFSOCK | 0777;
	// This flag is what sockfd_lookup tests to tell a socket from any other file, before it dares
	// to treat the private area as a socket.
	i->i_sock = 1;
	i->i_uid = (u32)current->fsuid;
	i->i_gid = (u32)current->fsgid;
	i->i_atime = i->i_mtime = i->i_ctime = (u32)xtime.tv_sec;

	// The inode came with its private area unset, so nothing in the socket may be read before the
	// assignment below. In particular ops and file must be null: sock_release tests both when a
	// creation fails early.
	socket *sock = socki_lookup(i);
	*sock = socket{}; // a few stores rather than a call to memset
	sock->inode = i;
	sock->wait.init();
	sock->state = SS_UNCONNECTED;
	sockets_in_use++;
	return sock;
}

// Ends a socket in one of two ways. Without a file, the inode reference from sock_alloc is still
// the caller's and is dropped here, which ends the socket's memory too. With a file, the dentry
// holds the inode, so only the link to the file is cut and the inode goes when the dentry does.
void sock_release(socket *sock)
{
	// ops is still null when a family's create failed before choosing its operations, and then
	// there is no protocol state to release.
	if (sock->ops)
		sock->ops->release(sock);
	if (sock->fasync_list)
		printk("<3>sock_release: fasync list not empty!\n");
	sockets_in_use--;
	if (!sock->file) {
		iput(sock->inode);
		return;
	}
	sock->file = nullptr;
}

// On success the socket in *res has no file yet and belongs to the caller, who must either give it
// to sock_map_fd or end it with sock_release. On failure *res is not written.
int sock_create(int family, int type, int protocol, socket **res)
{
	// The unsigned cast folds two tests into one: -1 becomes the largest unsigned value and fails
	// the same comparison as a family that is too high.
	if ((unsigned)family >= NPROTO)
		return -EAFNOSUPPORT;
	if ((unsigned)type >= SOCK_MAX)
		return -EINVAL;
	// Old programs ask for packet sockets through PF_INET. The family is rewritten before the
	// table lookup, so PF_PACKET's create runs; the notice is printed for the first such call
	// only.
	if (family == PF_INET && type == SOCK_PACKET) {
		static bool warned;
		if (!warned) {
			warned = true;
			printk("<6>%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
		}
		family = PF_PACKET;
	}
	// Families register at start-up only: nothing is loaded on demand.
	const family_ops *ops = net_families[family];
	if (!ops)
		return -EAFNOSUPPORT;
	socket *sock = sock_alloc();
	if (!sock) {
		printk("<4>socket: no more sockets\n");
		return -ENFILE;
	}
	sock->type = (s16)type;
	int err = ops->create(sock, protocol);
	if (err < 0) {
		sock_release(sock);
		return err;
	}
	*res = sock;
	return err;
}

namespace {

// The socket's name under the sockfs root: "[inode number]", hashed by that number. Written
// digit by digit from the end rather than through the formatter: every socket and accept pays
// for this name.
dentry *sock_dentry(inode *i)
{
	// An unsigned long is 32 bits here, so the longest number has 10 digits and the name 12
	// characters with its brackets. Inode 4711 fills the last six bytes with "[4711]", and p ends
	// on the opening bracket. No terminator is written: the length goes along in this_name.
	char name[16];
	char *p = name + sizeof(name);
	*--p = ']';
	unsigned long ino = i->i_ino;
	// The loop tests at its end so that inode number 0 still yields one digit, "[0]".
	do {
		*--p = (char)('0' + ino % 10);
		ino /= 10;
	} while (ino);
	*--p = '[';
	hashed_name this_name = {reinterpret_cast<const unsigned char *>(p),
				 (u32)(name + sizeof(name) - p), i->i_ino};
	dentry *d = d_alloc(sock_mnt->mnt_sb->s_root, &this_name);
	if (!d)
		return nullptr;
	// Set before d_rehash makes the dentry visible, so its last dput finds the delete hook and
	// does not keep the name cached.
	d->d_op = &sockfs_dentry_operations;
	d_instantiate(d, i);
	d_rehash(d);
	return d;
}

extern const file_operations socket_file_ops;

} // namespace

// Gives the socket a descriptor. Everything that can fail, the number, the file and the dentry, is
// obtained before the socket is changed, so after an error sock->file is still null and the caller
// has to call sock_release. After success the file owns the socket, and it must be ended by
// closing the descriptor instead.
int sock_map_fd(socket *sock)
{
	int fd = get_unused_fd();
	if (fd < 0)
		return fd;
	file *f = get_empty_filp();
	if (!f) {
		put_unused_fd((unsigned)fd);
		return -ENFILE;
	}
	dentry *d = sock_dentry(sock->inode);
	if (!d) {
		put_filp(f);
		put_unused_fd((unsigned)fd);
		return -ENOMEM;
	}
	f->f_vfsmnt = mntget(sock_mnt);
	f->f_dentry = d;
	// From here on sock_release takes its other branch and leaves the inode to the dentry.
	sock->file = f;
	f->f_op = sock->inode->i_fop = &socket_file_ops;
	f->f_mode = FMODE_READ | FMODE_WRITE;
	f->f_flags = O_RDWR;
	f->f_pos = 0;
	// Installing comes last: once the number is in the table, another task sharing it can use or
	// close the file, so the file must be complete by then.
	fd_install((unsigned)fd, f);
	return fd;
}

// On success the reference taken by fget stays held, which keeps the socket alive through the
// system call, and the caller must give it back with sockfd_put. On failure *err is set and
// nothing is held; on success *err is not touched.
socket *sockfd_lookup(int fd, int *err)
{
	file *f = fget((unsigned)fd);
	if (!f) {
		*err = -EBADF;
		return nullptr;
	}
	inode *i = f->f_dentry->d_inode;
	if (!i->i_sock) {
		*err = -ENOTSOCK;
		fput(f);
		return nullptr;
	}
	socket *sock = socki_lookup(i);
	if (sock->file != f) {
		printk("<3>socki_lookup: socket file changed!\n");
		sock->file = f;
	}
	return sock;
}

void sockfd_put(socket *sock)
{
	fput(sock->file);
}

// --- addresses ------------------------------------------------------------------------------------

int move_addr_to_kernel(user_ptr<const void> uaddr, int ulen, void *kaddr)
{
	// The cast to unsigned refuses negative lengths along with those too long for the callers'
	// buffers of MAX_SOCK_ADDR bytes.
	if ((unsigned)ulen > MAX_SOCK_ADDR)
		return -EINVAL;
	// A length of zero succeeds without reading uaddr or writing kaddr.
	if (ulen == 0)
		return 0;
	if (copy_from_user(kaddr, uaddr, (unsigned long)ulen))
		return -EFAULT;
	return 0;
}

// ulen is read as the room the user has and written as the address's full length. With a 16 byte
// address and room for 8, 8 bytes are copied and 16 is stored. Room for 0 copies nothing but still
// reports 16, and a negative room gives -EINVAL.
int move_addr_to_user(const void *kaddr, int klen, user_ptr<void> uaddr, user_ptr<int> ulen)
{
	int len;
	if (get_user(len, ulen))
		return -EFAULT;
	if (len > klen)
		len = klen;
	if (len < 0 || len > MAX_SOCK_ADDR)
		return -EINVAL;
	if (len && copy_to_user(uaddr, kaddr, (unsigned long)len))
		return -EFAULT;
	// The full length goes back, so the caller can see that the address was cut.
	return put_user(klen, ulen);
}

// --- sending and receiving ----------------------------------------------------------------------

namespace {

// The bodies of sock_sendmsg and sock_recvmsg, inlined into them and into the socket file's
// read and write: a call less on every read and write of a socket.
[[gnu::always_inline]] inline int do_sock_sendmsg(socket *sock, msg_header *m, int total_len)
{
	// The message starts with the sender's own identity, so a receiver that asks for credentials
	// gets them even when the sender passed no control area. __scm_send runs only when there is
	// one to parse.
	scm_data scm = {{current->pid, current->uid, current->gid}, nullptr};
	if (m->msg_controllen) {
		int err = __scm_send(sock, m, &scm);
		if (err < 0)
			return err;
	}
	int result = sock->ops->sendmsg(sock, m, total_len, &scm);
	// Done whether the protocol succeeded or failed, since scm may still hold what __scm_send
	// collected.
	scm_destroy(&scm);
	return result;
}

[[gnu::always_inline]] inline int do_sock_recvmsg(socket *sock, msg_header *m, int total_len,
						  int flags)
{
	// Starts empty and is filled by the protocol's recvmsg with whatever came along with the data.
	// It is looked at only when the receive succeeded.
	scm_data scm = {{0, 0, 0}, nullptr};
	int result = sock->ops->recvmsg(sock, m, total_len, flags, &scm);
	if (result < 0)
		return result;
	// With nowhere to put control data, anything that would have been delivered is dropped and
	// MSG_CTRUNC tells the reader so. Otherwise the credentials go in before the descriptors, and
	// both share the room left in the same control area.
	if (!m->msg_control) {
		if (sock->passcred || scm.fp)
			m->msg_flags |= MSG_CTRUNC;
		scm_destroy(&scm);
	} else {
		if (sock->passcred)
			put_cmsg(m, SOL_SOCKET, SCM_CREDENTIALS, sizeof(scm.creds), &scm.creds);
		if (scm.fp)
			scm_detach_fds(m, &scm);
	}
	return result;
}

} // namespace

int sock_sendmsg(socket *sock, msg_header *m, int total_len)
{
	return do_sock_sendmsg(sock, m, total_len);
}

int sock_recvmsg(socket *sock, msg_header *m, int total_len, int flags)
{
	return do_sock_recvmsg(sock, m, total_len, flags);
}

namespace {

// A message of one element over a user buffer, with no name and no control area.
void one_element(msg_header *m, iovec *iov, unsigned long buf, size_t size)
{
	iov->iov_base = (u32)buf;
	iov->iov_len = (u32)size;
	m->msg_name = nullptr;
	m->msg_namelen = 0;
	m->msg_iov = iov;
	m->msg_iovlen = 1;
	m->msg_control = nullptr;
	m->msg_controllen = 0;
	m->msg_flags = 0;
}

// Turns the file's O_NONBLOCK into the per-message flag, so protocols have just one place to look.
// It is read anew on each call, and a change made through fcntl takes effect with the next one.
unsigned dontwait(const file *f)
{
	return (f->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
}

// For callers that already know f to be a socket; unlike sockfd_lookup it neither checks i_sock
// nor takes a reference.
socket *file_socket(file *f)
{
	return socki_lookup(f->f_dentry->d_inode);
}

} // namespace

// --- the socket file operations -------------------------------------------------------------

namespace {

s64 sock_lseek(file *, s64, int)
{
	return -ESPIPE;
}

long sock_read(file *f, char *buf, size_t size, s64 *ppos)
{
	// The VFS passes the address of f_pos for a plain read and that of another variable for a read
	// at a given position, which a stream without positions must refuse.
	if (ppos != &f->f_pos)
		return -ESPIPE;
	// An empty read returns at once and never reaches the protocol, where it could wait for data
	// or consume a message.
	if (size == 0)
		return 0;
	msg_header m;
	iovec iov;
	one_element(&m, &iov, reinterpret_cast<unsigned long>(buf), size);
	unsigned flags = dontwait(f);
	socket *sock = file_socket(f);
	// do_sock_recvmsg's steps for a message without a control area, less its truncation flag,
	// which would only land in this message that nobody reads: credentials and descriptors
	// passed with the data are dropped.
	scm_data scm = {{0, 0, 0}, nullptr};
	int result = sock->ops->recvmsg(sock, &m, (int)size, (int)flags, &scm);
	if (result >= 0)
		scm_destroy(&scm);
	return result;
}

long sock_write(file *f, const char *buf, size_t size, s64 *ppos)
{
	if (ppos != &f->f_pos)
		return -ESPIPE;
	if (size == 0)
		return 0;
	socket *sock = file_socket(f);
	msg_header m;
	iovec iov;
	one_element(&m, &iov, reinterpret_cast<unsigned long>(buf), size);
	m.msg_flags = dontwait(f);
	// On a SOCK_SEQPACKET socket each write is one whole record, so its end is marked here;
	// sock_writev does the same for its vector as a whole.
	if (sock->type == SOCK_SEQPACKET)
		m.msg_flags |= MSG_EOR;
	return do_sock_sendmsg(sock, &m, (int)size);
}

// The vector is the VFS's kernel copy; the total is not checked here.
void vector_message(msg_header *m, const iovec *vec, unsigned long count, int *total)
{
	int len = 0;
	for (unsigned long i = 0; i < count; i++)
		len += (int)vec[i].iov_len;
	*total = len;
	m->msg_name = nullptr;
	m->msg_namelen = 0;
	m->msg_iov = const_cast<iovec *>(vec);
	m->msg_iovlen = (u32)count;
	m->msg_control = nullptr;
	m->msg_controllen = 0;
	m->msg_flags = 0;
}

long sock_readv(file *f, const iovec *vec, unsigned long count, s64 *)
{
	msg_header m;
	int total;
	vector_message(&m, vec, count, &total);
	return sock_recvmsg(file_socket(f), &m, total, (int)dontwait(f));
}

long sock_writev(file *f, const iovec *vec, unsigned long count, s64 *)
{
	socket *sock = file_socket(f);
	msg_header m;
	int total;
	vector_message(&m, vec, count, &total);
	m.msg_flags = dontwait(f);
	if (sock->type == SOCK_SEQPACKET)
		m.msg_flags |= MSG_EOR;
	return sock_sendmsg(sock, &m, total);
}

long sock_sendpage(file *f, page *pg, int offset, size_t size, s64 *ppos, int more)
{
	if (ppos != &f->f_pos)
		return -ESPIPE;
	int flags = (int)dontwait(f);
	// The caller knows that further pages follow, and MSG_MORE passes that on so the protocol may
	// hold back a partly filled packet.
	if (more)
		flags |= MSG_MORE;
	socket *sock = file_socket(f);
	return sock->ops->sendpage(sock, pg, offset, size, flags);
}

unsigned sock_poll(file *f, poll_wait_table *wait)
{
	socket *sock = file_socket(f);
	return sock->ops->poll(f, sock, wait);
}

int sock_ioctl(inode *i, file *, unsigned cmd, unsigned long arg)
{
	socket *sock = socki_lookup(i);
	return sock->ops->ioctl(sock, cmd, arg);
}

int sock_mmap(file *f, vm_area_struct *vma)
{
	socket *sock = file_socket(f);
	return sock->ops->mmap(f, sock, vma);
}

// A socket inode is never opened by path.
int sock_no_open(inode *, file *)
{
	return -ENXIO;
}

// Adds, updates or removes this file's entry in the list of those signalled by sock_wake_async. A
// file has at most one entry: switching on again only changes the descriptor number stored in it,
// and switching off a file that has none succeeds.
int sock_fasync(int fd, file *f, int on)
{
	fasync_struct *fna = nullptr;
	// Allocated before the sock is locked, so running out of memory leaves nothing to undo. When
	// the file turns out to have an entry already, the new one is freed unused.
	if (on) {
		fna = static_cast<fasync_struct *>(kmalloc(sizeof(fasync_struct), gfp_kernel));
		if (!fna)
			return -ENOMEM;
	}
	socket *sock = file_socket(f);
	struct sock *sk = sock->sk;
	if (!sk) {
		kfree(fna);
		return -EINVAL;
	}

	lock_sock(sk);
	// prev trails the search and points at the link that leads to fa, either the list head or the
	// fa_next before it, so removal is a single store with no special case for the first entry.
	fasync_struct **prev = &sock->fasync_list;
	fasync_struct *fa;
	for (fa = *prev; fa; prev = &fa->fa_next, fa = *prev)
		if (fa->fa_file == f)
			break;
	// sock_wake_async walks the list from the receive softirq.
	if (on) {
		if (fa) {
			local_bh_disable();
			fa->fa_fd = fd;
			local_bh_enable();
			kfree(fna);
		} else {
			// The entry is filled in before it is linked, since a walker may meet it as soon as it
			// is the list head.
			fna->magic = FASYNC_MAGIC;
			fna->fa_fd = fd;
			fna->fa_file = f;
			local_bh_disable();
			fna->fa_next = sock->fasync_list;
			sock->fasync_list = fna;
			local_bh_enable();
		}
	} else if (fa) {
		local_bh_disable();
		*prev = fa->fa_next;
		local_bh_enable();
		kfree(fa);
	}
	release_sock(sk);
	return 0;
}

int sock_close(inode *i, file *f)
{
	if (!i) {
		printk("<7>sock_close: NULL inode\n");
		return 0;
	}
	socket *sock = socki_lookup(i);
	// Only a socket with a sock can have subscribers (sock_fasync needs one); with none at
	// all there is no entry of this file to take out, and no lock to take for it.
	if (sock->sk && sock->fasync_list)
		sock_fasync(-1, f, 0);
	// Must follow the removal above: sock_fasync needs sock->sk, which the protocol's release may
	// take away, and sock_release complains about a list that is not empty.
	sock_release(sock);
	return 0;
}

const file_operations socket_file_ops = {
	.llseek = sock_lseek,
	.read = sock_read,
	.write = sock_write,
	.poll = sock_poll,
	.ioctl = sock_ioctl,
	.mmap = sock_mmap,
	.open = sock_no_open,
	.release = sock_close,
	.fasync = sock_fasync,
	.readv = sock_readv,
	.writev = sock_writev,
	.sendpage = sock_sendpage,
};

} // namespace

int sock_no_fcntl(socket *sock, unsigned cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	switch (cmd) {
	case F_SETOWN: {
		// A positive value names a process and a negative one a process group: -300 passes freely
		// only for a caller whose group is 300, and 300 only for process 300 itself.
		int pid = (int)arg;
		// Another process or group is only for those who may signal anyone.
		if (current->pgrp != -pid && current->pid != pid && !capable(CAP_KILL))
			return -EPERM;
		sk->owner = pid;
		return 0;
	}
	case F_GETOWN:
		return sk->owner;
	default:
		return -EINVAL;
	}
}

// ops is tested because a socket without operations has no protocol behind it; every other socket
// gets the common handling, whatever its family.
long sock_fcntl(file *f, unsigned cmd, unsigned long arg)
{
	socket *sock = file_socket(f);
	if (!sock->ops)
		return -EINVAL;
	return sock_no_fcntl(sock, cmd, arg);
}

// Signals the subscribers according to how. It returns -1 when there is no socket or no
// subscriber, and 0 otherwise, even if a flag suppressed the signal.
int sock_wake_async(socket *sock, int how, int band)
{
	if (!sock || !sock->fasync_list)
		return -1;
	switch (how) {
	case SOCK_WAKE_WAITD:
		// A reader is marked as waiting for data in the socket itself, so a signal on top of its
		// wakeup is not sent.
		if (sock->flags & (1u << SOCK_ASYNC_WAITDATA))
			break;
		__kill_fasync(sock->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_SPACE: {
		bool was;
		{
			// Testing and clearing the flag must be one step against interrupts. A single SIGIO
			// then answers each time a writer found no space, and later calls stay quiet until the
			// flag is set again. The signal itself is sent after the mask is lifted.
			irq_guard g;
			was = sock->flags & (1u << SOCK_ASYNC_NOSPACE);
			sock->flags &= ~(1u << SOCK_ASYNC_NOSPACE);
		}
		if (was)
			__kill_fasync(sock->fasync_list, SIGIO, band);
		break;
	}
	case SOCK_WAKE_IO:
		__kill_fasync(sock->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_URG:
		__kill_fasync(sock->fasync_list, SIGURG, band);
		break;
	}
	return 0;
}

// --- the defaults of the socket operations -------------------------------------------------

int sock_no_release(socket *)
{
	// Unlike the refusals below this one succeeds: a protocol with nothing to release must not
	// make closing fail.
	return 0;
}
int sock_no_bind(socket *, sockaddr *, int)
{
	return -EOPNOTSUPP;
}
int sock_no_connect(socket *, sockaddr *, int, int)
{
	return -EOPNOTSUPP;
}
int sock_no_socketpair(socket *, socket *)
{
	return -EOPNOTSUPP;
}
int sock_no_accept(socket *, socket *, int)
{
	return -EOPNOTSUPP;
}
int sock_no_getname(socket *, sockaddr *, int *, int)
{
	return -EOPNOTSUPP;
}
unsigned sock_no_poll(file *, socket *, poll_wait_table *)
{
	// No event is ever reported ready, and as the wait table is not used, nothing here will wake
	// the poller either.
	return 0;
}
int sock_no_ioctl(socket *, unsigned, unsigned long)
{
	return -EOPNOTSUPP;
}
int sock_no_listen(socket *, int)
{
	return -EOPNOTSUPP;
}
int sock_no_shutdown(socket *, int)
{
	return -EOPNOTSUPP;
}
int sock_no_setsockopt(socket *, int, int, user_ptr<const void>, int)
{
	return -EOPNOTSUPP;
}
int sock_no_getsockopt(socket *, int, int, user_ptr<void>, user_ptr<int>)
{
	return -EOPNOTSUPP;
}
int sock_no_sendmsg(socket *, msg_header *, int, scm_data *)
{
	return -EOPNOTSUPP;
}
int sock_no_recvmsg(socket *, msg_header *, int, int, scm_data *)
{
	return -EOPNOTSUPP;
}
int sock_no_mmap(file *, socket *, vm_area_struct *)
{
	// The usual answer of mmap for an object that cannot be mapped, in place of the -EOPNOTSUPP of
	// its neighbours.
	return -ENODEV;
}

// The fallback for protocols without a page path of their own: it builds a one-element message
// over the page and sends it through sock_sendmsg, so the protocol's sendmsg copies the bytes.
long sock_no_sendpage(socket *sock, page *pg, int offset, size_t size, int flags)
{
	// Every page is mapped: its bytes are sent as a kernel buffer.
	msg_header m;
	iovec iov;
	one_element(&m, &iov, page_address(pg) + (unsigned long)offset, size);
	m.msg_flags = (u32)flags;
	// The protocol fetches the data with user copies, which would refuse a kernel address.
	// KERNEL_DS lifts that limit for this one send, and the old value has to be back before
	// anything else handles a user pointer.
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	int res = sock_sendmsg(sock, &m, (int)size);
	set_fs(old);
	return res;
}

// --- /proc/net/sockstat ---------------------------------------------------------------------

int socket_get_info(char *buffer, char **start, long offset, int length)
{
	int counter = sockets_in_use < 0 ? 0 : sockets_in_use;
	int len = sprintf(buffer, "sockets: used %d\n", counter);
	// Follows the /proc read convention: *start marks the first byte wanted and the result counts
	// them. With 5 sockets the text is 16 bytes; offset 10 and length 4 give start at buffer + 10,
	// 6 bytes left, cut to 4. An offset at or past the end gives 0, which ends the read.
	if (offset >= len) {
		*start = buffer;
		return 0;
	}
	*start = buffer + offset;
	len -= (int)offset;
	if (len > length)
		len = length;
	return len < 0 ? 0 : len;
}

// --- start-up -------------------------------------------------------------------------------------

void sock_init()
{
	printk("<6>Tavro NET4.0 for Tavro 2.4\n");
	printk("<6>Based upon Brenmoor University Computer Society NET3.039\n");
	// Must run before any family registers, for clearing the table would forget it.
	for (auto &f : net_families)
		f = nullptr;
	sk_init();
	skb_init();
	// The type has to be registered and mounted before the first socket is made, since sock_alloc
	// takes its inodes from sock_mnt's superblock.
	register_filesystem(&sock_fs_type);
	sock_mnt = kern_mount(&sock_fs_type);
	rtnetlink_init();
	init_netlink();
}

// --- the system calls ---------------------------------------------------------------------------

extern "C" long sys_socket(int family, int type, int protocol)
{
	socket *sock;
	int retval = sock_create(family, type, protocol, &sock);
	if (retval < 0)
		return retval;
	retval = sock_map_fd(sock);
	if (retval < 0)
		sock_release(sock);
	return retval;
}

// Makes two sockets, lets the protocol join them, then gives each a descriptor. The cleanup after
// a failure depends on how far each socket got: one without a file is ended by sock_release, one
// with a file by closing its descriptor.
extern "C" long sys_socketpair(int family, int type, int protocol, unsigned long usockvec)
{
	socket *sock1, *sock2;
	int err = sock_create(family, type, protocol, &sock1);
	if (err < 0)
		return err;
	err = sock_create(family, type, protocol, &sock2);
	if (err < 0) {
		sock_release(sock1);
		return err;
	}
	err = sock1->ops->socketpair(sock1, sock2);
	if (err < 0) {
		sock_release(sock2);
		sock_release(sock1);
		return err;
	}
	int fd1 = sock_map_fd(sock1);
	if (fd1 < 0) {
		sock_release(sock2);
		sock_release(sock1);
		return fd1;
	}
	int fd2 = sock_map_fd(sock2);
	if (fd2 < 0) {
		sock_release(sock2);
		// sock1 already belongs to its file, so closing the descriptor releases it; calling
		// sock_release directly would leave an open file over a dead socket.
		sys_close((unsigned)fd1);
		return fd2;
	}
	user_ptr<int> vec = uptr(usockvec).cast<int>();
	// If either number cannot be stored the caller would never learn of its descriptors, so both
	// are closed again.
	if (put_user(fd1, vec) || put_user(fd2, vec + 1)) {
		sys_close((unsigned)fd1);
		sys_close((unsigned)fd2);
		return -EFAULT;
	}
	return 0;
}

extern "C" long sys_bind(int fd, unsigned long umyaddr, int addrlen)
{
	int err;
	socket *sock = sockfd_lookup(fd, &err);
	if (!sock)
		return err;
	alignas(4) char address[MAX_SOCK_ADDR];
	err = move_addr_to_kernel(uptr(umyaddr), addrlen, address);
	if (err >= 0)
		err = sock->ops->bind(sock, reinterpret_cast<sockaddr *>(address), addrlen);
	sockfd_put(sock);
	return err;
}

extern "C" long sys_listen(int fd, int backlog)
{
	int err;
	socket *sock = sockfd_lookup(fd, &err);
	if (!sock)
		return err;
	// A negative backlog is treated as the largest: -1 becomes a huge unsigned number and is cut
	// to SOMAXCONN just like a value that is too high.
	if ((unsigned)backlog > SOMAXCONN)
		backlog = SOMAXCONN;
	err = sock->ops->listen(sock, backlog);
	sockfd_put(sock);
	return err;
}

// The new socket is allocated before the protocol is asked, and filled in by its accept. Each
// later failure ends the new socket through sock_release, which closes the accepted connection as
// well, since ops is already set.
extern "C" long sys_accept(int fd, unsigned long upeer_sockaddr, unsigned long upeer_addrlen)
{
	int err;
	socket *sock = sockfd_lookup(fd, &err);
	if (!sock)
		return err;
	socket *newsock = sock_alloc();
	if (!newsock) {
		sockfd_put(sock);
		return -EMFILE;
	}
	newsock->type = sock->type;
	// accept bypasses sock_create, so no family's create sets the operations; they are taken from
	// the listening socket.
	newsock->ops = sock->ops;

	err = sock->ops->accept(sock, newsock, (int)sock->file->f_flags);
	if (err < 0)
		goto out_release;
	if (upeer_sockaddr) {
		alignas(4) char address[MAX_SOCK_ADDR];
		int len;
		if (newsock->ops->getname(newsock, reinterpret_cast<sockaddr *>(address), &len, 2) <
		    0) {
			err = -ECONNABORTED;
			goto out_release;
		}
		err = move_addr_to_user(address, len, uptr(upeer_sockaddr),
					uptr(upeer_addrlen).cast<int>());
		if (err < 0)
			goto out_release;
	}
	// The descriptor is made after the peer's address has been copied out, so a bad user pointer
	// needs no descriptor to be taken back.
	err = sock_map_fd(newsock);
	if (err < 0)
		goto out_release;
	sockfd_put(sock);
	return err;

out_release:
	sock_release(newsock);
	sockfd_put(sock);
	return err;
}

extern "C" long sys_connect(int fd, unsigned long uservaddr, int addrlen)
{
	int err;
	socket *sock = sockfd_lookup(fd, &err);
	if (!sock)
		return err;
	alignas(4) char address[MAX_SOCK_ADDR];
	err = move_addr_to_kernel(uptr(uservaddr), addrlen, address);
	if (err >= 0)
		err = sock->ops->connect(sock, reinterpret_cast<sockaddr *>(address), addrlen,
					 (int)sock->file->f_flags);
	sockfd_put(sock);
	return err;
}

namespace {

// The shared body of getsockname and getpeername: peer is handed to the protocol's getname to
// select the remote end (1) or the local one (0).
long get_name(int fd, unsigned long usockaddr, unsigned long usockaddr_len, int peer)
{
	int err;
	socket *sock = sockfd_lookup(fd, &err);
	if (!sock)
		return err;
	alignas(4) char address[MAX_SOCK_ADDR];
	int len;
	err = sock->ops->getname(sock, reinterpret_cast<sockaddr *>(address), &len, peer);
	if (!err)
		err = move_addr_to_user(address, len, uptr(usockaddr),
					uptr(usockaddr_len).cast<int>());
	sockfd_put(sock);
	return err;
}

} // namespace

extern "C" long sys_getsockname(int fd, unsigned long usockaddr, unsigned long usockaddr_len)
{
	return get_name(fd, usockaddr, usockaddr_len, 0);
}

extern "C" long sys_getpeername(int fd, unsigned long usockaddr, unsigned long usockaddr_len)
{
	return get_name(fd, usockaddr, usockaddr_len, 1);
}

extern "C" long sys_sendto(int fd, unsigned long buff, size_t len, unsigned flags,
			   unsigned long addr, int addr_len)
{
	int err;
	socket *sock = sockfd_lookup(fd, &err);
	if (!sock)
		return err;
	msg_header m;
	iovec iov;
	alignas(4) char address[MAX_SOCK_ADDR];
	one_element(&m, &iov, buff, len);
	// Without an address the message keeps the null name set by one_element, which is how a plain
	// send reaches the protocol.
	if (addr) {
		err = move_addr_to_kernel(uptr(addr), addr_len, address);
		if (err < 0)
			goto out;
		m.msg_name = address;
		m.msg_namelen = addr_len;
	}
	flags |= dontwait(sock->file);
	m.msg_flags = flags;
	err = sock_sendmsg(sock, &m, (int)len);
out:
	sockfd_put(sock);
	return err;
}

extern "C" long sys_send(int fd, unsigned long buff, size_t len, unsigned flags)
{
	return sys_sendto(fd, buff, len, flags, 0, 0);
}

extern "C" long sys_recvfrom(int fd, unsigned long ubuf, size_t size, unsigned flags,
			     unsigned long addr, unsigned long addr_len)
{
	int err;
	socket *sock = sockfd_lookup(fd, &err);
	if (!sock)
		return err;
	msg_header m;
	iovec iov;
	alignas(4) char address[MAX_SOCK_ADDR];
	one_element(&m, &iov, ubuf, size);
	// The name points at a kernel buffer of full size even if the caller wants no address. After
	// the receive, msg_namelen is the protocol's length, and 0 means there is no address to copy
	// out.
	m.msg_name = address;
	m.msg_namelen = sizeof(address);
	flags |= dontwait(sock->file);
	err = sock_recvmsg(sock, &m, (int)size, (int)flags);
	if (err >= 0 && addr && m.msg_namelen) {
		int err2 = move_addr_to_user(address, m.msg_namelen, uptr(addr),
					     uptr(addr_len).cast<int>());
		if (err2 < 0)
			err = err2;
	}
	sockfd_put(sock);
	return err;
}

extern "C" long sys_recv(int fd, unsigned long ubuf, size_t size, unsigned flags)
{
	return sys_recvfrom(fd, ubuf, size, flags, 0, 0);
}

extern "C" long sys_setsockopt(int fd, int level, int optname, unsigned long optval, int optlen)
{
	if (optlen < 0)
		return -EINVAL;
	int err;
	socket *sock = sockfd_lookup(fd, &err);
	if (!sock)
		return err;
	user_ptr<const void> val = uptr(optval);
	// Options at SOL_SOCKET level are handled by the common code for every family; any other level
	// is left to the protocol, which also has to refuse those it doesn't know.
	if (level == SOL_SOCKET)
		err = sock_setsockopt(sock, level, optname, val, optlen);
	else
		err = sock->ops->setsockopt(sock, level, optname, val, optlen);
	sockfd_put(sock);
	return err;
}

extern "C" long sys_getsockopt(int fd, int level, int optname, unsigned long optval,
			       unsigned long optlen)
{
	int err;
	socket *sock = sockfd_lookup(fd, &err);
	if (!sock)
		return err;
	user_ptr<int> len = uptr(optlen).cast<int>();
	if (level == SOL_SOCKET)
		err = sock_getsockopt(sock, level, optname, uptr(optval), len);
	else
		err = sock->ops->getsockopt(sock, level, optname, uptr(optval), len);
	sockfd_put(sock);
	return err;
}

extern "C" long sys_shutdown(int fd, int how)
{
	int err;
	socket *sock = sockfd_lookup(fd, &err);
	if (!sock)
		return err;
	err = sock->ops->shutdown(sock, how);
	sockfd_put(sock);
	return err;
}

namespace {

// The iovec array of sendmsg and recvmsg: on the stack up to fast_iov elements, else option
// memory of the sock.
struct iov_array {
	iovec stack[fast_iov];
	// Points into the object itself while the stack array is in use, so an iov_array must not be
	// copied or moved: the copy would still refer to the original's elements.
	iovec *iov = stack;
	int size = 0; // bytes charged, 0 for the stack
};

int get_iov_array(socket *sock, const msg_header *m, iov_array *a)
{
	// Checked before the size is computed, which keeps the multiplication below small enough for
	// an int.
	if (m->msg_iovlen > UIO_MAXIOV)
		return -EINVAL;
	// Eight elements still fit the stack; nine take sizeof(iovec) * 9 bytes charged to the sock.
	// Without a sock there is nothing to charge, and the call fails as if memory had run out.
	if (m->msg_iovlen > fast_iov) {
		int size = (int)(sizeof(iovec) * m->msg_iovlen);
		a->iov = static_cast<iovec *>(sock->sk ? sock_kmalloc(sock->sk, size, gfp_kernel)
						       : nullptr);
		if (!a->iov) {
			a->iov = a->stack;
			return -ENOMEM;
		}
		a->size = size;
	}
	return 0;
}

void put_iov_array(socket *sock, iov_array *a)
{
	// size is set only after a successful allocation, so this may be called after any outcome of
	// get_iov_array.
	if (a->size)
		sock_kfree_s(sock->sk, a->iov, a->size);
}

// The user's msghdr with its three pointers as kernel pointers, not yet pointing anywhere
// the kernel may go.
int copy_msghdr(msg_header *m, unsigned long umsg)
{
	msghdr um;
	if (copy_from_user(&um, uptr(umsg), sizeof(um)))
		return -EFAULT;
	m->msg_name = reinterpret_cast<void *>((unsigned long)um.msg_name);
	m->msg_namelen = um.msg_namelen;
	m->msg_iov = reinterpret_cast<iovec *>((unsigned long)um.msg_iov);
	m->msg_iovlen = um.msg_iovlen;
	m->msg_control = reinterpret_cast<void *>((unsigned long)um.msg_control);
	m->msg_controllen = um.msg_controllen;
	m->msg_flags = um.msg_flags;
	return 0;
}

} // namespace

extern "C" long sys_sendmsg(int fd, unsigned long umsg, unsigned flags)
{
	msg_header m;
	if (copy_msghdr(&m, umsg))
		return -EFAULT;
	int err;
	socket *sock = sockfd_lookup(fd, &err);
	if (!sock)
		return err;

	iov_array a;
	alignas(4) char address[MAX_SOCK_ADDR];
	alignas(4) u8 ctl[fast_ctl];
	u8 *ctl_buf = ctl;
	int ctl_size = 0; // bytes charged, 0 for the stack
	// Declared up here without a value because the gotos below jump forward, and C++ does not
	// allow a jump past an initialised variable.
	int total_len;

	err = get_iov_array(sock, &m, &a);
	if (err)
		goto out_put;
	// Brings the element array into a.iov and the name into address, and returns the sum of the
	// lengths, or a negative error.
	err = verify_iovec(&m, a.iov, address, VERIFY_READ);
	if (err < 0)
		goto out_freeiov;
	total_len = err;

	// Preset for the two failures that follow, a length that is too large and a failed allocation.
	err = -ENOBUFS;
	// With the top bit set the length would turn negative in the casts to int below, both for the
	// allocation and for ctl_size.
	if (m.msg_controllen & 0x80000000u)
		goto out_freeiov;
	if (m.msg_controllen) {
		if (m.msg_controllen > fast_ctl) {
			ctl_buf = static_cast<u8 *>(
				sock->sk ? sock_kmalloc(sock->sk, (int)m.msg_controllen, gfp_kernel)
					 : nullptr);
			if (!ctl_buf) {
				ctl_buf = ctl;
				goto out_freeiov;
			}
			ctl_size = (int)m.msg_controllen;
		}
		err = -EFAULT;
		if (copy_from_user(ctl_buf, uptr(reinterpret_cast<unsigned long>(m.msg_control)),
				   m.msg_controllen))
			goto out_freectl;
		// Replaces the user's pointer only after the copy succeeded, so the protocol and
		// __scm_send see kernel memory.
		m.msg_control = ctl_buf;
	}
	m.msg_flags = flags | dontwait(sock->file);
	err = sock_sendmsg(sock, &m, total_len);

// The labels undo the steps in reverse order, and a successful send falls through all of them with
// the protocol's result in err.
out_freectl:
	if (ctl_size)
		sock_kfree_s(sock->sk, ctl_buf, ctl_size);
out_freeiov:
	put_iov_array(sock, &a);
out_put:
	sockfd_put(sock);
	return err;
}

extern "C" long sys_recvmsg(int fd, unsigned long umsg, unsigned flags)
{
	msg_header m;
	if (copy_msghdr(&m, umsg))
		return -EFAULT;
	int err;
	socket *sock = sockfd_lookup(fd, &err);
	if (!sock)
		return err;

	iov_array a;
	alignas(4) char addr[MAX_SOCK_ADDR];
	unsigned long uaddr, cmsg_ptr;
	user_ptr<int> uaddr_len = uptr(umsg + __builtin_offsetof(msghdr, msg_namelen)).cast<int>();
	int total_len, len;

	err = get_iov_array(sock, &m, &a);
	if (err)
		goto out_put;
	// Saved before verify_iovec, which makes msg_name refer to the kernel buffer; this is where
	// the address goes in the end.
	uaddr = reinterpret_cast<unsigned long>(m.msg_name);
	err = verify_iovec(&m, a.iov, addr, VERIFY_WRITE);
	if (err < 0)
		goto out_freeiov;
	total_len = err;

	// msg_control stays a user address here, unlike in sys_sendmsg, because control data is
	// written straight to the user. Its start is kept to measure afterwards how much was written.
	cmsg_ptr = reinterpret_cast<unsigned long>(m.msg_control);
	// Whatever the user left in the structure must not come back as a result: only flags raised
	// during this receive are reported.
	m.msg_flags = 0;
	flags |= dontwait(sock->file);
	err = sock_recvmsg(sock, &m, total_len, (int)flags);
	if (err < 0)
		goto out_freeiov;
	// err is reused by the copies below, so the byte count waits here until they have all
	// succeeded.
	len = err;

	if (uaddr && m.msg_namelen) {
		err = move_addr_to_user(addr, m.msg_namelen, uptr(uaddr), uaddr_len);
		if (err < 0)
			goto out_freeiov;
	}
	err = put_user(m.msg_flags, uptr(umsg + __builtin_offsetof(msghdr, msg_flags)).cast<u32>());
	if (err)
		goto out_freeiov;
	// msg_control moves forward as control messages are stored, so the difference is the number of
	// bytes used: from 0x1000 to 0x1018 reports 24, and an untouched pointer reports 0.
	err = put_user((u32)(reinterpret_cast<unsigned long>(m.msg_control) - cmsg_ptr),
		       uptr(umsg + __builtin_offsetof(msghdr, msg_controllen)).cast<u32>());
	if (err)
		goto out_freeiov;
	err = len;

out_freeiov:
	put_iov_array(sock, &a);
out_put:
	sockfd_put(sock);
	return err;
}

namespace {

// Argument bytes of each socketcall call, four per argument.
constexpr u8 nargs[18] = {0, 12, 12, 12, 8, 12, 12, 12, 16, 16, 16, 24, 24, 8, 20, 20, 12, 12};

} // namespace

// Fetches just the arguments the chosen call takes, then forwards them to the same functions the
// direct system calls use. A new call needs the upper bound, an entry in nargs and a case here.
extern "C" long sys_socketcall(int call, unsigned long args)
{
	if (call < 1 || call > SYS_RECVMSG)
		return -EINVAL;
	unsigned long a[6];
	// For SYS_LISTEN 8 bytes are copied, for SYS_SENDTO 24. The rest of a stays unset, so a case
	// must not read beyond what its nargs entry covers.
	if (copy_from_user(a, uptr(args), nargs[call]))
		return -EFAULT;
	// Every valid call has at least two arguments, so these two are always filled.
	unsigned long a0 = a[0], a1 = a[1];
	switch (call) {
	case SYS_SOCKET:
		return sys_socket((int)a0, (int)a1, (int)a[2]);
	case SYS_BIND:
		return sys_bind((int)a0, a1, (int)a[2]);
	case SYS_CONNECT:
		return sys_connect((int)a0, a1, (int)a[2]);
	case SYS_LISTEN:
		return sys_listen((int)a0, (int)a1);
	case SYS_ACCEPT:
		return sys_accept((int)a0, a1, a[2]);
	case SYS_GETSOCKNAME:
		return sys_getsockname((int)a0, a1, a[2]);
	case SYS_GETPEERNAME:
		return sys_getpeername((int)a0, a1, a[2]);
	case SYS_SOCKETPAIR:
		return sys_socketpair((int)a0, (int)a1, (int)a[2], a[3]);
	case SYS_SEND:
		return sys_send((int)a0, a1, a[2], (unsigned)a[3]);
	case SYS_SENDTO:
		return sys_sendto((int)a0, a1, a[2], (unsigned)a[3], a[4], (int)a[5]);
	case SYS_RECV:
		return sys_recv((int)a0, a1, a[2], (unsigned)a[3]);
	case SYS_RECVFROM:
		return sys_recvfrom((int)a0, a1, a[2], (unsigned)a[3], a[4], a[5]);
	case SYS_SHUTDOWN:
		return sys_shutdown((int)a0, (int)a1);
	case SYS_SETSOCKOPT:
		return sys_setsockopt((int)a0, (int)a1, (int)a[2], a[3], (int)a[4]);
	case SYS_GETSOCKOPT:
		return sys_getsockopt((int)a0, (int)a1, (int)a[2], a[3], a[4]);
	case SYS_SENDMSG:
		return sys_sendmsg((int)a0, a1, (unsigned)a[2]);
	case SYS_RECVMSG:
		return sys_recvmsg((int)a0, a1, (unsigned)a[2]);
	}
	return -EINVAL;
}
