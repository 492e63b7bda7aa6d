// ICMP: errors about packets in hand under the rules that keep them from multiplying and a
// per-destination token bucket, the checks and dispatch of arriving messages, echo and
// timestamp replies, and the control socket they all leave through.
#include <abi/in.h>
#include <abi/socket.h>
#include <abi/if.h>
#include <asm/checksum.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/icmp.h>
#include <tavro/net/inet.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/ip.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/raw.h>
#include <tavro/net/route.h>
#include <tavro/net/snmp.h>
#include <tavro/net/udp.h>
#include <tavro/net/sock.h>
#include <tavro/printk.h>
#include <tavro/softirq.h>
#include <tavro/string.h>
#include <tavro/time.h>

#include "ip_rules.h"

// Sends and receives ICMP for IPv4. icmp_rcv verifies a message, counts it and dispatches by type
// through icmp_pointers; echo and timestamp handlers fill an icmp_reply_param and answer through
// icmp_reply, while error handlers pass the news to raw sockets, transport protocols and the route
// cache. icmp_send builds errors about a packet the stack couldn't handle. Both sending paths
// route the message, ask icmpv4_xrlim_allow and hand icmp_glue_bits to ip_build_xmit on the shared
// socket icmp_sk, with bottom halves off because they change that socket's tos. icmp_init must run
// before anything is sent.
int sysctl_icmp_echo_ignore_all = 0;
int sysctl_icmp_echo_ignore_broadcasts = 0;
int sysctl_icmp_ignore_bogus_error_responses = 0;
int sysctl_icmp_ratelimit = 100;
// One bit per ICMP type that is rate limited. 0x1818 has bits 3, 4, 11 and 12 set: destination
// unreachable, source quench, time exceeded and parameter problem. Echo replies (type 0) are
// therefore not limited by default.
int sysctl_icmp_ratemask = 0x1818;

// Indexed by the code of a destination unreachable message, 0 to 15, so a code must be checked
// against NR_ICMP_UNREACH before it is used here.
const icmp_err icmp_err_convert[NR_ICMP_UNREACH + 1] = {
	{ENETUNREACH, 0},  {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1},  {ECONNREFUSED, 1},
	{EMSGSIZE, 0},     {EOPNOTSUPP, 0},   {ENETUNREACH, 1},  {EHOSTDOWN, 1},
	{ENONET, 1},       {ENETUNREACH, 1},  {EHOSTUNREACH, 1}, {ENETUNREACH, 0},
	{EHOSTUNREACH, 0}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1},
};

namespace {

// One message to send: what is copied after the header, and the header itself.
struct icmp_reply_param {
	skbuff *skb;
	// Where the copied data starts, relative to skb->data. In icmp_send it is negative when data
	// has already moved past the IP header.
	int offset;
	int data_len;
	// Running checksum, carried from one icmp_glue_bits call to the next.
	u32 csum;
	// Header and timestamps must stay adjacent, because the first head_len bytes of this struct
	// are sent as they lie.
	struct {
		icmp_header icmph;
		u32 times[3];
	} data;
	// Bytes taken from data: 8 for a bare header, 20 with the three timestamps.
	int head_len;
	ip_options_room replyopts;
};

socket icmp_socket_record;
sock *icmp_sk;

// A spare word for the types that have no counter of their own: counted, never printed.
u32 icmp_spare_counter[2];

struct icmp_control {
	u32 *out; // copy 0 of the out counter, or null
	u32 *in;
	void (*handler)(skbuff *skb);
	// True for types treated as errors, including the unassigned ones below 12. icmp_send never
	// answers one of these with another error.
	bool error;
};
void icmp_discard(skbuff *) {}
void icmp_unreach(skbuff *skb);
void icmp_redirect(skbuff *skb);
void icmp_echo(skbuff *skb);
void icmp_timestamp(skbuff *skb);
void icmp_address(skbuff *) {}
void icmp_address_reply(skbuff *skb);

#define ICMP_OUT(f) (&icmp_statistics[0].f)
// Indexed by ICMP type, so the order of rows is the protocol's numbering. Callers must check the
// type against NR_ICMP_TYPES first.
const icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
	{ICMP_OUT(IcmpOutEchoReps), ICMP_OUT(IcmpInEchoReps), icmp_discard, false},
	{nullptr, ICMP_OUT(IcmpInErrors), icmp_discard, true},
	{nullptr, ICMP_OUT(IcmpInErrors), icmp_discard, true},
	{ICMP_OUT(IcmpOutDestUnreachs), ICMP_OUT(IcmpInDestUnreachs), icmp_unreach, true},
	{ICMP_OUT(IcmpOutSrcQuenchs), ICMP_OUT(IcmpInSrcQuenchs), icmp_unreach, true},
	{ICMP_OUT(IcmpOutRedirects), ICMP_OUT(IcmpInRedirects), icmp_redirect, true},
	{nullptr, ICMP_OUT(IcmpInErrors), icmp_discard, true},
	{nullptr, ICMP_OUT(IcmpInErrors), icmp_discard, true},
	{ICMP_OUT(IcmpOutEchos), ICMP_OUT(IcmpInEchos), icmp_echo, false},
	{nullptr, ICMP_OUT(IcmpInErrors), icmp_discard, true},
	{nullptr, ICMP_OUT(IcmpInErrors), icmp_discard, true},
	{ICMP_OUT(IcmpOutTimeExcds), ICMP_OUT(IcmpInTimeExcds), icmp_unreach, true},
	{ICMP_OUT(IcmpOutParmProbs), ICMP_OUT(IcmpInParmProbs), icmp_unreach, true},
	{ICMP_OUT(IcmpOutTimestamps), ICMP_OUT(IcmpInTimestamps), icmp_timestamp, false},
	{ICMP_OUT(IcmpOutTimestampReps), ICMP_OUT(IcmpInTimestampReps), icmp_discard, false},
	{nullptr, nullptr, icmp_discard, false},
	{nullptr, nullptr, icmp_discard, false},
	{ICMP_OUT(IcmpOutAddrMasks), ICMP_OUT(IcmpInAddrMasks), icmp_address, false},
	{ICMP_OUT(IcmpOutAddrMaskReps), ICMP_OUT(IcmpInAddrMaskReps), icmp_address_reply, false},
};
#undef ICMP_OUT

// Counters live in two copies; the table names copy 0, the same field of copy 1 lies one
// block further.
void icmp_count(u32 *copy0)
{
	u32 *field = copy0 ? copy0 : &icmp_spare_counter[0];
	// Outside interrupts the second copy is used, so that process context and bottom halves don't
	// update the same word.
	if (!in_interrupt())
		field = copy0 ? reinterpret_cast<u32 *>(reinterpret_cast<u8 *>(copy0) + sizeof(icmp_mib))
			      : &icmp_spare_counter[1];
	(*field)++;
}
void icmp_count_bh(u32 *copy0)
{
	(*(copy0 ? copy0 : &icmp_spare_counter[0]))++;
}

void icmp_out_count(int type)
{
	if (type <= NR_ICMP_TYPES)
		icmp_count(icmp_pointers[type].out);
	icmp_count(&icmp_statistics[0].IcmpOutMsgs);
}

// True if a message may go out. Fragmentation needed is exempt because path MTU discovery depends
// on it, and loopback because nothing reaches a wire. What remains is limited per destination if
// its type's bit is set in the mask.
bool icmpv4_xrlim_allow(rt_cache_entry *rt, int type, int code)
{
	if (type > NR_ICMP_TYPES)
		return true;
	// Losing this message would leave a sender repeating packets that are too big to pass.
	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		return true;
	if (rt->u.dev && (rt->u.dev->flags & IFF_LOOPBACK))
		return true;
	if ((sysctl_icmp_ratemask >> type) & 1)
		return xrlim_allow(&rt->u, sysctl_icmp_ratelimit);
	return true;
}

// Called by ip_build_xmit to fill each piece of the message; offset counts from the start of the
// ICMP header. Pieces past the first only copy data and add to the running sum. The piece at
// offset 0 holds the header and stores the finished checksum, so it must be built last.
int icmp_glue_bits(const void *p, u8 *to, unsigned offset, unsigned fraglen)
{
	auto *icmp_param = static_cast<icmp_reply_param *>(const_cast<void *>(p));
	u32 csum;
	if (offset) {
		// The header isn't part of the skb data, so it is subtracted. With head_len 8, message
		// offset 1480 is data byte 1472.
		csum = skb_copy_and_csum_bits(icmp_param->skb,
					      icmp_param->offset + (int)(offset - icmp_param->head_len),
					      to, (int)fraglen, icmp_param->csum);
		icmp_param->csum = csum;
		return 0;
	}
	// The checksum field must be zero while the header is summed.
	icmp_param->data.icmph.checksum = 0;
	csum = csum_partial_copy(&icmp_param->data, to, icmp_param->head_len, icmp_param->csum);
	csum = skb_copy_and_csum_bits(icmp_param->skb, icmp_param->offset, to + icmp_param->head_len,
				      (int)fraglen - icmp_param->head_len, csum);
	u16 sum = csum_fold(csum);
	// The checksum sits at byte 2 of the ICMP header, after type and code.
	memcpy(to + 2, &sum, sizeof(sum));
	return 0;
}

// Sends an answer back to the packet's sender. The caller fills in the header, the data range and
// head_len; this adds the echoed IP options, the route and the rate check. The skb stays the
// caller's.
void icmp_reply(icmp_reply_param *icmp_param, skbuff *skb)
{
	rt_cache_entry *rt = rt_entry(skb->dst);
	if (ip_options_echo(&icmp_param->replyopts.opt, skb))
		return;
	// From here the shared socket's tos is in use, so bottom halves stay off until the message is
	// built.
	local_bh_disable();
	icmp_param->data.icmph.checksum = 0;
	icmp_param->csum = 0;
	icmp_out_count(icmp_param->data.icmph.type);
	inet_sk(icmp_sk)->tos = skb_ip_header(skb)->tos;
	u32 daddr = rt->path_src;
	ipc_info ipc;
	ipc.addr = daddr;
	ipc.oif = 0;
	ipc.opt = nullptr;
	if (icmp_param->replyopts.opt.opt_len) {
		ipc.opt = &icmp_param->replyopts.opt;
		// With a source route, the packet must be routed to the first hop rather than to the final
		// address.
		if (ipc.opt->srr_offset)
			daddr = icmp_param->replyopts.opt.first_hop;
	}
	rt_cache_entry *out;
	if (!ip_route_output(&out, daddr, rt->specific_dst,
			     (u8)(skb_ip_header(skb)->tos & IPTOS_TOS_MASK), 0)) {
		if (icmpv4_xrlim_allow(out, icmp_param->data.icmph.type, icmp_param->data.icmph.code))
			ip_build_xmit(icmp_sk, icmp_glue_bits, icmp_param,
				      icmp_param->data_len + icmp_param->head_len, &ipc, out,
				      MSG_DONTWAIT);
		ip_rt_put(out);
	}
	local_bh_enable();
}

} // namespace

// The bucket: a burst of six messages, then one per timeout ticks.
int xrlim_allow(dst *d, int timeout)
{
	return icmp_bucket_allow(&d->rate_tokens, &d->rate_last, (u32)jiffies, (u32)timeout);
}

// --- sending errors ---------------------------------------------------------------------------

void icmp_send(skbuff *skb_in, int type, int code, u32 info)
{
	rt_cache_entry *rt = rt_entry(skb_in->dst);
	if (!rt)
		return;
	iphdr *iph = skb_ip_header(skb_in);
	// The IP header must lie wholly inside the buffer before its fields are used.
	if (reinterpret_cast<u8 *>(iph) < skb_in->head ||
	    reinterpret_cast<u8 *>(iph) + sizeof(iphdr) > skb_in->tail)
		return;
	// Packets that came by link-level broadcast or multicast, or were meant for others, get no
	// answer; otherwise one packet could draw errors from a whole network.
	if (skb_in->pkt_type != PACKET_HOST)
		return;
	if (rt->route_flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST))
		return;
	// Only the first fragment is answered, so a fragmented datagram doesn't cause an error per
	// piece.
	if (iph->frag_off & htons(IP_OFFSET))
		return;
	// An error about an ICMP error could bounce between two hosts forever. The inner type is read
	// from the byte just after the IP header and its options; unknown or unreadable types also get
	// no answer.
	if (type <= NR_ICMP_TYPES && icmp_pointers[type].error) {
		if (iph->protocol == IPPROTO_ICMP) {
			u8 inner_type;
			if (skb_copy_bits(skb_in,
					  (int)(reinterpret_cast<u8 *>(iph) - skb_in->data) +
						  (int)ip_hdr_ihl(iph) * 4,
					  &inner_type, 1))
				return;
			if (inner_type > NR_ICMP_TYPES || icmp_pointers[inner_type].error)
				return;
		}
	}

	local_bh_disable();
	{
		// If the packet was for this host, answer from the address it was sent to. Otherwise 0
		// leaves the source to routing.
		u32 saddr = (rt->route_flags & ROUTE_F_LOCAL) ? iph->daddr : 0;
		u8 tos = iph->tos;
		if (type <= NR_ICMP_TYPES && icmp_pointers[type].error)
			tos = (u8)((iph->tos & IPTOS_TOS_MASK) | 0xc0);
		rt_cache_entry *out;
		if (ip_route_output(&out, iph->saddr, saddr, (u8)(tos & IPTOS_TOS_MASK), 0))
			goto out_unlock;
		icmp_reply_param icmp_param;
		if (ip_options_echo(&icmp_param.replyopts.opt, skb_in))
			goto ende;
		icmp_param.data.icmph.type = (u8)type;
		icmp_param.data.icmph.code = (u8)code;
		icmp_param.data.icmph.checksum = 0;
		icmp_param.data.icmph.un.gateway = info;
		icmp_param.csum = 0;
		icmp_param.skb = skb_in;
		// Quote from the IP header on. If data has moved 20 bytes past it, this is -20.
		icmp_param.offset = (int)(skb_in->nh - skb_in->data);
		icmp_out_count(type);
		inet_sk(icmp_sk)->tos = tos;
		ipc_info ipc;
		ipc.addr = iph->saddr;
		ipc.oif = 0;
		ipc.opt = &icmp_param.replyopts.opt;
		if (icmp_param.replyopts.opt.srr_offset) {
			// The first route was looked up for the sender itself, so it is released before
			// routing to the first hop. If that lookup fails there is no route left to put, hence
			// out_unlock.
			ip_rt_put(out);
			if (ip_route_output(&out, icmp_param.replyopts.opt.first_hop, saddr,
					    (u8)(tos & IPTOS_TOS_MASK), 0))
				goto out_unlock;
		}
		if (!icmpv4_xrlim_allow(out, type, code))
			goto ende;
		{
			// The whole error packet stays within 576 bytes or the path MTU, whichever is less.
			// With an MTU of 1500 and no options, 576 - 20 - 8 leaves 548 bytes of quoted packet.
			int room = (int)out->u.pmtu;
			if (room > 576)
				room = 576;
			room -= (int)sizeof(iphdr) + icmp_param.replyopts.opt.opt_len;
			room -= (int)sizeof(icmp_header);
			icmp_param.data_len = (int)skb_in->len - icmp_param.offset;
			if (icmp_param.data_len > room)
				icmp_param.data_len = room;
			icmp_param.head_len = sizeof(icmp_header);
			ip_build_xmit(icmp_sk, icmp_glue_bits, &icmp_param,
				      icmp_param.data_len + (int)sizeof(icmp_header), &ipc, out,
				      MSG_DONTWAIT);
		}
	ende:
		ip_rt_put(out);
	}
out_unlock:
	local_bh_enable();
}

// --- receiving --------------------------------------------------------------------------------

namespace {

// fmt must take exactly four %u, for the bytes of a network-order address. Output is rate limited,
// since remote hosts can cause these messages.
void print_addr_msg(const char *fmt, u32 addr)
{
	const u8 *a = reinterpret_cast<const u8 *>(&addr);
	if (net_ratelimit())
		printk(fmt, a[0], a[1], a[2], a[3]);
}

// Handles the error types that quote a packet this host sent: unreachable, source quench, time
// exceeded and parameter problem. skb->data is at the quoted IP header. The quoted protocol and
// addresses pick the raw sockets and transport protocols to be told, with info carrying the new
// MTU or the parameter pointer.
void icmp_unreach(skbuff *skb)
{
	auto *icmph = reinterpret_cast<icmp_header *>(skb->h);
	u32 info = 0;
	if (!pskb_may_pull(skb, sizeof(iphdr)))
		goto out_err;
	{
		auto *iph = reinterpret_cast<iphdr *>(skb->data);
		// A header length below five words can't be a valid IPv4 header.
		if (ip_hdr_ihl(iph) < 5)
			goto out_err;
		if (icmph->type == ICMP_DEST_UNREACH) {
			switch (icmph->code & 15) {
			case ICMP_FRAG_NEEDED:
				if (ipv4_config.no_pmtu_disc) {
					print_addr_msg("<6>ICMP: %u.%u.%u.%u: fragmentation needed and DF "
						       "set.\n",
						       iph->daddr);
				} else {
					// The route cache is told first and returns the MTU to use; 0 means there is
					// nothing to pass on.
					info = ip_rt_frag_needed(iph, ntohs(icmph->un.frag.mtu));
					if (!info)
						return;
				}
				break;
			case ICMP_SR_FAILED:
				print_addr_msg("<6>ICMP: %u.%u.%u.%u: Source Route Failed.\n", iph->daddr);
				break;
			default:
				break;
			}
			if (icmph->code > NR_ICMP_UNREACH)
				return;
		} else if (icmph->type == ICMP_PARAMETERPROB) {
			// The pointer to the bad byte is the first octet of this word: 0x14000000 gives 20.
			info = ntohl(icmph->un.gateway) >> 24;
		}

		if (!sysctl_icmp_ignore_bogus_error_responses &&
		    inet_addr_type(iph->daddr) == RTN_BROADCAST) {
			print_addr_msg("<4>%u.%u.%u.%u sent an invalid ICMP error to a broadcast.\n",
				       skb_ip_header(skb)->saddr);
			return;
		}
		// Eight bytes beyond the quoted header are needed, enough for the ports by which
		// transports find the socket.
		if (!pskb_may_pull(skb, ip_hdr_ihl(iph) * 4 + 8))
			return;
		// The pull may have moved the data, so the earlier pointer can't be used.
		iph = reinterpret_cast<iphdr *>(skb->data);
		int protocol = iph->protocol;
		// The mask picks a hash bucket that several protocols may share, so the full number is
		// compared again below.
		int hash = protocol & (MAX_INET_PROTOS - 1);
		if (sock *raw_sk = raw_v4_htable[hash]) {
			// The quoted packet was outgoing, so its destination is the remote side and its source
			// is ours. Each matching raw socket is told, and iph is read again because raw_err
			// gets the skb.
			while ((raw_sk = __raw_v4_lookup(raw_sk, (u16)protocol, iph->daddr, iph->saddr,
							 skb->dev->ifindex))) {
				raw_err(raw_sk, skb, info);
				raw_sk = raw_sk->next;
				iph = reinterpret_cast<iphdr *>(skb->data);
			}
		}
		for (inet_protocol *ipprot = inet_protos[hash]; ipprot; ipprot = ipprot->next) {
			if (ipprot->protocol == protocol && ipprot->err)
				ipprot->err(skb, info);
		}
	}
	return;
out_err:
	ICMP_INC_STATS_BH(IcmpInErrors);
}

// Hands a redirect to the route cache: the sender is the gateway in use, un.gateway the proposed
// one, and the quoted header gives the flow's addresses and tos. The four codes are treated alike,
// so a network redirect changes a single host's route.
void icmp_redirect(skbuff *skb)
{
	if (skb->len < sizeof(iphdr)) {
		ICMP_INC_STATS_BH(IcmpInErrors);
		return;
	}
	if (!pskb_may_pull(skb, sizeof(iphdr)))
		return;
	// Taken after the pull, which may move the buffer.
	auto *icmph = reinterpret_cast<icmp_header *>(skb->h);
	auto *iph = reinterpret_cast<iphdr *>(skb->data);
	switch (icmph->code & 7) {
	case ICMP_REDIR_NET:
	case ICMP_REDIR_NETTOS:
	case ICMP_REDIR_HOST:
	case ICMP_REDIR_HOSTTOS:
		ip_rt_redirect(skb_ip_header(skb)->saddr, iph->daddr, icmph->un.gateway, iph->saddr,
			       iph->tos, skb->dev);
		break;
	default:
		break;
	}
}

void icmp_echo(skbuff *skb)
{
	if (sysctl_icmp_echo_ignore_all)
		return;
	icmp_reply_param icmp_param;
	// Copying the request's header keeps its identifier and sequence number, by which the sender
	// pairs replies with requests.
	icmp_param.data.icmph = *reinterpret_cast<icmp_header *>(skb->h);
	icmp_param.data.icmph.type = ICMP_ECHOREPLY;
	icmp_param.data.icmph.code = 0;
	icmp_param.skb = skb;
	icmp_param.offset = 0;
	// The ICMP header has been pulled already, so this is the payload alone: 56 for a 64-byte
	// request.
	icmp_param.data_len = (int)skb->len;
	icmp_param.head_len = sizeof(icmp_header);
	icmp_reply(&icmp_param, skb);
}

// Answers with the sender's originate time followed by our receive and transmit times, which are
// both set to the same reading.
void icmp_timestamp(skbuff *skb)
{
	if (skb->len < 4) {
		ICMP_INC_STATS_BH(IcmpInErrors);
		return;
	}
	icmp_reply_param icmp_param;
	timeval tv;
	do_gettimeofday(&tv);
	// Milliseconds since midnight UTC, in network order: 12:34:56.789 gives 45296789.
	u32 ms = htonl((u32)((tv.tv_sec % 86400) * 1000 + tv.tv_usec / 1000));
	icmp_param.data.times[1] = ms;
	icmp_param.data.times[2] = ms;
	// The length check above guarantees these 4 bytes, so a failure means the skb is corrupt. The
	// value is copied untouched, still in the sender's byte order.
	if (skb_copy_bits(skb, 0, &icmp_param.data.times[0], 4))
		BUG();
	icmp_param.data.icmph = *reinterpret_cast<icmp_header *>(skb->h);
	icmp_param.data.icmph.type = ICMP_TIMESTAMPREPLY;
	icmp_param.data.icmph.code = 0;
	icmp_param.skb = skb;
	icmp_param.offset = 0;
	icmp_param.data_len = 0;
	// The whole answer comes from data, 8 + 12 = 20 bytes, so nothing is copied from the skb.
	icmp_param.head_len = sizeof(icmp_header) + 12;
	icmp_reply(&icmp_param, skb);
}

// Only checks and logs: a directly connected host announced a mask that fits none of this
// interface's addresses. It applies to forwarding interfaces that log martians, and changes no
// configuration.
void icmp_address_reply(skbuff *skb)
{
	rt_cache_entry *rt = rt_entry(skb->dst);
	net_device *dev = skb->dev;
	if (skb->len < 4 || !(rt->route_flags & ROUTE_F_DIRECTSRC))
		return;
	auto *in_dev = static_cast<in_device *>(dev->ip_ptr);
	if (!in_dev || !in_dev->ifa_list || !IN_DEV_LOG_MARTIANS(in_dev) || !IN_DEV_FORWARD(in_dev))
		return;
	u32 mask;
	if (skb_copy_bits(skb, 0, &mask, 4))
		BUG();
	u32 src = skb_ip_header(skb)->saddr;
	for (inet_ifa *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
		// Quiet if one address has this mask and shares the sender's subnet.
		if (mask == ifa->ifa_mask && ((src ^ ifa->ifa_address) & mask) == 0)
			return;
	}
	if (net_ratelimit()) {
		const u8 *m = reinterpret_cast<const u8 *>(&mask);
		const u8 *s = reinterpret_cast<const u8 *>(&src);
		printk("<6>Wrong address mask %u.%u.%u.%u from %s/%u.%u.%u.%u\n", m[0], m[1], m[2],
		       m[3], dev->name, s[0], s[1], s[2], s[3]);
	}
}

} // namespace

// Entry for arriving ICMP, with skb->data at the ICMP header. It consumes the skb and returns 0 on
// every path, so handlers must not free it.
int icmp_rcv(skbuff *skb)
{
	rt_cache_entry *rt = rt_entry(skb->dst);
	ICMP_INC_STATS_BH(IcmpInMsgs);

	switch (skb->ip_summed) {
	case CHECKSUM_HW:
		// The device's sum covers the message. If it doesn't fold to zero, the sum is computed
		// again in software before the packet is refused.
		if (!csum_fold(skb->csum))
			break;
		if (net_ratelimit())
			printk("<7>icmp v4 hw csum failure\n");
		[[fallthrough]];
	case CHECKSUM_NONE:
		if (csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)))
			goto error;
		break;
	default:
		break;
	}
	if (!pskb_pull(skb, sizeof(icmp_header)))
		goto error;
	{
		auto *icmph = reinterpret_cast<icmp_header *>(skb->h);
		if (icmph->type > NR_ICMP_TYPES)
			goto error;
		// To a broadcast or multicast address only queries are accepted, so errors and redirects
		// sent that way can't act on many hosts at once. Echo can be switched off separately.
		if (rt->route_flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST)) {
			if (icmph->type == ICMP_ECHO && sysctl_icmp_echo_ignore_broadcasts)
				goto error;
			if (icmph->type != ICMP_ECHO && icmph->type != ICMP_TIMESTAMP &&
			    icmph->type != ICMP_ADDRESS && icmph->type != ICMP_ADDRESSREPLY)
				goto error;
		}
		icmp_count_bh(icmp_pointers[icmph->type].in);
		icmp_pointers[icmph->type].handler(skb);
	}
	kfree_skb(skb);
	return 0;
error:
	ICMP_INC_STATS_BH(IcmpInErrors);
	kfree_skb(skb);
	return 0;
}

// --- start-up ---------------------------------------------------------------------------------

void icmp_init(const family_ops *ops)
{
	socket *s = &icmp_socket_record;
	s->wait.init();
	s->type = SOCK_RAW;
	s->state = SS_UNCONNECTED;
	if (ops->create(s, IPPROTO_ICMP) < 0)
		panic("Failed to create the ICMP control socket.\n");
	icmp_sk = s->sk;
	// Messages are built with bottom halves off, where an allocation must not sleep.
	icmp_sk->alloc_mode = gfp_atomic;
	icmp_sk->sndbuf = 2 * 65535;
	inet_sk(icmp_sk)->ttl = 255;
	// Don't do path MTU discovery on ICMP's own packets.
	inet_sk(icmp_sk)->pmtu_mode = IP_PMTUDISC_DONT;
	// Out of the raw hash table the socket only sends; left in, it would match arriving ICMP
	// packets that nobody reads from it.
	icmp_sk->prot->unhash(icmp_sk);
}

// Has no error handler, so icmp_unreach skips it and errors quoting an ICMP packet reach raw
// sockets only. The entry links to udp_protocol as the next in the chain.
inet_protocol icmp_protocol = {icmp_rcv, nullptr, &udp_protocol, IPPROTO_ICMP, 0, nullptr, "ICMP"};
