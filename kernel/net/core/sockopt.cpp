// The socket-level options (SOL_SOCKET) every family shares: setting them under the sock's owner
// lock and reading them back, with the buffer, linger and time-out conversions.
#include <abi/socket.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/net/net.h>
#include <tavro/net/sock.h>
#include <tavro/net/layers.h>
#include <tavro/time.h>
#include <tavro/user.h>

#ifndef CAP_NET_ADMIN
// Reads and writes the options that live in the sock itself or in its socket. sock_setsockopt
// copies one int before taking the owner lock, then converts and stores it under that lock; the
// linger and time-out options copy their larger structures again through set_linger and
// sock_set_timeout. sock_getsockopt takes no owner lock: it gathers the answer in a union, cuts it
// to the caller's length and writes the length used back. Times are kept in ticks, with
// SOCK_NO_TIMEOUT for no limit.
#define CAP_NET_ADMIN 12
#endif

namespace {

// Buffers are never refused: capped at the maximum, raised to these minima.
constexpr int min_sndbuf = 2048;
constexpr int min_rcvbuf = 256;

// Seconds from which a linger or time-out is without limit: its ticks would reach the unlimited
// value.
constexpr s32 max_linger_seconds = SOCK_NO_TIMEOUT / HZ;
// One second less than the linger limit, which leaves room for the ticks that the microseconds add
// to the whole seconds.
constexpr s32 max_timeout_seconds = SOCK_NO_TIMEOUT / HZ - 1;

struct timeval32 {
	s32 tv_sec;
	s32 tv_usec;
};
static_assert(sizeof(timeval32) == 8);

int set_linger(sock *sk, user_ptr<const void> optval, int optlen)
{
	if (optlen < (int)sizeof(linger))
		return -EINVAL;
	linger ling;
	if (copy_from_user(&ling, optval, sizeof(ling)))
		return -EFAULT;
	// Switching linger off keeps linger_time, so a later read still reports the old seconds beside
	// l_onoff 0.
	if (!ling.l_onoff) {
		sk->linger = 0;
		return 0;
	}
	if (ling.l_linger >= max_linger_seconds)
		sk->linger_time = SOCK_NO_TIMEOUT;
	else
		sk->linger_time = ling.l_linger * HZ;
	sk->linger = 1;
	return 0;
}

// The inverse of sock_set_timeout: unlimited reads back as zero. With HZ at 100, 250 ticks become
// 2 s and 500000 us.
timeval32 timeout_value(s32 ticks)
{
	if (ticks == SOCK_NO_TIMEOUT)
		return {0, 0};
	return {ticks / HZ, (ticks % HZ) * (1000000 / HZ)};
}

} // namespace

// The old time-out survives a short or unreadable argument, because *timeo is written after both
// checks.
int sock_set_timeout(s32 *timeo, user_ptr<const void> optval, int optlen)
{
	if (optlen < (int)sizeof(timeval32))
		return -EINVAL;
	timeval32 tv;
	if (copy_from_user(&tv, optval, sizeof(tv)))
		return -EFAULT;
	*timeo = SOCK_NO_TIMEOUT;
	// A zero time-out waits without limit.
	if (tv.tv_sec == 0 && tv.tv_usec == 0)
		return 0;
	// Microseconds round up to whole ticks, so a short wait does not become 0, which means no wait
	// at all. With HZ at 100, 1 s and 15000 us give 100 + 24999 / 10000 = 102 ticks. Longer times
	// keep the unlimited value stored above.
	if (tv.tv_sec < max_timeout_seconds)
		*timeo = tv.tv_sec * HZ + (tv.tv_usec + (1000000 / HZ - 1)) / (1000000 / HZ);
	return 0;
}

int sock_setsockopt(socket *sock, int, int optname, user_ptr<const void> optval, int optlen)
{
	struct sock *sk = sock->sk;
	// Every option needs at least an int here, even those that go on to read a larger structure.
	if (optlen < (int)sizeof(int))
		return -EINVAL;
	int val;
	if (get_user(val, optval.cast<const int>()))
		return -EFAULT;
	int valbool = val ? 1 : 0;
	int ret = 0;

	lock_sock(sk);
	switch (optname) {
	case SO_DEBUG:
		if (val && !capable(CAP_NET_ADMIN))
			ret = -EACCES;
		else
			sk->debug = (u8)valbool;
		break;
	case SO_REUSEADDR:
		sk->reuse = (u8)valbool;
		break;
	case SO_TYPE:
	case SO_ERROR:
		ret = -ENOPROTOOPT;
		break;
	case SO_DONTROUTE:
		sk->dont_route = (u8)valbool;
		break;
	case SO_BROADCAST:
		sk->broadcast = (s8)valbool;
		break;
	case SO_SNDBUF:
		// Compared as unsigned, a negative size counts as huge and gets the maximum, not the
		// minimum.
		if ((unsigned)val > (unsigned)sysctl_wmem_max)
			val = sysctl_wmem_max;
		sk->user_locks |= SOCK_SNDBUF_LOCK;
		// The doubled value is what is stored and read back: 4096 gives 8192, while 500 gives 1000
		// and is raised to 2048.
		sk->sndbuf = val * 2 > min_sndbuf ? val * 2 : min_sndbuf;
		// Writers blocked on the old limit may go on.
		sk->write_space(sk);
		break;
	case SO_RCVBUF:
		if ((unsigned)val > (unsigned)sysctl_rmem_max)
			val = sysctl_rmem_max;
		sk->user_locks |= SOCK_RCVBUF_LOCK;
		sk->rcvbuf = val * 2 > min_rcvbuf ? val * 2 : min_rcvbuf;
		break;
	case SO_KEEPALIVE:
		if (sk->protocol == 6)
			tcp_set_keepalive(sk, valbool);
		sk->keepalive = (s8)valbool;
		break;
	case SO_OOBINLINE:
		sk->oob_inline = (s8)valbool;
		break;
	case SO_NO_CHECK:
		sk->no_checksum = (s8)valbool;
		break;
	case SO_PRIORITY:
		// The unsigned test sends negative priorities to the capability check as well; 0 to 6 are
		// open to everyone.
		if ((unsigned)val <= 6 || capable(CAP_NET_ADMIN))
			sk->priority = (u32)val;
		else
			ret = -EPERM;
		break;
	case SO_LINGER:
		ret = set_linger(sk, optval, optlen);
		break;
	case SO_BSDCOMPAT:
		sk->bsd_compat = (s8)valbool;
		break;
	case SO_PASSCRED:
		sock->passcred = (u8)valbool;
		break;
	case SO_TIMESTAMP:
		sk->rcv_timestamp = (u8)valbool;
		break;
	case SO_RCVLOWAT:
		// A negative mark becomes a huge count and zero becomes 1, so the stored mark is at least
		// one byte.
		if (val < 0)
			val = SOCK_NO_TIMEOUT;
		sk->rcv_lowat = val ? val : 1;
		break;
	case SO_RCVTIMEO:
		ret = sock_set_timeout(&sk->rcv_timeout, optval, optlen);
		break;
	case SO_SNDTIMEO:
		ret = sock_set_timeout(&sk->snd_timeout, optval, optlen);
		break;
	default:
		ret = -ENOPROTOOPT;
		break;
	}
	// Failed cases break to here too, since a return from inside the switch would leave the sock
	// locked.
	release_sock(sk);
	return ret;
}

int sock_getsockopt(socket *sock, int, int optname, user_ptr<void> optval, user_ptr<int> optlen)
{
	struct sock *sk = sock->sk;
	union {
		int val;
		linger ling;
		timeval32 tm;
	} v;
	unsigned lv = sizeof(int);
	int len;
	if (get_user(len, optlen))
		return -EFAULT;

	switch (optname) {
	case SO_DEBUG:
		v.val = sk->debug;
		break;
	case SO_DONTROUTE:
		v.val = sk->dont_route;
		break;
	case SO_BROADCAST:
		v.val = sk->broadcast;
		break;
	case SO_SNDBUF:
		v.val = sk->sndbuf;
		break;
	case SO_RCVBUF:
		v.val = sk->rcvbuf;
		break;
	case SO_REUSEADDR:
		v.val = sk->reuse;
		break;
	case SO_KEEPALIVE:
		v.val = sk->keepalive;
		break;
	case SO_TYPE:
		v.val = sk->type;
		break;
	case SO_ERROR:
		v.val = -sock_take_error(sk);
		// With no hard error pending, the soft one is reported and cleared. Interrupts are masked
		// so that an error set between the read and the clear is not lost.
		if (!v.val) {
			irq_guard g;
			v.val = sk->err_soft;
			sk->err_soft = 0;
		}
		break;
	case SO_OOBINLINE:
		v.val = sk->oob_inline;
		break;
	case SO_NO_CHECK:
		v.val = sk->no_checksum;
		break;
	case SO_PRIORITY:
		v.val = (int)sk->priority;
		break;
	case SO_LINGER:
		lv = sizeof(v.ling);
		v.ling.l_onoff = sk->linger;
		v.ling.l_linger = (s32)((u32)sk->linger_time / HZ);
		break;
	case SO_BSDCOMPAT:
		v.val = sk->bsd_compat;
		break;
	case SO_TIMESTAMP:
		v.val = sk->rcv_timestamp;
		break;
	case SO_RCVTIMEO:
		lv = sizeof(v.tm);
		v.tm = timeout_value(sk->rcv_timeout);
		break;
	case SO_SNDTIMEO:
		lv = sizeof(v.tm);
		v.tm = timeout_value(sk->snd_timeout);
		break;
	case SO_RCVLOWAT:
		v.val = sk->rcv_lowat;
		break;
	case SO_SNDLOWAT:
		v.val = 1;
		break;
	case SO_PASSCRED:
		v.val = sock->passcred;
		break;
	case SO_PEERCRED:
		// The credentials are not part of the union, so this case does its own cutting, copying
		// and length report.
		if ((unsigned)len > sizeof(sk->peer_cred))
			len = sizeof(sk->peer_cred);
		if (copy_to_user(optval, &sk->peer_cred, (unsigned)len))
			return -EFAULT;
		return put_user(len, optlen);
	case SO_PEERNAME: {
		alignas(4) char address[MAX_SOCK_ADDR];
		int alen;
		// Peer value 2 asks for the address whatever the connection state; inet_getname refuses
		// some states for 1.
		if (sock->ops->getname(sock, reinterpret_cast<sockaddr *>(address), &alen, 2))
			return -ENOTCONN;
		if (alen < len)
			return -EINVAL;
		if (copy_to_user(optval, address, (unsigned)len))
			return -EFAULT;
		return put_user(len, optlen);
	}
	case SO_ACCEPTCONN:
		v.val = sk->state == TCP_LISTEN;
		break;
	default:
		return -ENOPROTOOPT;
	}
	// A negative length is huge as unsigned and is cut to lv; a shorter one gets just the first
	// bytes of the value.
	if ((unsigned)len > lv)
		len = (int)lv;
	if (copy_to_user(optval, &v, (unsigned)len))
		return -EFAULT;
	return put_user(len, optlen);
}
