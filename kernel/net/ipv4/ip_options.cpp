// IP header options: parsing received and user option areas, writing them into sent headers,
// thinning them for fragments, updating them when forwarding, reversing them for replies, and
// following a source route that names this host.
#include <abi/route.h>
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/icmp.h>
#include <tavro/net/ip.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/net.h>
#include <tavro/net/route.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/time.h>
#include <tavro/user.h>

#include "ip_options_parse.h"

namespace {

constexpr int cap_net_raw = 13;

// Milliseconds since midnight UT, network order: the unit of the timestamp option.
u32 ip_option_time()
{
	timeval tv;
	do_gettimeofday(&tv);
	// The remainder is taken before scaling, so the largest value, 86399 * 1000 + 999, fits in 32
	// bits.
	return htonl((u32)(tv.tv_sec % 86400) * 1000 + (u32)tv.tv_usec / 1000);
}

bool addr_is_unicast(u32 addr)
{
	return inet_addr_type(addr) == RTN_UNICAST;
}

bool may_raw()
{
	return capable(cap_net_raw);
}

} // namespace

// With opt null the record is built in skb's control block from its header; otherwise opt_len and
// flags must already be set. Without skb, opt must hold its bytes inline. skb is not freed on
// failure: ip_rcv_finish does that.
int ip_options_compile(ip_options *opt, skbuff *skb)
{
	rt_cache_entry *rt = (skb && skb->dst) ? rt_entry(skb->dst) : nullptr;
	u8 *bytes;
	if (!opt) {
		opt = &IPCB(skb)->opt;
		memset(opt, 0, sizeof(*opt));
		opt->opt_len = (u8)(ip_hdr_ihl(skb_ip_header(skb)) * 4 - sizeof(iphdr));
		bytes = skb->nh + sizeof(iphdr);
	} else {
		bytes = (opt->flags & IPOPT_F_BYTES_INLINE) ? ip_options_bytes(opt)
							     : skb->nh + sizeof(iphdr);
	}
	ip_opt_env env;
	env.received = skb != nullptr;
	// The address recorded in route and timestamp slots; without a route, the header's destination
	// stands in.
	env.spec_dst = rt ? rt->specific_dst : (skb ? skb_ip_header(skb)->daddr : 0);
	env.now = skb ? ip_option_time() : 0;
	env.is_unicast = addr_is_unicast;
	env.may_raw = may_raw;
	int pp = ip_options_parse(opt, bytes, &env);
	if (!pp)
		return 0;
	// The parser's offset goes in the top byte, so an error at header byte 22 is reported with 22
	// first on the wire.
	if (skb)
		icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl((u32)pp << 24));
	return -EINVAL;
}

int ip_options_get(ip_options **optp, const u8 *data, int optlen, int user)
{
	int room = (optlen + 3) & ~3;
	auto *opt = static_cast<ip_options *>(kmalloc(sizeof(ip_options) + (size_t)room, (int)gfp_kernel));
	if (!opt)
		return -ENOMEM;
	memset(opt, 0, sizeof(*opt));
	u8 *bytes = ip_options_bytes(opt);
	if (optlen) {
		if (user) {
			if (copy_from_user(bytes, user_ptr<const void>(data), (unsigned long)optlen)) {
				kfree(opt);
				return -EFAULT;
			}
		} else {
			memcpy(bytes, data, (size_t)optlen);
		}
	}
	// Header length is counted in 4-byte words: 5 option bytes get three ENDs and become 8, which
	// room already covers.
	while (optlen & 3)
		bytes[optlen++] = IPOPT_END;
	opt->opt_len = (u8)optlen;
	opt->flags |= IPOPT_F_BYTES_INLINE | IPOPT_F_USER_SET;
	// A null skb selects the parser's rules for user blocks. An empty block skips parsing and
	// still yields a record; on failure *optp stays untouched.
	if (optlen && ip_options_compile(opt, nullptr)) {
		kfree(opt);
		return -EINVAL;
	}
	*optp = opt;
	return 0;
}

// Expects skb->nh to point at a header with opt_len bytes of room behind it. Flags and offsets
// change only in the control block's copy, so a socket's options can be reused. is_frag is zero
// for the first fragment; ip_build_xmit_slow passes the fragment's offset.
void ip_options_build(skbuff *skb, ip_options *opt, u32 daddr, rt_cache_entry *rt, int is_frag)
{
	u8 *iph = skb->nh;
	memcpy(&IPCB(skb)->opt, opt, sizeof(ip_options));
	memcpy(iph + sizeof(iphdr), ip_options_bytes(opt), opt->opt_len);
	opt = &IPCB(skb)->opt;
	opt->flags &= (u8)~IPOPT_F_BYTES_INLINE;

	// The last slot of a user's source route was freed for the final destination.
	if (opt->srr_offset)
		memcpy(iph + opt->srr_offset + iph[opt->srr_offset + 1] - 4, &daddr, 4);

	// Pointers are 1-based and the parser has already moved them past the reserved slot. A record
	// route pointer moved from 4 to 8 gives index 8 - 5 = 3; an address and time pair moved from 5
	// to 13 gives 4 for the address and 8 for the time.
	if (!is_frag) {
		if (opt->flags & IPOPT_F_RR_NEED_ADDR)
			ip_rt_get_source(iph + opt->rr_offset + iph[opt->rr_offset + 2] - 5, rt);
		if (opt->flags & IPOPT_F_TS_NEED_ADDR)
			ip_rt_get_source(iph + opt->ts_offset + iph[opt->ts_offset + 2] - 9, rt);
		if (opt->flags & IPOPT_F_TS_NEED_TIME) {
			u32 now = ip_option_time();
			memcpy(iph + opt->ts_offset + iph[opt->ts_offset + 2] - 5, &now, 4);
		}
		return;
	}
	// Record route and timestamp travel in the first fragment only.
	if (opt->rr_offset) {
		// Overwriting with NOOP instead of removing keeps the header length and the other options'
		// offsets valid.
		memset(iph + opt->rr_offset, IPOPT_NOOP, iph[opt->rr_offset + 1]);
		opt->rr_offset = 0;
		opt->flags &= (u8)~IPOPT_F_RR_NEED_ADDR;
	}
	if (opt->ts_offset) {
		memset(iph + opt->ts_offset, IPOPT_NOOP, iph[opt->ts_offset + 1]);
		opt->ts_offset = 0;
		opt->flags &= (u8)~(IPOPT_F_TS_NEED_ADDR | IPOPT_F_TS_NEED_TIME);
	}
}

// Expects the options of skb to be compiled already, and room for the option bytes behind dopt. On
// -EINVAL dopt is only partly filled, and ip_send_reply then sends nothing.
int ip_options_echo(ip_options *dopt, skbuff *skb)
{
	ip_options *sopt = &IPCB(skb)->opt;
	memset(dopt, 0, sizeof(*dopt));
	dopt->flags = IPOPT_F_BYTES_INLINE;
	if (!sopt->opt_len)
		return 0;

	const u8 *sptr = skb->nh;
	const iphdr *iph = skb_ip_header(skb);
	u8 *dptr = ip_options_bytes(dopt);
	u32 daddr = skb->dst ? rt_entry(skb->dst)->specific_dst : iph->daddr;

	if (sopt->rr_offset) {
		const u8 *s = sptr + sopt->rr_offset;
		int optlen = s[1], soffset = s[2];
		dopt->rr_offset = (u8)(dopt->opt_len + sizeof(iphdr));
		memcpy(dptr, s, (size_t)optlen);
		// Reserves the next free slot for ip_options_build to fill; a full option is echoed
		// without the flag.
		if ((sopt->flags & IPOPT_F_RR_NEED_ADDR) && soffset <= optlen) {
			if (soffset + 3 > optlen)
				return -EINVAL;
			dptr[2] = (u8)(soffset + 4);
			dopt->flags |= IPOPT_F_RR_NEED_ADDR;
		}
		dptr += optlen;
		dopt->opt_len = (u8)(dopt->opt_len + optlen);
	}
	if (sopt->ts_offset) {
		const u8 *s = sptr + sopt->ts_offset;
		int optlen = s[1], soffset = s[2];
		dopt->ts_offset = (u8)(dopt->opt_len + sizeof(iphdr));
		memcpy(dptr, s, (size_t)optlen);
		if (soffset <= optlen) {
			if (sopt->flags & IPOPT_F_TS_NEED_ADDR) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				dopt->flags |= IPOPT_F_TS_NEED_ADDR;
				soffset += 4;
			}
			if (sopt->flags & IPOPT_F_TS_NEED_TIME) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				if ((dptr[3] & 15) != IPOPT_TS_PRESPEC) {
					dopt->flags |= IPOPT_F_TS_NEED_TIME;
					soffset += 4;
				} else if (soffset + 8 <= optlen) {
					// The reply stamps only a slot prespecified for someone else.
					u32 addr;
					memcpy(&addr, dptr + soffset - 1, 4);
					if (inet_addr_type(addr) != RTN_LOCAL) {
						dopt->flags |= IPOPT_F_TS_NEED_TIME;
						soffset += 8;
					}
				}
			}
			dptr[2] = (u8)soffset;
		}
		dptr += optlen;
		dopt->opt_len = (u8)(dopt->opt_len + optlen);
	}
	if (sopt->srr_offset) {
		const u8 *start = sptr + sopt->srr_offset;
		int optlen = start[1], soffset = start[2];
		// An exhausted route may have any pointer past its end, so it is clamped to one past. For
		// hops A, B, C with length 15 and pointer 16, first_hop becomes C, the loop writes B then
		// A, and doffset ends at 12.
		if (soffset > optlen)
			soffset = optlen + 1;
		soffset -= 4;
		if (soffset > 3) {
			// The hops used so far, newest first; the last one used is where the reply goes.
			memcpy(&dopt->first_hop, &start[soffset - 1], 4);
			int doffset = 0;
			for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
				memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
			// The sender itself needs no hop of its own.
			if (memcmp(&iph->saddr, &start[soffset + 3], 4) == 0)
				doffset -= 4;
			// The slot at doffset is filled here, over A when A is the sender; ip_options_build
			// later replaces it with the final destination. If no hop is left, no option is
			// written.
			if (doffset > 3) {
				memcpy(&dptr[doffset - 1], &daddr, 4);
				dptr[0] = start[0];
				dptr[1] = (u8)(doffset + 3);
				dptr[2] = 4;
				dopt->srr_offset = (u8)(dopt->opt_len + sizeof(iphdr));
				if (sopt->flags & IPOPT_F_STRICT_ROUTE)
					dopt->flags |= IPOPT_F_STRICT_ROUTE;
				dptr += doffset + 3;
				dopt->opt_len = (u8)(dopt->opt_len + doffset + 3);
			}
		}
	}
	while (dopt->opt_len & 3) {
		*dptr++ = IPOPT_END;
		dopt->opt_len++;
	}
	return 0;
}

// ip_fragment calls this once its first fragment has copied the header, so only later fragments
// see the thinned options. The length stays the same.
void ip_options_fragment(skbuff *skb)
{
	ip_options *opt = &IPCB(skb)->opt;
	u8 *optptr = skb->nh + sizeof(iphdr);
	int l = opt->opt_len;
	while (l > 0) {
		if (*optptr == IPOPT_END)
			return;
		if (*optptr == IPOPT_NOOP) {
			l--;
			optptr++;
			continue;
		}
		if (l < 2)
			return;
		int optlen = optptr[1];
		// Keeps the memset inside the option area, and the walk moving forward.
		if (optlen < 2 || optlen > l)
			return;
		if (!(*optptr & IPOPT_COPY))
			memset(optptr, IPOPT_NOOP, (size_t)optlen);
		l -= optlen;
		optptr += optlen;
	}
	// srr_offset is kept, because source routes carry the copy flag and go in every fragment.
	opt->ts_offset = 0;
	opt->rr_offset = 0;
	opt->flags &= (u8)~(IPOPT_F_RR_NEED_ADDR | IPOPT_F_TS_NEED_ADDR | IPOPT_F_TS_NEED_TIME);
}

// Reverses what the parser did to a user's block: a route held as B, C and a free slot becomes A,
// B, C again, with A from first_hop.
void ip_options_undo(ip_options *opt)
{
	u8 *bytes = ip_options_bytes(opt) - sizeof(iphdr);
	if (opt->srr_offset) {
		u8 *optptr = bytes + opt->srr_offset;
		if (optptr[1] > 7)
			memmove(optptr + 7, optptr + 3, (size_t)(optptr[1] - 7));
		memcpy(optptr + 3, &opt->first_hop, 4);
	}
	if (opt->flags & IPOPT_F_RR_NEED_ADDR) {
		u8 *optptr = bytes + opt->rr_offset;
		optptr[2] = (u8)(optptr[2] - 4);
		memset(&optptr[optptr[2] - 1], 0, 4);
	}
	// Time must be undone before the address, since it was the last field of the slot. For a
	// prespecified slot the pointer also steps back over the address, which is the user's and is
	// not cleared.
	if (opt->flags & IPOPT_F_TS_NEED_TIME) {
		u8 *optptr = bytes + opt->ts_offset;
		optptr[2] = (u8)(optptr[2] - 4);
		memset(&optptr[optptr[2] - 1], 0, 4);
		if ((optptr[3] & 15) == IPOPT_TS_PRESPEC)
			optptr[2] = (u8)(optptr[2] - 4);
	}
	if (opt->flags & IPOPT_F_TS_NEED_ADDR) {
		u8 *optptr = bytes + opt->ts_offset;
		optptr[2] = (u8)(optptr[2] - 4);
		memset(&optptr[optptr[2] - 1], 0, 4);
	}
}

void ip_forward_options(skbuff *skb)
{
	ip_options *opt = &IPCB(skb)->opt;
	rt_cache_entry *rt = rt_entry(skb->dst);
	u8 *raw = skb->nh;
	// The slot got our receiving address when parsed; it is now replaced by the source address of
	// the outgoing route.
	if (opt->flags & IPOPT_F_RR_NEED_ADDR) {
		u8 *optptr = raw + opt->rr_offset;
		ip_rt_get_source(&optptr[optptr[2] - 5], rt);
		opt->flags |= IPOPT_F_CHANGED;
	}
	if (opt->flags & IPOPT_F_SRR_HIT) {
		u8 *optptr = raw + opt->srr_offset;
		int srrptr = optptr[2], srrspace = optptr[1];
		// ip_options_rcv_srr leaves the option's pointer alone even when it passes hops that are
		// this host, so the chosen hop is searched for. If it is the second slot, srrptr is 8 and
		// the pointer becomes 12.
		for (; srrptr <= srrspace; srrptr += 4) {
			if (srrptr + 3 > srrspace)
				break;
			if (memcmp(&rt->path_dst, &optptr[srrptr - 1], 4) == 0)
				break;
		}
		if (srrptr + 3 <= srrspace) {
			opt->flags |= IPOPT_F_CHANGED;
			ip_rt_get_source(&optptr[srrptr - 1], rt);
			skb_ip_header(skb)->daddr = rt->path_dst;
			optptr[2] = (u8)(srrptr + 4);
		} else if (net_ratelimit()) {
			printk("<2>ip_forward(): Argh! Destination lost!\n");
		}
		if (opt->flags & IPOPT_F_TS_NEED_ADDR) {
			optptr = raw + opt->ts_offset;
			ip_rt_get_source(&optptr[optptr[2] - 9], rt);
			opt->flags |= IPOPT_F_CHANGED;
		}
	}
	// The flag may also come from the parser or ip_options_rcv_srr, so one checksum here covers
	// their edits too.
	if (opt->flags & IPOPT_F_CHANGED) {
		opt->flags &= (u8)~IPOPT_F_CHANGED;
		ip_send_check(skb_ip_header(skb));
	}
}

// Decides whether a source-routed datagram goes on to another hop. Any nonzero result makes
// ip_rcv_finish drop skb, which is never freed here.
int ip_options_rcv_srr(skbuff *skb)
{
	ip_options *opt = &IPCB(skb)->opt;
	iphdr *iph = skb_ip_header(skb);
	if (!opt->srr_offset)
		return 0;
	if (skb->pkt_type != PACKET_HOST)
		return -EINVAL;
	rt_cache_entry *rt = rt_entry(skb->dst);
	if (rt->route_type == RTN_UNICAST) {
		// Passing through: a strict route may not skip us.
		if (!(opt->flags & IPOPT_F_STRICT_ROUTE))
			return 0;
		// 16 is the offset of the destination address in the IP header.
		icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl(16u << 24));
		return -EINVAL;
	}
	if (rt->route_type != RTN_LOCAL)
		return -EINVAL;

	u8 *optptr = skb->nh + opt->srr_offset;
	int srrptr = optptr[2], srrspace = optptr[1];
	for (; srrptr <= srrspace; srrptr += 4) {
		if (srrptr + 3 > srrspace) {
			icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl((u32)(opt->srr_offset + 2) << 24));
			return -EINVAL;
		}
		u32 nexthop;
		memcpy(&nexthop, &optptr[srrptr - 1], 4);
		rt = rt_entry(skb->dst);
		// The old route is detached, not released, so that it can be put back if the lookup fails
		// or gives an unusable route type.
		skb->dst = nullptr;
		int err = ip_route_input(skb, nexthop, iph->saddr, iph->tos, skb->dev);
		rt_cache_entry *rt2 = skb->dst ? rt_entry(skb->dst) : nullptr;
		if (err || (rt2->route_type != RTN_UNICAST && rt2->route_type != RTN_LOCAL)) {
			ip_rt_put(rt2);
			skb->dst = &rt->u;
			return -EINVAL;
		}
		ip_rt_put(rt);
		if (rt2->route_type != RTN_LOCAL)
			break;
		// This hop is us as well: take the next one.
		memcpy(&iph->daddr, &optptr[srrptr - 1], 4);
		opt->flags |= IPOPT_F_CHANGED;
	}
	// Stopping inside the option means another host is next. With length 11, a foreign second hop
	// leaves srrptr at 8 and sets the flag; if both hops are local it ends at 12 and the datagram
	// is delivered here.
	if (srrptr <= srrspace)
		opt->flags |= IPOPT_F_SRR_HIT | IPOPT_F_CHANGED;
	return 0;
}
