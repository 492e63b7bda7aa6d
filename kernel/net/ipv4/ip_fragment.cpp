// Reassembly of received IP fragments: one queue a datagram, its pieces kept in order without
// overlaps until the whole has arrived, a time limit on every queue, and a memory budget that
// evicts the oldest queues.
#include <tavro/kernel.h>
#include <tavro/mmzone.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/icmp.h>
#include <tavro/net/ip.h>
#include <tavro/net/net.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/snmp.h>
#include <tavro/printk.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/timer.h>

#include "ip_rules.h"

int sysctl_ipfrag_high_thresh = 256 * 1024;
int sysctl_ipfrag_low_thresh = 192 * 1024;
int sysctl_ipfrag_time = 30 * 100;

int ip_frag_nqueues;
int ip_frag_mem;

namespace {

// One datagram being put together.
struct ipq {
	ipq *next;
	u32 saddr;
	u32 daddr;
	u16 id;
	u8 protocol;
	u8 last_in; // IPFRAG_*
	skbuff *fragments;
	s32 total_len;
	s32 received;
	s32 refcount; // the hash, the pending timer, the current caller
	struct timer timer;
	ipq **pprev;
	s32 arrival_ifindex;
	timeval stamp;
};

// A queued fragment's payload offset, behind IPv4's part of the control block.
struct ipfrag_skb_cb {
	ip_skb_cb h;
	s32 offset;
};
static_assert(sizeof(ipfrag_skb_cb) <= sizeof(((skbuff *)nullptr)->cb));
ipfrag_skb_cb *FRAG_CB(skbuff *skb)
{
	return reinterpret_cast<ipfrag_skb_cb *>(skb->cb);
}

constexpr int ipq_hashsz = 64;
ipq *ipq_hash[ipq_hashsz];

void frag_mem_add(int delta)
{
	irq_guard g;
	ip_frag_mem += delta;
}

void frag_kfree_skb(skbuff *skb)
{
	frag_mem_add(-(int)skb->truesize);
	kfree_skb(skb);
}

void ip_frag_destroy(ipq *qp)
{
	if (!(qp->last_in & IPFRAG_COMPLETE))
		printk("KERNEL: assertion (qp->last_in&COMPLETE) failed at ip_fragment(%d)\n", __LINE__);
	if (del_timer(&qp->timer) != 0)
		printk("KERNEL: assertion (del_timer(&qp->timer) == 0) failed at ip_fragment(%d)\n",
		       __LINE__);
	skbuff *fp = qp->fragments;
	while (fp) {
		skbuff *xp = fp->next;
		frag_kfree_skb(fp);
		fp = xp;
	}
	frag_mem_add(-(int)sizeof(ipq));
	kfree(qp);
}

void ipq_put(ipq *qp)
{
	bool last;
	{
		irq_guard g;
		last = --qp->refcount == 0;
	}
	if (last)
		ip_frag_destroy(qp);
}

void ipq_unlink(ipq *qp)
{
	if (qp->next)
		qp->next->pprev = qp->pprev;
	*qp->pprev = qp->next;
	ip_frag_nqueues--;
}

// Ends the queue's life: no timer, out of the hash. Its references go with their holders.
void ipq_kill(ipq *qp)
{
	if (del_timer(&qp->timer))
		qp->refcount--; // the caller holds another one
	if (!(qp->last_in & IPFRAG_COMPLETE)) {
		ipq_unlink(qp);
		qp->refcount--;
		qp->last_in |= IPFRAG_COMPLETE;
	}
}

void ip_expire(unsigned long arg)
{
	ipq *qp = reinterpret_cast<ipq *>(arg);
	if (!(qp->last_in & IPFRAG_COMPLETE)) {
		// The timer has fired: its reference is the one dropped at the end.
		ipq_kill(qp);
		IP_INC_STATS_BH(IpReasmTimeout);
		IP_INC_STATS_BH(IpReasmFails);
		if ((qp->last_in & IPFRAG_FIRST_IN) && qp->fragments) {
			// Only a sender whose first fragment arrived hears of it.
			if (net_device *dev = dev_get_by_index(qp->arrival_ifindex)) {
				qp->fragments->dev = dev;
				icmp_send(qp->fragments, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
				qp->fragments->dev = nullptr;
				dev_unref(dev);
			}
		}
	}
	ipq_put(qp);
}

// The oldest queue of each bucket goes, pass after pass, until memory is back under the low mark.
void ip_evictor()
{
	while (ip_frag_mem > sysctl_ipfrag_low_thresh) {
		bool found = false;
		for (int i = 0; i < ipq_hashsz; i++) {
			ipq *qp = ipq_hash[i];
			if (!qp)
				continue;
			while (qp->next)
				qp = qp->next;
			found = true;
			qp->refcount++;
			if (!(qp->last_in & IPFRAG_COMPLETE))
				ipq_kill(qp);
			ipq_put(qp);
			IP_INC_STATS_BH(IpReasmFails);
		}
		if (!found)
			return;
	}
}

ipq *ip_frag_create(unsigned hash, const iphdr *iph)
{
	auto *qp = static_cast<ipq *>(kmalloc(sizeof(ipq), (int)gfp_atomic));
	if (!qp) {
		if (net_ratelimit())
			printk("<3>ip_frag_create: no memory left !\n");
		return nullptr;
	}
	memset(qp, 0, sizeof(*qp));
	frag_mem_add((int)sizeof(ipq));
	qp->protocol = iph->protocol;
	qp->id = iph->id;
	qp->saddr = iph->saddr;
	qp->daddr = iph->daddr;
	qp->refcount = 1;
	init_timer(&qp->timer);
	qp->timer.data = reinterpret_cast<unsigned long>(qp);
	qp->timer.function = ip_expire;

	// Hashed with its timer running; the timer is not restarted by later fragments.
	qp->timer.expires = jiffies + (unsigned long)sysctl_ipfrag_time;
	qp->refcount++;
	add_timer(&qp->timer);
	qp->refcount++;
	qp->next = ipq_hash[hash];
	if (qp->next)
		qp->next->pprev = &qp->next;
	ipq_hash[hash] = qp;
	qp->pprev = &ipq_hash[hash];
	ip_frag_nqueues++;
	return qp;
}

ipq *ip_find(const iphdr *iph)
{
	unsigned hash = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);
	for (ipq *qp = ipq_hash[hash]; qp; qp = qp->next) {
		if (qp->id == iph->id && qp->saddr == iph->saddr && qp->daddr == iph->daddr &&
		    qp->protocol == iph->protocol) {
			qp->refcount++;
			return qp;
		}
	}
	return ip_frag_create(hash, iph);
}

void checksum_unknown(skbuff *skb)
{
	if (skb->ip_summed != CHECKSUM_UNNECESSARY)
		skb->ip_summed = CHECKSUM_NONE;
}

// Adds a fragment to its queue, trimming the overlaps; a refused fragment is freed and leaves
// the queue as it was.
void ip_frag_queue(ipq *qp, skbuff *skb)
{
	if (qp->last_in & IPFRAG_COMPLETE)
		goto err;
	{
		iphdr *iph = skb_ip_header(skb);
		unsigned frag = ntohs(iph->frag_off);
		int offset = (int)(frag & IP_OFFSET) * 8;
		int ihl = (int)ip_hdr_ihl(iph) * 4;
		int end = offset + (int)skb->len - ihl;

		u8 last_in = qp->last_in;
		s32 total_len = qp->total_len;
		int given_end = end;
		end = ipfrag_accept_end(offset, end, (frag & IP_MF) != 0, &last_in, &total_len);
		if (end < 0)
			goto err;
		if (end != given_end)
			checksum_unknown(skb);

		// Only payload is held; the first fragment's header stays reachable through nh.
		if (!pskb_pull(skb, (unsigned)ihl))
			goto err;
		if (pskb_trim(skb, (unsigned)(end - offset)))
			goto err;

		skbuff *prev = nullptr, *next;
		for (next = qp->fragments; next; next = next->next) {
			if (FRAG_CB(next)->offset >= offset)
				break;
			prev = next;
		}

		// Older data wins where the new fragment starts inside its predecessor ...
		if (prev) {
			int i = FRAG_CB(prev)->offset + (int)prev->len - offset;
			if (i > 0) {
				offset += i;
				if (end <= offset)
					goto err;
				if (!pskb_pull(skb, (unsigned)i))
					goto err;
				checksum_unknown(skb);
			}
		}
		// ... newer data wins over the fragments it covers.
		while (next && FRAG_CB(next)->offset < end) {
			int i = end - FRAG_CB(next)->offset;
			if (i < (int)next->len) {
				if (!pskb_pull(next, (unsigned)i))
					goto err;
				FRAG_CB(next)->offset += i;
				qp->received -= i;
				checksum_unknown(next);
				break;
			}
			skbuff *free_it = next;
			next = next->next;
			if (prev)
				prev->next = next;
			else
				qp->fragments = next;
			qp->received -= (s32)free_it->len;
			frag_kfree_skb(free_it);
		}

		FRAG_CB(skb)->offset = offset;
		skb->next = next;
		if (prev)
			prev->next = skb;
		else
			qp->fragments = skb;
		if (net_device *dev = skb->dev) {
			qp->arrival_ifindex = dev->ifindex;
			skb->dev = nullptr;
		}
		qp->stamp = skb->stamp;
		qp->received += (s32)skb->len;
		frag_mem_add((int)skb->truesize);
		if (offset == 0)
			last_in |= IPFRAG_FIRST_IN;
		qp->last_in = last_in;
		qp->total_len = total_len;
		return;
	}
err:
	kfree_skb(skb);
}

u32 csum_add(u32 a, u32 b)
{
	u32 s = a + b;
	return s + (s < b);
}

// Joins the complete queue into one buffer: the first fragment as head, the others on its
// fragment list.
skbuff *ip_frag_reasm(ipq *qp, net_device *dev)
{
	ipq_kill(qp);
	skbuff *head = qp->fragments;
	if (!head) {
		printk("KERNEL: assertion (head != NULL) failed at ip_fragment(%d)\n", __LINE__);
		return nullptr;
	}
	if (FRAG_CB(head)->offset != 0)
		printk("KERNEL: assertion (FRAG_CB(head)->offset == 0) failed at ip_fragment(%d)\n",
		       __LINE__);

	int ihlen = (int)ip_hdr_ihl(skb_ip_header(head)) * 4;
	int len = ihlen + qp->total_len;
	if (len > IP_MAX_PACKET) {
		if (net_ratelimit()) {
			const u8 *s = reinterpret_cast<const u8 *>(&qp->saddr);
			printk("<6>Oversized IP packet from %d.%d.%d.%d.\n", s[0], s[1], s[2], s[3]);
		}
		goto out_fail;
	}
	if (skb_cloned(head) && pskb_expand_head(head, 0, 0, (int)gfp_atomic))
		goto out_nomem;

	if (skb_shinfo(head)->frag_list) {
		// The head's own fragment list moves to a buffer of its own behind it.
		skbuff *clone = alloc_skb(0, (int)gfp_atomic);
		if (!clone)
			goto out_nomem;
		clone->next = head->next;
		head->next = clone;
		skb_shinfo(clone)->frag_list = skb_shinfo(head)->frag_list;
		skb_shinfo(head)->frag_list = nullptr;
		u32 plen = 0;
		for (u32 i = 0; i < skb_shinfo(head)->nr_frags; i++)
			plen += skb_shinfo(head)->frags[i].size;
		clone->len = clone->data_len = head->data_len - plen;
		head->data_len -= clone->len;
		head->len -= clone->len;
		clone->csum = 0;
		clone->ip_summed = head->ip_summed;
		frag_mem_add((int)clone->truesize);
	}

	skb_shinfo(head)->frag_list = head->next;
	skb_push(head, (unsigned)(head->data - head->nh));
	frag_mem_add(-(int)head->truesize);
	for (skbuff *fp = head->next; fp; fp = fp->next) {
		head->data_len += fp->len;
		head->len += fp->len;
		if (head->ip_summed != fp->ip_summed)
			head->ip_summed = CHECKSUM_NONE;
		else if (head->ip_summed == CHECKSUM_HW)
			head->csum = csum_add(head->csum, fp->csum);
		head->truesize += fp->truesize;
		frag_mem_add(-(int)fp->truesize);
	}
	head->next = nullptr;
	head->dev = dev;
	head->stamp = qp->stamp;
	{
		iphdr *iph = skb_ip_header(head);
		iph->frag_off = 0;
		iph->tot_len = htons((u16)len);
	}
	IP_INC_STATS_BH(IpReasmOKs);
	qp->fragments = nullptr;
	return head;

out_nomem:
	if (net_ratelimit())
		printk("<3>IP: queue_glue: no memory for gluing queue %p\n", static_cast<void *>(qp));
out_fail:
	IP_INC_STATS_BH(IpReasmFails);
	return nullptr;
}

} // namespace

skbuff *ip_defrag(skbuff *skb)
{
	IP_INC_STATS_BH(IpReasmReqds);
	if (ip_frag_mem > sysctl_ipfrag_high_thresh)
		ip_evictor();

	net_device *dev = skb->dev;
	ipq *qp = ip_find(skb_ip_header(skb));
	if (!qp) {
		IP_INC_STATS_BH(IpReasmFails);
		kfree_skb(skb);
		return nullptr;
	}
	skbuff *ret = nullptr;
	ip_frag_queue(qp, skb);
	if (qp->last_in == (IPFRAG_FIRST_IN | IPFRAG_LAST_IN) && qp->received == qp->total_len)
		ret = ip_frag_reasm(qp, dev);
	ipq_put(qp);
	return ret;
}
