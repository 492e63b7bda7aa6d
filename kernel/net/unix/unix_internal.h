// What the Unix-domain files share among themselves: the socket table, the name and lookup
// helpers, and the entry points of data transfer and descriptor passing.
#pragma once

#include <tavro/net/af_unix.h>
#include <tavro/net/net.h>
#include <tavro/net/scm.h>
#include <tavro/net/skbuff.h>
#include <tavro/net/sock.h>

// The sock's Unix area and a buffer's Unix control block.
inline af_unix &unix_of(sock *sk)
{
	return *sk_protinfo<af_unix>(sk);
}
inline unix_buffer_info &unixcb(skbuff *skb)
{
	static_assert(sizeof(unix_buffer_info) <= sizeof(skb->cb));
	return *reinterpret_cast<unix_buffer_info *>(skb->cb);
}

// The family's non-fatal assertion: the condition's text as the message names it.
#define UNIX_ASSERT(cond, text)                                                \
	do {                                                                   \
		if (!(cond))                                                   \
			net_assert_failed(text, "af_unix", __LINE__);          \
	} while (0)

// The largest buffer of a stream write.
#define UNIX_STREAM_MAX_CHUNK 16320

// The automatic-name counter (20 bits).
extern u32 ordernum;

// The peer of a sock (its connected or default-destination sock) or none.
inline sock *unix_peer(sock *sk)
{
	return sk->pair;
}

// Chains 0..255 bound, chain 256 (UNIX_HASH_SIZE) unbound. Each chain holds a reference on its
// members.
extern sock *unix_socket_table[UNIX_HASH_SIZE + 1];

int unix_mkname(u8 *sunaddr, int len, u32 *hashp);
sock *unix_find_other(u8 *sunname, int len, int type, u32 hash, int *error);
int unix_autobind(socket *sock);
void unix_dgram_disconnected(sock *sk, sock *other);
long unix_wait_for_peer(sock *other, long timeo);
void unix_release_sock(sock *sk, int embrion);

// A sock can be written to while its send charge is at most a quarter of its buffer.
inline bool unix_writable(sock *sk)
{
	return 4 * sk->wmem_alloc <= sk->sndbuf;
}

// Data transfer (unix_transfer.cpp).
int unix_dgram_sendmsg(socket *sock, msg_header *msg, int len, scm_data *scm);
int unix_dgram_recvmsg(socket *sock, msg_header *msg, int size, int flags, scm_data *scm);
int unix_stream_sendmsg(socket *sock, msg_header *msg, int len, scm_data *scm);
int unix_stream_recvmsg(socket *sock, msg_header *msg, int size, int flags, scm_data *scm);
void unix_destruct_fds(skbuff *skb);

// The sock behind a file when the file is a Unix socket's, else none.
sock *unix_get_socket(file *filp);
