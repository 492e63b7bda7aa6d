// Stand-ins for the TCP engine's sending, receiving and poll, close, listen, accept and options: not built yet. Each keeps
// the caller's world consistent (a buffer handed over is freed, a send or a connection is
// refused) and nothing more. The file that builds the real operations deletes them here.
#include "../net/tcp/tcp_internal.h"

#include <tavro/errno.h>
#include <tavro/net/skbuff.h>
#include <tavro/net/sock.h>

// --- sending, receiving and poll ---
int tcp_sendmsg(sock *sk, msg_header *msg, int size)
{
	return -EOPNOTSUPP;
}
long tcp_sendpage(socket *sock, page *pg, int offset, size_t size, int flags)
{
	return -EOPNOTSUPP;
}
long do_tcp_sendpages(sock *, page **, int, size_t, int)
{
	return 0;
}
int tcp_recvmsg(sock *sk, msg_header *msg, int len, int nonblock, int flags, int *addr_len)
{
	return -EOPNOTSUPP;
}
int tcp_recv_urg(sock *, long, msg_header *, int, int, int *)
{
	return 0;
}
unsigned tcp_poll(file *, socket *, poll_wait_table *)
{
	return 0;
}
void tcp_write_space(sock *sk)
{
	sock_def_write_space(sk);
}
int wait_for_tcp_connect(sock *, int, long *)
{
	return 0;
}
int wait_for_tcp_memory(sock *, long *)
{
	return 0;
}
int tcp_error(sock *, int, int)
{
	return 0;
}
void cleanup_rbuf(sock *, int) {}
long tcp_data_wait(sock *, long)
{
	return 0;
}
void tcp_prequeue_process(sock *) {}

// --- close, listen, accept and options ---
int tcp_listen_start(sock *sk)
{
	return -EOPNOTSUPP;
}
void tcp_listen_stop(sock *) {}
int tcp_close_state(sock *)
{
	return 0;
}
void tcp_shutdown(sock *, int) {}
void tcp_close(sock *, long) {}
int tcp_disconnect(sock *, int)
{
	return 0;
}
sock * tcp_accept(sock *sk, int flags, int *err)
{
	*err = -EOPNOTSUPP;
	return nullptr;
}
void tcp_destroy_sock(sock *sk)
{
	sock_put(sk);
}
int tcp_ioctl(sock *, unsigned, unsigned long)
{
	return 0;
}
int tcp_setsockopt(sock *, int, int, user_ptr<const void>, int)
{
	return 0;
}
int tcp_getsockopt(sock *, int, int, user_ptr<void>, user_ptr<int>)
{
	return 0;
}
int wait_for_connect(sock *, long)
{
	return 0;
}
