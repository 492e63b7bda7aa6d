// Figure of packet sockets on lo: one frame from a packet socket's send to another packet
// socket's receive (the transmit path, loopback, the receive softirq, the copies both ways).
#include "kbench.h"

#include <abi/packet.h>
#include <abi/socket.h>
#include <asm/uaccess.h>
#include <tavro/mmzone.h>
#include <tavro/net/net.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/net/sock.h>

namespace {

int kernel_msg(socket *s, void *buf, int len, bool send, packet_address *to)
{
	iovec iov = {(u32)(unsigned long)buf, (u32)len};
	msg_header m = {to, to ? (s32)sizeof *to : 0, &iov, 1, nullptr, 0, MSG_DONTWAIT};
	return send ? sock_sendmsg(s, &m, len) : sock_recvmsg(s, &m, len, MSG_DONTWAIT);
}

} // namespace

// A 64-byte frame sent on lo by a SOCK_RAW socket and read by one bound to its protocol.
KBENCH(packet_loopback_frame)
{
	rtnl_lock();
	bool was_up = loopback_dev.flags & IFF_UP;
	if (!was_up)
		dev_open(&loopback_dev);
	rtnl_unlock();
	socket *tx = nullptr, *rx = nullptr;
	sock_create(AF_PACKET, SOCK_RAW, 0, &tx);
	sock_create(AF_PACKET, SOCK_RAW, 0xb588, &rx); // protocol 0x88b5, network order
	static u8 frame[64], in[128];
	frame[12] = 0x88;
	frame[13] = 0xb5;
	packet_address to = {AF_PACKET, 0xb588, loopback_dev.ifindex, 0, 0, 0, {}};
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	u32 figure = 0;
	if (tx && rx)
		figure = kbench_calls(64, [&] {
			kernel_msg(tx, frame, sizeof frame, true, &to);
			kernel_msg(rx, in, sizeof in, false, nullptr);
		});
	set_fs(old);
	if (tx)
		sock_release(tx);
	if (rx)
		sock_release(rx);
	rtnl_lock();
	if (!was_up)
		dev_close(&loopback_dev);
	rtnl_unlock();
	return figure;
}
