// In-kernel tests of IPv4's device side: the counter files and the net/ipv4 sysctl entries,
// the per-device state with its address list (ioctls, routing-netlink handlers, notifier order,
// the loopback address, source choice, forwarding), inet peers, and ARP over the test image's
// Ethernet device (answers, cache updates, the ioctls and /proc/net/arp).
#include "ipv4_fixture.h"
#include "ktest.h"
#include "teth.h"

#include <asm/uaccess.h>
#include <tavro/err_ptr.h>
#include <tavro/errno.h>
#include <tavro/kernel.h>
#include <tavro/net/arp.h>
#include <tavro/net/igmp.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/inetpeer.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/route.h>
#include <tavro/net/netlink.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/net/snmp.h>
#include <tavro/slab.h>
#include <tavro/string.h>
#include <tavro/stubs.h>
#include <tavro/sysctl.h>
#include <tavro/task.h>

extern sysctl_table ipv4_table[];

namespace {

// The IPv4 start-up these tests need (the shared fixture's, once per boot).
void ipv4dev_start()
{
	ipv4_test_start();
}

constexpr u32 ip(u8 a, u8 b, u8 c, u8 d)
{
	return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24;
}

// Reads a whole get-info text into buf (one page).
int read_info(int (*fn)(char *, char **, long, int), char *page, long offset, int length,
	      char **start)
{
	return fn(page, start, offset, length);
}

// Splits "<group>: a b c\n<group>: 1 2 3" lines of a text and checks that each pair has as many
// values as names; returns the number of pairs.
int check_pairs(const char *text, int len)
{
	int pairs = 0;
	const char *p = text, *end = text + len;
	while (p < end) {
		const char *l1 = p;
		while (p < end && *p != '\n')
			p++;
		const char *e1 = p++;
		const char *l2 = p;
		while (p < end && *p != '\n')
			p++;
		const char *e2 = p++;
		int w1 = 0, w2 = 0;
		for (const char *q = l1; q < e1; q++)
			w1 += *q == ' ';
		for (const char *q = l2; q < e2; q++)
			w2 += *q == ' ';
		KT_EXPECT_EQ(w1, w2);
		KT_EXPECT(strncmp(l1, l2, 3) == 0);
		pairs++;
	}
	return pairs;
}

// The value printed for `name` in the group `group` of a names/values text, or -1.
long value_of(const char *text, const char *group, const char *name)
{
	int glen = (int)strlen(group);
	const char *p = text;
	while (*p) {
		if (!strncmp(p, group, glen) && p[glen] == ':') {
			const char *names = p + glen + 1;
			const char *values = strchr(names, '\n');
			if (!values)
				return -1;
			values += 1 + glen + 1;
			int idx = 0;
			const char *q = names;
			int nlen = (int)strlen(name);
			while (*q && *q != '\n') {
				while (*q == ' ')
					q++;
				const char *w = q;
				while (*q && *q != ' ' && *q != '\n')
					q++;
				if (q - w == nlen && !strncmp(w, name, nlen)) {
					const char *v = values;
					for (int i = 0; i < idx; i++) {
						while (*v == ' ')
							v++;
						while (*v && *v != ' ' && *v != '\n')
							v++;
					}
					while (*v == ' ')
						v++;
					long val = 0;
					while (*v >= '0' && *v <= '9')
						val = val * 10 + (*v++ - '0');
					return val;
				}
				idx++;
			}
			return -1;
		}
		p = strchr(p, '\n');
		if (!p)
			break;
		p++;
	}
	return -1;
}

} // namespace

KTEST(ipv4dev_snmp_names_and_values_line_up)
{
	char *page = static_cast<char *>(kmalloc(4096, gfp_kernel));
	// The counters start from zero here, whatever earlier tests counted; they are put back.
	static icmp_mib icmp_saved[2];
	static ip_mib ip_saved[2];
	static udp_mib udp_saved[2];
	static tcp_mib tcp_saved[2];
	memcpy(icmp_saved, icmp_statistics, sizeof icmp_saved);
	memcpy(ip_saved, ip_statistics, sizeof ip_saved);
	memcpy(udp_saved, udp_statistics, sizeof udp_saved);
	memcpy(tcp_saved, tcp_statistics, sizeof tcp_saved);
	memset(icmp_statistics, 0, sizeof icmp_saved);
	memset(ip_statistics, 0, sizeof ip_saved);
	memset(udp_statistics, 0, sizeof udp_saved);
	memset(tcp_statistics, 0, sizeof tcp_saved);
	icmp_statistics[0].IcmpOutAddrMaskReps = 3;
	icmp_statistics[1].IcmpOutAddrMaskReps = 4;
	icmp_statistics[1].IcmpInMsgs = 11;
	ip_statistics[0].IpFragCreates = 5;
	udp_statistics[1].UdpOutDatagrams = 9;
	char *start = nullptr;
	int n = read_info(snmp_get_info, page, 0, 3072, &start);
	KT_EXPECT(n > 0 && start == page);
	page[n] = 0;
	KT_EXPECT_EQ(check_pairs(page, n), 4);
	KT_EXPECT(!strncmp(page, "Ip: Forwarding DefaultTTL InReceives ", 37));
	KT_EXPECT(strstr(page, "\nIp: 2 64 ") != nullptr);
	// Each value under its own name: the last ICMP counter is the sum of both copies.
	KT_EXPECT_EQ(value_of(page, "Icmp", "OutAddrMaskReps"), 7);
	KT_EXPECT_EQ(value_of(page, "Icmp", "InMsgs"), 11);
	KT_EXPECT_EQ(value_of(page, "Ip", "FragCreates"), 5);
	KT_EXPECT_EQ(value_of(page, "Udp", "OutDatagrams"), 9);
	KT_EXPECT_EQ(value_of(page, "Tcp", "OutRsts"), 0);
	KT_EXPECT_EQ(page[n - 1], '\n');
	// The window: from an offset, at most the length; nothing at or past the end.
	int part = read_info(snmp_get_info, page, 10, 20, &start);
	KT_EXPECT_EQ(part, 20);
	KT_EXPECT(start == page + 10);
	KT_EXPECT_EQ(read_info(snmp_get_info, page, n, 100, &start), 0);
	KT_EXPECT_EQ(read_info(snmp_get_info, page, n + 500, 100, &start), 0);
	icmp_statistics[0].IcmpOutAddrMaskReps = icmp_statistics[1].IcmpOutAddrMaskReps = 0;
	icmp_statistics[1].IcmpInMsgs = 0;
	ip_statistics[0].IpFragCreates = 0;
	udp_statistics[1].UdpOutDatagrams = 0;
	KT_EXPECT_EQ(fold_field(icmp_statistics, sizeof(icmp_mib), 25), 0u);
	memcpy(icmp_statistics, icmp_saved, sizeof icmp_saved);
	memcpy(ip_statistics, ip_saved, sizeof ip_saved);
	memcpy(udp_statistics, udp_saved, sizeof udp_saved);
	memcpy(tcp_statistics, tcp_saved, sizeof tcp_saved);
	kfree(page);
}

KTEST(ipv4dev_netstat_and_sockstat)
{
	char *page = static_cast<char *>(kmalloc(4096, gfp_kernel));
	net_statistics[0].ArpFilter = 2;
	net_statistics[1].TCPMemoryPressures = 6;
	char *start = nullptr;
	int n = netstat_get_info(page, &start, 0, 3072);
	KT_EXPECT(n > 0);
	page[n] = 0;
	KT_EXPECT_EQ(check_pairs(page, n), 1);
	KT_EXPECT(!strncmp(page, "TcpExt: SyncookiesSent SyncookiesRecv ", 38));
	KT_EXPECT_EQ(value_of(page, "TcpExt", "ArpFilter"), 2);
	KT_EXPECT_EQ(value_of(page, "TcpExt", "TCPMemoryPressures"), 6);
	net_statistics[0].ArpFilter = 0;
	net_statistics[1].TCPMemoryPressures = 0;

	n = afinet_get_info(page, &start, 0, 3072);
	page[n] = 0;
	KT_EXPECT(!strncmp(page, "sockets: used ", 14));
	KT_EXPECT(strstr(page, "\nTCP: inuse 0 orphan 0 tw 0 alloc 0 mem 0\nUDP: inuse 0\n"
			       "RAW: inuse 0\nFRAG: inuse 0 memory 0\n") != nullptr);
	KT_EXPECT_EQ(afinet_get_info(page, &start, n, 10), 0);
	kfree(page);
}

KTEST(ipv4dev_address_text)
{
	KT_EXPECT_EQ(in_aton("10.1"), ip(10, 1, 0, 0));
	KT_EXPECT_EQ(in_aton("192.168.1.20"), ip(192, 168, 1, 20));
	KT_EXPECT(!strcmp(in_ntoa(ip(127, 0, 0, 1)), "127.0.0.1"));
	KT_EXPECT(!strcmp(in_ntoa(ip(255, 255, 255, 255)), "255.255.255.255"));
}

namespace {

// Runs a text handler of a sysctl entry on a kernel buffer.
int sysctl_text(sysctl_table *e, int write, char *buf, size_t len)
{
	s64 pos = 0;
	size_t l = len;
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	int r = e->proc_handler(e, write, &pos, user_ptr<void>(buf), &l);
	set_fs(old);
	return r < 0 ? r : (int)l;
}

sysctl_table *ipv4_entry(const char *name)
{
	for (sysctl_table *e = ipv4_table; e->ctl_name; e++)
		if (e->procname && !strcmp(e->procname, name))
			return e;
	return nullptr;
}

} // namespace

KTEST(ipv4dev_sysctl_defaults_and_refused_peer_threshold)
{
	char buf[32];
	sysctl_table *ttl = ipv4_entry("ip_default_ttl");
	KT_EXPECT(ttl && ttl->ctl_name == 37);
	KT_EXPECT(sysctl_text(ttl, 0, buf, sizeof buf) > 0);
	KT_EXPECT(!strncmp(buf, "64\n", 3));
	sysctl_table *ft = ipv4_entry("ipfrag_time");
	KT_EXPECT(sysctl_text(ft, 0, buf, sizeof buf) > 0);
	KT_EXPECT(!strncmp(buf, "30\n", 3)); // 3000 ticks shown in seconds
	// TCP's start-up (inet_init runs it) narrows the range on a machine of this size.
	sysctl_table *range = ipv4_entry("ip_local_port_range");
	KT_EXPECT(sysctl_text(range, 0, buf, sizeof buf) > 0);
	KT_EXPECT(!strncmp(buf, "3072\t4999\n", 10));
	// A threshold of 0 is refused: the cleanup divides by it.
	sysctl_table *thr = ipv4_entry("inet_peer_threshold");
	int before = inet_peer_threshold;
	strcpy(buf, "0\n");
	sysctl_text(thr, 1, buf, 2);
	KT_EXPECT_EQ(inet_peer_threshold, before);
	strcpy(buf, "5000\n");
	KT_EXPECT_EQ(sysctl_text(thr, 1, buf, 5), 5);
	KT_EXPECT_EQ(inet_peer_threshold, 5000);
	inet_peer_threshold = before;
	KT_EXPECT_EQ(inet_peer_ttl(0, 0, 12000, 60000), 12000);
	KT_EXPECT(ipv4_entry("route") && ipv4_entry("route")->child != nullptr);
}

// --- addresses --------------------------------------------------------------------------------

namespace {

// What the address chain saw, in order.
struct chain_log {
	int n;
	unsigned long events[16];
	u32 addrs[16];
};
chain_log CL;

int log_event(notifier_block *, unsigned long event, void *p)
{
	if (CL.n < 16) {
		CL.events[CL.n] = event;
		CL.addrs[CL.n] = static_cast<inet_ifa *>(p)->ifa_local;
	}
	CL.n++;
	return NOTIFY_DONE;
}
notifier_block log_nb = {log_event, nullptr, 0};

int addr_ioctl(unsigned cmd, const char *name, u32 addr, ifreq *out = nullptr)
{
	ifreq r;
	memset(&r, 0, sizeof r);
	strcpy(r.ifr_name, name);
	r.u.addr.family = AF_INET;
	memcpy(r.u.addr.data + 2, &addr, 4);
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	int res = devinet_ioctl(cmd, user_ptr<void>(&r));
	set_fs(old);
	if (out)
		*out = r;
	return res;
}

int flags_ioctl(const char *name, s16 flags)
{
	ifreq r;
	memset(&r, 0, sizeof r);
	strcpy(r.ifr_name, name);
	r.u.flags = flags;
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	int res = devinet_ioctl(SIOCSIFFLAGS, user_ptr<void>(&r));
	set_fs(old);
	return res;
}

u32 reply_addr(const ifreq &r)
{
	u32 a;
	memcpy(&a, r.u.addr.data + 2, 4);
	return a;
}

int count_addrs(net_device *dev)
{
	in_device *idev = __in_dev_get(dev);
	int n = 0;
	for (inet_ifa *ifa = idev ? idev->ifa_list : nullptr; ifa; ifa = ifa->ifa_next)
		n++;
	return n;
}

inet_ifa *new_ifa(net_device *dev, u32 local, int prefix, u8 scope)
{
	inet_ifa *ifa = inet_alloc_ifa();
	KT_EXPECT(ifa != nullptr);
	ifa->ifa_local = ifa->ifa_address = local;
	ifa->ifa_prefixlen = (u8)prefix;
	ifa->ifa_mask = prefix ? in_aton(prefix == 8 ? "255" : prefix == 16 ? "255.255" : "255.255.255") : 0;
	ifa->ifa_scope = scope;
	in_device *idev = __in_dev_get(dev);
	in_dev_hold(idev);
	ifa->ifa_dev = idev;
	memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	return ifa;
}

} // namespace

KTEST(ipv4dev_address_ioctls_class_prefixes_and_aliases)
{
	ipv4dev_start();
	net_device *dev = teth_create(1);
	ifreq r;
	KT_EXPECT_EQ(addr_ioctl(SIOCSIFADDR, dev->name, ip(10, 1, 2, 3)), 0);
	KT_EXPECT_EQ(addr_ioctl(SIOCGIFNETMASK, dev->name, 0, &r), 0);
	KT_EXPECT_EQ(reply_addr(r), ip(255, 0, 0, 0));
	KT_EXPECT_EQ(r.u.addr.family, AF_INET);
	KT_EXPECT_EQ(addr_ioctl(SIOCGIFBRDADDR, dev->name, 0, &r), 0);
	KT_EXPECT_EQ(reply_addr(r), ip(10, 255, 255, 255));
	KT_EXPECT_EQ(__in_dev_get(dev)->ifa_list->ifa_prefixlen, 8);
	// A new address replaces the old one: /24 from its class.
	KT_EXPECT_EQ(addr_ioctl(SIOCSIFADDR, dev->name, ip(192, 168, 1, 1)), 0);
	KT_EXPECT_EQ(count_addrs(dev), 1);
	KT_EXPECT_EQ(addr_ioctl(SIOCGIFNETMASK, dev->name, 0, &r), 0);
	KT_EXPECT_EQ(reply_addr(r), ip(255, 255, 255, 0));
	KT_EXPECT_EQ(addr_ioctl(SIOCGIFADDR, dev->name, 0, &r), 0);
	KT_EXPECT_EQ(reply_addr(r), ip(192, 168, 1, 1));
	KT_EXPECT_EQ(addr_ioctl(SIOCSIFADDR, dev->name, ip(224, 0, 0, 1)), -EINVAL);
	KT_EXPECT_EQ(addr_ioctl(SIOCSIFNETMASK, dev->name, ip(255, 0, 255, 0)), -EINVAL);
	KT_EXPECT_EQ(addr_ioctl(SIOCSIFNETMASK, dev->name, ip(255, 255, 0, 0)), 0);
	KT_EXPECT_EQ(__in_dev_get(dev)->ifa_list->ifa_prefixlen, 16);
	KT_EXPECT_EQ(__in_dev_get(dev)->ifa_list->ifa_broadcast, ip(192, 168, 1, 255)); // kept
	// An alias label gets an address of its own; bringing it down deletes only that one.
	char alias[IFNAMSIZ];
	snprintf(alias, sizeof alias, "%s:1", dev->name);
	KT_EXPECT_EQ(addr_ioctl(SIOCGIFADDR, alias, 0), -EADDRNOTAVAIL);
	KT_EXPECT_EQ(addr_ioctl(SIOCSIFADDR, alias, ip(172, 16, 0, 1)), 0);
	KT_EXPECT_EQ(count_addrs(dev), 2);
	KT_EXPECT_EQ(addr_ioctl(SIOCGIFADDR, alias, 0, &r), 0);
	KT_EXPECT_EQ(reply_addr(r), ip(172, 16, 0, 1));
	KT_EXPECT_EQ(flags_ioctl(alias, 0), 0);
	KT_EXPECT_EQ(count_addrs(dev), 1);
	KT_EXPECT_EQ(addr_ioctl(SIOCGIFADDR, dev->name, 0, &r), 0);
	KT_EXPECT_EQ(reply_addr(r), ip(192, 168, 1, 1));
	KT_EXPECT_EQ(addr_ioctl(SIOCGIFADDR, "nosuch0", 0), -ENODEV);
	KT_EXPECT_EQ(addr_ioctl(0x8999, dev->name, 0), -EINVAL);
	// Setting 0.0.0.0 removes the address and adds none.
	KT_EXPECT_EQ(addr_ioctl(SIOCSIFADDR, dev->name, 0), 0);
	KT_EXPECT_EQ(count_addrs(dev), 0);
	teth_destroy(dev);
}

KTEST(ipv4dev_secondaries_go_with_their_primary_message_before_chain)
{
	ipv4dev_start();
	net_device *dev = teth_create(2);
	rtnl_lock();
	KT_EXPECT(inetdev_init(dev) != nullptr);
	memset(&CL, 0, sizeof CL);
	register_inetaddr_notifier(&log_nb);
	KT_EXPECT_EQ(inet_insert_ifa(new_ifa(dev, ip(192, 168, 1, 1), 24, 0)), 0);
	KT_EXPECT_EQ(inet_insert_ifa(new_ifa(dev, ip(192, 168, 1, 2), 24, 0)), 0);
	in_device *idev = __in_dev_get(dev);
	KT_EXPECT(idev->ifa_list->ifa_next->ifa_flags & IFA_F_SECONDARY);
	KT_EXPECT(!(idev->ifa_list->ifa_flags & IFA_F_SECONDARY));
	KT_EXPECT_EQ(inet_insert_ifa(new_ifa(dev, ip(192, 168, 1, 1), 24, 0)), -EEXIST);
	KT_EXPECT_EQ(inet_insert_ifa(new_ifa(dev, ip(192, 168, 1, 3), 24, RT_SCOPE_LINK)), -EINVAL);
	// A host-scope primary goes before the universe one.
	KT_EXPECT_EQ(inet_insert_ifa(new_ifa(dev, ip(10, 0, 0, 1), 8, RT_SCOPE_HOST)), 0);
	KT_EXPECT_EQ(idev->ifa_list->ifa_local, ip(10, 0, 0, 1));
	KT_EXPECT_EQ(inet_addr_onlink(idev, ip(192, 168, 1, 77), 0), 1);
	KT_EXPECT_EQ(inet_addr_onlink(idev, ip(192, 168, 2, 77), 0), 0);
	KT_EXPECT(inet_ifa_byprefix(idev, ip(192, 168, 1, 0), in_aton("255.255.255")) != nullptr);
	// inet_select_addr: the subnet's own address, else the first eligible one.
	KT_EXPECT_EQ(inet_select_addr(dev, ip(192, 168, 1, 9), RT_SCOPE_UNIVERSE), ip(192, 168, 1, 1));
	KT_EXPECT_EQ(inet_select_addr(dev, ip(8, 8, 8, 8), RT_SCOPE_HOST), ip(10, 0, 0, 1));
	KT_EXPECT_EQ(inet_select_addr(dev, ip(8, 8, 8, 8), RT_SCOPE_LINK), ip(192, 168, 1, 1));
	// Deleting the primary takes the secondary first.
	CL.n = 0;
	inet_ifa **ifap = &idev->ifa_list->ifa_next; // 192.168.1.1
	KT_EXPECT_EQ((*ifap)->ifa_local, ip(192, 168, 1, 1));
	inet_del_ifa(idev, ifap, 1);
	KT_EXPECT_EQ(CL.n, 2);
	KT_EXPECT_EQ(CL.events[0], NETDEV_DOWN_ADDR);
	KT_EXPECT_EQ(CL.addrs[0], ip(192, 168, 1, 2));
	KT_EXPECT_EQ(CL.addrs[1], ip(192, 168, 1, 1));
	KT_EXPECT_EQ(count_addrs(dev), 1);
	unregister_inetaddr_notifier(&log_nb);
	// The last address going with destroy takes the IPv4 state with it.
	inet_del_ifa(idev, &idev->ifa_list, 1);
	KT_EXPECT(__in_dev_get(dev) == nullptr);
	rtnl_unlock();
	teth_destroy(dev);
}

KTEST(ipv4dev_loopback_up_gets_127_0_0_1)
{
	ipv4dev_start();
	rtnl_lock();
	bool was_up = loopback_dev.flags & IFF_UP;
	dev_close(&loopback_dev);
	KT_EXPECT_EQ(dev_open(&loopback_dev), 0);
	KT_EXPECT(__in_dev_get(&loopback_dev) == nullptr); // without IPv4 state: nothing
	in_device *idev = __in_dev_get(&loopback_dev);
	if (!idev)
		idev = inetdev_init(&loopback_dev);
	dev_close(&loopback_dev);
	KT_EXPECT_EQ(dev_open(&loopback_dev), 0);
	KT_EXPECT(idev->ifa_list != nullptr);
	inet_ifa *ifa = idev->ifa_list;
	KT_EXPECT_EQ(ifa->ifa_local, ip(127, 0, 0, 1));
	KT_EXPECT_EQ(ifa->ifa_mask, ip(255, 0, 0, 0));
	KT_EXPECT_EQ(ifa->ifa_prefixlen, 8);
	KT_EXPECT_EQ(ifa->ifa_scope, RT_SCOPE_HOST);
	KT_EXPECT(!strcmp(ifa->ifa_label, "lo"));
	// Raising it again changes nothing.
	dev_close(&loopback_dev);
	KT_EXPECT_EQ(dev_open(&loopback_dev), 0);
	KT_EXPECT_EQ(count_addrs(&loopback_dev), 1);
	// The all-hosts group is held while the device is up.
	KT_EXPECT_EQ(ip_check_mc(idev, IGMP_ALL_HOSTS), 1);
	rtnl_unlock();
	// With no address on a device, the choice falls back to lo's.
	net_device *dev = teth_create(3);
	rtnl_lock();
	KT_EXPECT(inetdev_init(dev) != nullptr);
	KT_EXPECT_EQ(inet_select_addr(dev, 0, RT_SCOPE_LINK), 0u); // lo's is host scope
	KT_EXPECT_EQ(inet_select_addr(dev, 0, RT_SCOPE_HOST), ip(127, 0, 0, 1));
	rtnl_unlock();
	teth_destroy(dev);
	// lo as it was: no IPv4 state, no reference held by it.
	rtnl_lock();
	inetdev_destroy(idev);
	KT_EXPECT(__in_dev_get(&loopback_dev) == nullptr);
	if (!was_up)
		dev_close(&loopback_dev);
	rtnl_unlock();
	KT_EXPECT_EQ(loopback_dev.refcount, 1);
}

KTEST(ipv4dev_netlink_address_messages)
{
	ipv4dev_start();
	net_device *dev = teth_create(4);
	// A new-address request as routing netlink hands it over.
	struct {
		netlink_header h;
		ifaddrmsg m;
		rtattr local_a;
		u32 local;
		rtattr label_a;
		char label[8];
	} req;
	memset(&req, 0, sizeof req);
	req.h.length = sizeof req;
	req.h.type = RTM_NEWADDR;
	req.m.ifa_family = AF_INET;
	req.m.ifa_prefixlen = 24;
	req.m.ifa_index = dev->ifindex;
	req.local_a = {8, IFA_LOCAL};
	req.local = ip(192, 168, 7, 1);
	req.label_a = {12, IFA_LABEL};
	strcpy(req.label, "x:lab");
	rtattr *attrs[RTNL_ATTR_SLOTS] = {};
	attrs[IFA_LOCAL - 1] = &req.local_a;
	attrs[IFA_LABEL - 1] = &req.label_a;
	rtnl_lock();
	KT_EXPECT_EQ(inet_rtm_newaddr(nullptr, &req.h, attrs), 0);
	in_device *idev = __in_dev_get(dev);
	KT_EXPECT(idev && idev->ifa_list);
	inet_ifa *ifa = idev->ifa_list;
	KT_EXPECT_EQ(ifa->ifa_address, ip(192, 168, 7, 1)); // defaults to the local address
	KT_EXPECT_EQ(ifa->ifa_mask, ip(255, 255, 255, 0));
	KT_EXPECT(!strcmp(ifa->ifa_label, "x:lab"));
	req.m.ifa_prefixlen = 33;
	KT_EXPECT_EQ(inet_rtm_newaddr(nullptr, &req.h, attrs), -EINVAL);
	req.m.ifa_prefixlen = 24;
	// The message: header, body, then address, local and label attributes.
	skbuff *skb = alloc_skb(152, gfp_kernel);
	int len = inet_fill_ifaddr(skb, ifa, 7, 9, RTM_NEWADDR);
	KT_EXPECT_EQ(len, 16 + 8 + 8 + 8 + 20);
	auto *h = reinterpret_cast<netlink_header *>(skb->data);
	KT_EXPECT_EQ(h->length, (u32)len);
	KT_EXPECT_EQ(h->pid, 7u);
	KT_EXPECT_EQ(h->sequence, 9u);
	auto *m = reinterpret_cast<ifaddrmsg *>(h + 1);
	KT_EXPECT_EQ(m->ifa_flags, IFA_F_PERMANENT);
	KT_EXPECT_EQ(m->ifa_index, dev->ifindex);
	auto *a = reinterpret_cast<rtattr *>(m + 1);
	KT_EXPECT_EQ(a->type, IFA_ADDRESS);
	KT_EXPECT_EQ(reinterpret_cast<rtattr *>(reinterpret_cast<u8 *>(a) + 16)->type, IFA_LABEL);
	// No room: the buffer is cut back to where the message began.
	unsigned before = skb->len;
	skbuff *small = alloc_skb(40, gfp_kernel);
	skb_reserve(small, (unsigned)skb_tailroom(small) - 40); // room for 40 bytes only
	KT_EXPECT_EQ(inet_fill_ifaddr(small, ifa, 0, 0, RTM_NEWADDR), -1);
	KT_EXPECT_EQ(small->len, 0u);
	KT_EXPECT_EQ(skb_tailroom(small), 40);
	kfree_skb(small);
	KT_EXPECT_EQ(skb->len, before);
	kfree_skb(skb);
	// Deleting by a label that matches nothing, then by the local address.
	struct {
		netlink_header h;
		ifaddrmsg m;
		rtattr a;
		u32 v;
	} del;
	memset(&del, 0, sizeof del);
	del.h.length = sizeof del;
	del.m.ifa_index = dev->ifindex;
	del.a = {8, IFA_LOCAL};
	del.v = ip(192, 168, 7, 2);
	rtattr *dattrs[RTNL_ATTR_SLOTS] = {};
	dattrs[IFA_LOCAL - 1] = &del.a;
	KT_EXPECT_EQ(inet_rtm_deladdr(nullptr, &del.h, dattrs), -EADDRNOTAVAIL);
	del.v = ip(192, 168, 7, 1);
	KT_EXPECT_EQ(inet_rtm_deladdr(nullptr, &del.h, dattrs), 0);
	KT_EXPECT(__in_dev_get(dev) == nullptr);
	del.m.ifa_index = 9999;
	KT_EXPECT_EQ(inet_rtm_deladdr(nullptr, &del.h, dattrs), -EADDRNOTAVAIL);
	rtnl_unlock();
	teth_destroy(dev);
}

KTEST(ipv4dev_forwarding_switch_reaches_every_device)
{
	ipv4dev_start();
	net_device *dev = teth_create(5);
	rtnl_lock();
	in_device *idev = inetdev_init(dev);
	rtnl_unlock();
	KT_EXPECT(idev != nullptr);
	sysctl_table *fw = ipv4_entry("ip_forward");
	char buf[8] = "1\n";
	KT_EXPECT_EQ(sysctl_text(fw, 1, buf, 2), 2);
	KT_EXPECT_EQ(ipv4_devconf.forwarding, 1);
	KT_EXPECT_EQ(ipv4_devconf_dflt.forwarding, 1);
	KT_EXPECT_EQ(ipv4_devconf.accept_redirects, 0);
	KT_EXPECT_EQ(idev->cnf.forwarding, 1);
	KT_EXPECT_EQ(IN_DEV_RX_REDIRECTS(idev), 0); // forwarding: a AND d
	char *page = static_cast<char *>(kmalloc(4096, gfp_kernel));
	char *start;
	int n = snmp_get_info(page, &start, 0, 3072);
	page[n] = 0;
	KT_EXPECT(strstr(page, "\nIp: 1 64 ") != nullptr);
	kfree(page);
	strcpy(buf, "0\n");
	KT_EXPECT_EQ(sysctl_text(fw, 1, buf, 2), 2);
	KT_EXPECT_EQ(idev->cnf.forwarding, 0);
	KT_EXPECT_EQ(ipv4_devconf.accept_redirects, 1);
	KT_EXPECT_EQ(IN_DEV_RX_REDIRECTS(idev), 1);

	// The sysctl call (net.ipv4.ip_forward): the old value comes back whether the new one
	// changes the switch or not, a change reaches the device, and only 4 bytes are taken.
	{
		const int name[3] = {3, 5, 8};
		int old = -1, on = 1, off = 0;
		size_t oldlen = sizeof old;
		mm_segment_t seg = get_fs();
		set_fs(KERNEL_DS);
		auto call = [&](const int *nv, size_t nlen) {
			return do_sysctl(user_ptr<const int>(name), 3, user_ptr<void>(&old),
					 user_ptr<size_t>(&oldlen), user_ptr<const void>(nv), nlen);
		};
		KT_EXPECT_EQ(call(&on, sizeof on), 0);
		KT_EXPECT_EQ(old, 0);
		KT_EXPECT_EQ(oldlen, sizeof old);
		KT_EXPECT_EQ(idev->cnf.forwarding, 1);
		old = -1;
		KT_EXPECT_EQ(call(&on, sizeof on), 0); // the same value: nothing changes
		KT_EXPECT_EQ(old, 1);
		KT_EXPECT_EQ(call(&off, 2), -EINVAL);
		KT_EXPECT_EQ(ipv4_devconf.forwarding, 1);
		old = -1;
		KT_EXPECT_EQ(call(&off, sizeof off), 0);
		KT_EXPECT_EQ(old, 1);
		set_fs(seg);
	}
	KT_EXPECT_EQ(idev->cnf.forwarding, 0);
	KT_EXPECT_EQ(ipv4_devconf.accept_redirects, 1);
	teth_destroy(dev);
}

// --- inet peers -------------------------------------------------------------------------------

namespace {

// The subtree's height when every record's children differ by at most 1, else -1.
int avl_check(inet_peer *p, int *count)
{
	if (p == &peer_fake_node)
		return 0;
	int l = avl_check(p->left, count), r = avl_check(p->right, count);
	if (l < 0 || r < 0 || l - r > 1 || r - l > 1)
		return -1;
	int h = (l > r ? l : r) + 1;
	if (h != p->height)
		return -1;
	(*count)++;
	return h;
}

} // namespace

KTEST(ipv4dev_inet_peers_refcount_unused_list_and_balance)
{
	ipv4dev_start();
	int base = peer_total;
	inet_peer *a = inet_getpeer(ip(10, 9, 9, 1), 1);
	inet_peer *b = inet_getpeer(ip(10, 9, 9, 1), 1);
	KT_EXPECT(a != nullptr && a == b);
	KT_EXPECT_EQ(a->refcount, 2);
	KT_EXPECT_EQ(a->ts_recent_stamp, 0);
	KT_EXPECT(inet_getpeer(ip(10, 9, 9, 2), 0) == nullptr);
	inet_putpeer(a);
	KT_EXPECT(a->unused_prevp == nullptr);
	inet_putpeer(b);
	KT_EXPECT(a->unused_prevp != nullptr);
	KT_EXPECT(*inet_peer_unused_tailp == nullptr && inet_peer_unused_tailp == &a->unused_next);
	// Revived: off the list again.
	inet_peer *c = inet_getpeer(ip(10, 9, 9, 1), 0);
	KT_EXPECT(c == a && a->unused_prevp == nullptr && a->refcount == 1);
	inet_putpeer(c);
	// 1000 addresses in increasing order leave a balanced tree.
	for (u32 i = 0; i < 1000; i++) {
		inet_peer *p = inet_getpeer(0x0a000000u + i, 1);
		KT_EXPECT(p != nullptr);
		inet_putpeer(p);
	}
	int count = 0;
	KT_EXPECT(avl_check(peer_root, &count) > 0);
	KT_EXPECT_EQ(count, peer_total);
	KT_EXPECT_EQ(peer_total, base + 1001);
	// At the threshold a new record frees the oldest unused one at once.
	int saved = inet_peer_threshold;
	inet_peer_threshold = peer_total + 1;
	inet_peer *oldest = inet_peer_unused_head;
	u32 oldest_addr = oldest->addr;
	inet_peer *n = inet_getpeer(ip(10, 8, 8, 8), 1);
	KT_EXPECT(n != nullptr);
	KT_EXPECT_EQ(peer_total, base + 1001);
	KT_EXPECT(inet_getpeer(oldest_addr, 0) == nullptr);
	count = 0;
	KT_EXPECT(avl_check(peer_root, &count) > 0);
	KT_EXPECT_EQ(count, peer_total);
	inet_putpeer(n);
	inet_peer_threshold = saved;
}

// --- ARP --------------------------------------------------------------------------------------

namespace {

const u8 peer_mac[6] = {2, 0, 0, 0, 0, 0x99};
const u8 other_mac[6] = {2, 0, 0, 0, 0, 0x98};
const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// An Ethernet frame with an ARP packet.
unsigned arp_frame(u8 *f, const u8 *eth_dst, u16 op, const u8 *sha, u32 sip, const u8 *tha,
		   u32 tip)
{
	memcpy(f, eth_dst, 6);
	memcpy(f + 6, sha, 6);
	f[12] = 0x08;
	f[13] = 0x06;
	arp_fill_packet(f + 14, 1, 6, op, sha, sip, tha, tip);
	return 14 + 28;
}

neighbour *entry_of(u32 a, net_device *dev)
{
	return neigh_lookup(&arp_tbl, &a, dev);
}

int arp_req_ioctl(unsigned cmd, arpreq *r)
{
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	int res = arp_ioctl(cmd, user_ptr<void>(r));
	set_fs(old);
	return res;
}

} // namespace

KTEST(ipv4dev_arp_answers_requests_and_learns)
{
	ipv4dev_start();
	net_device *dev = teth_create(6);
	KT_EXPECT_EQ(addr_ioctl(SIOCSIFADDR, dev->name, ip(192, 168, 5, 1)), 0);
	u8 f[64];
	// A request for our address: one reply to the requester, which becomes STALE.
	unsigned len = arp_frame(f, bcast, ARPOP_REQUEST, peer_mac, ip(192, 168, 5, 2), nullptr,
				 ip(192, 168, 5, 1));
	teth_receive(dev, f, len);
	KT_EXPECT_EQ(teth_sent_count(dev), 1);
	skbuff *reply = teth_sent(dev);
	KT_EXPECT(reply != nullptr);
	KT_EXPECT(!memcmp(reply->data, peer_mac, 6));
	u8 want[28];
	arp_fill_packet(want, 1, 6, ARPOP_REPLY, dev->hw_addr, ip(192, 168, 5, 1), peer_mac,
			ip(192, 168, 5, 2));
	KT_EXPECT(reply->len >= 42u && !memcmp(reply->data + 14, want, 28));
	kfree_skb(reply);
	neighbour *n = entry_of(ip(192, 168, 5, 2), dev);
	KT_EXPECT(n != nullptr && n->nud_state == NUD_STALE);
	if (n)
		neigh_release(n);
	// A request for another host's address is not answered.
	len = arp_frame(f, bcast, ARPOP_REQUEST, peer_mac, ip(192, 168, 5, 2), nullptr,
			ip(192, 168, 5, 77));
	teth_receive(dev, f, len);
	KT_EXPECT_EQ(teth_sent_count(dev), 0);
	// An address probe (sender 0) is answered with our address on both sides; no entry.
	len = arp_frame(f, bcast, ARPOP_REQUEST, other_mac, 0, nullptr, ip(192, 168, 5, 1));
	teth_receive(dev, f, len);
	reply = teth_sent(dev);
	KT_EXPECT(reply != nullptr);
	arp_fill_packet(want, 1, 6, ARPOP_REPLY, dev->hw_addr, ip(192, 168, 5, 1), dev->hw_addr,
			ip(192, 168, 5, 1));
	KT_EXPECT(!memcmp(reply->data, other_mac, 6) && !memcmp(reply->data + 14, want, 28));
	kfree_skb(reply);
	KT_EXPECT(entry_of(0, dev) == nullptr);
	// Loopback and multicast targets are dropped silently.
	len = arp_frame(f, bcast, ARPOP_REQUEST, peer_mac, ip(192, 168, 5, 2), nullptr,
			ip(127, 0, 0, 1));
	teth_receive(dev, f, len);
	len = arp_frame(f, bcast, ARPOP_REQUEST, peer_mac, ip(192, 168, 5, 2), nullptr,
			ip(224, 0, 0, 5));
	teth_receive(dev, f, len);
	KT_EXPECT_EQ(teth_sent_count(dev), 0);

	// A reply to this host makes an existing entry REACHABLE; a broadcast one only STALE.
	u32 h3 = ip(192, 168, 5, 3);
	neighbour *e = neigh_create(&arp_tbl, &h3, dev);
	KT_EXPECT(!is_err(e));
	while (skbuff *s = teth_sent(dev))
		kfree_skb(s);
	e->updated = jiffies - 1000;
	len = arp_frame(f, bcast, ARPOP_REPLY, peer_mac, h3, dev->hw_addr, ip(192, 168, 5, 1));
	teth_receive(dev, f, len);
	KT_EXPECT_EQ(e->nud_state, NUD_STALE);
	e->updated = jiffies - 1000;
	len = arp_frame(f, dev->hw_addr, ARPOP_REPLY, peer_mac, h3, dev->hw_addr, ip(192, 168, 5, 1));
	teth_receive(dev, f, len);
	KT_EXPECT_EQ(e->nud_state, NUD_REACHABLE);
	KT_EXPECT(!memcmp(e->ha, peer_mac, 6));
	// Another address within locktime does not replace it.
	len = arp_frame(f, dev->hw_addr, ARPOP_REPLY, other_mac, h3, dev->hw_addr, ip(192, 168, 5, 1));
	teth_receive(dev, f, len);
	KT_EXPECT(!memcmp(e->ha, peer_mac, 6));
	neigh_release(e);
	teth_destroy(dev);
}

KTEST(ipv4dev_arp_ioctls_and_proc_arp)
{
	ipv4dev_start();
	net_device *dev = teth_create(7);
	KT_EXPECT_EQ(addr_ioctl(SIOCSIFADDR, dev->name, ip(192, 168, 6, 1)), 0);
	arpreq r;
	memset(&r, 0, sizeof r);
	r.arp_pa.sa_family = AF_INET;
	u32 a = ip(192, 168, 6, 9);
	memcpy(r.arp_pa.sa_data + 2, &a, 4);
	r.arp_ha.sa_family = 1;
	memcpy(r.arp_ha.sa_data, peer_mac, 6);
	r.arp_flags = ATF_PERM | ATF_COM;
	strcpy(r.arp_dev, dev->name);
	KT_EXPECT_EQ(arp_req_ioctl(SIOCSARP, &r), 0);
	neighbour *n = entry_of(a, dev);
	KT_EXPECT(n && n->nud_state == NUD_PERMANENT);
	// Later ARP packets do not change it.
	u8 f[64];
	unsigned len = arp_frame(f, dev->hw_addr, ARPOP_REPLY, other_mac, a, dev->hw_addr,
				 ip(192, 168, 6, 1));
	n->updated = jiffies - 1000;
	teth_receive(dev, f, len);
	KT_EXPECT(!memcmp(n->ha, peer_mac, 6) && n->nud_state == NUD_PERMANENT);
	neigh_release(n);
	arpreq g;
	memset(&g, 0, sizeof g);
	g.arp_pa = r.arp_pa;
	strcpy(g.arp_dev, dev->name);
	KT_EXPECT_EQ(arp_req_ioctl(SIOCGARP, &g), 0);
	KT_EXPECT_EQ(g.arp_flags, ATF_PERM | ATF_COM);
	KT_EXPECT(!memcmp(g.arp_ha.sa_data, peer_mac, 6) && g.arp_ha.sa_family == 1);
	// Refusals.
	arpreq bad = r;
	bad.arp_pa.sa_family = 1;
	KT_EXPECT_EQ(arp_req_ioctl(SIOCSARP, &bad), -EPFNOSUPPORT);
	bad = r;
	bad.arp_flags = ATF_NETMASK;
	KT_EXPECT_EQ(arp_req_ioctl(SIOCSARP, &bad), -EINVAL);
	bad = r;
	strcpy(bad.arp_dev, "nosuch0");
	KT_EXPECT_EQ(arp_req_ioctl(SIOCSARP, &bad), -ENODEV);
	KT_EXPECT_EQ(arp_req_ioctl(0x8956, &r), -EINVAL);
	// A proxy entry and the file.
	arpreq p = r;
	u32 pa = ip(192, 168, 6, 50);
	memcpy(p.arp_pa.sa_data + 2, &pa, 4);
	p.arp_flags = ATF_PUBL;
	KT_EXPECT_EQ(arp_req_ioctl(SIOCSARP, &p), 0);
	char *page = static_cast<char *>(kmalloc(4096, gfp_kernel));
	char *start;
	int plen = arp_get_info(page, &start, 0, 3072);
	page[plen] = 0;
	KT_EXPECT(!strncmp(page, "IP address       HW type     Flags       HW address            "
				 "Mask     Device\n", 79));
	char line[128];
	snprintf(line, sizeof line, "192.168.6.9      0x1         0x6         02:00:00:00:00:99     *"
				    "        %s\n", dev->name);
	KT_EXPECT(strstr(page, line) != nullptr);
	snprintf(line, sizeof line, "192.168.6.50     0x1         0xc         00:00:00:00:00:00     *"
				    "        %s\n", dev->name);
	KT_EXPECT(strstr(page, line) != nullptr);
	KT_EXPECT(strstr(page, "127.0.0.1") == nullptr);
	// Deleting: the entry fails, the proxy entry goes.
	KT_EXPECT_EQ(arp_req_ioctl(SIOCDARP, &p), 0);
	r.arp_flags = 0;
	KT_EXPECT_EQ(arp_req_ioctl(SIOCDARP, &r), 0);
	KT_EXPECT_EQ(arp_req_ioctl(SIOCGARP, &g), 0);
	KT_EXPECT_EQ(g.arp_flags, 0);
	plen = arp_get_info(page, &start, 0, 3072);
	page[plen] = 0;
	KT_EXPECT(strstr(page, "192.168.6.50") == nullptr);
	kfree(page);
	// An entry that a route made and no packet has used yet (state none) is deleted too.
	u32 fresh = ip(192, 168, 6, 20);
	neighbour *nn = neigh_create(&arp_tbl, &fresh, dev);
	KT_EXPECT(!is_err(nn) && nn->nud_state == NUD_NONE);
	arpreq nd = r;
	memcpy(nd.arp_pa.sa_data + 2, &fresh, 4);
	KT_EXPECT_EQ(arp_req_ioctl(SIOCDARP, &nd), 0);
	if (!is_err(nn)) {
		KT_EXPECT_EQ(nn->nud_state, NUD_FAILED);
		neigh_release(nn);
	}
	// One that is not in the table at all is ENXIO.
	u32 none = ip(192, 168, 6, 21);
	memcpy(nd.arp_pa.sa_data + 2, &none, 4);
	KT_EXPECT_EQ(arp_req_ioctl(SIOCDARP, &nd), -ENXIO);
	KT_EXPECT_EQ(arp_req_ioctl(SIOCGARP, &nd), -ENXIO);
	// The multicast mapping drops the top bit of the second byte.
	u8 m[6];
	KT_EXPECT_EQ(arp_mc_map(ip(224, 1, 2, 3), m, dev, 0), 0);
	const u8 want[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
	KT_EXPECT(!memcmp(m, want, 6));
	KT_EXPECT_EQ(arp_mc_map(ip(239, 129, 2, 3), m, dev, 0), 0);
	KT_EXPECT(!memcmp(m, want, 6));
	teth_destroy(dev);
}

KTEST(ipv4dev_multicast_groups_follow_the_device)
{
	ipv4dev_start();
	net_device *dev = teth_create(8);
	rtnl_lock();
	in_device *idev = inetdev_init(dev);
	KT_EXPECT(idev != nullptr);
	KT_EXPECT_EQ(ip_check_mc(idev, IGMP_ALL_HOSTS), 1); // up: all hosts
	int filters = dev->mc_count;
	u32 g = ip(224, 1, 2, 3);
	KT_EXPECT_EQ(ip_mc_inc_group(idev, g), 0);
	KT_EXPECT_EQ(ip_mc_inc_group(idev, g), 0);
	KT_EXPECT_EQ(dev->mc_count, filters + 1);
	KT_EXPECT_EQ(ip_mc_dec_group(idev, g), -ESRCH); // still used
	KT_EXPECT_EQ(ip_check_mc(idev, g), 1);
	// Down unloads every group and keeps the records; up loads them again.
	dev_close(dev);
	KT_EXPECT_EQ(dev->mc_count, 0);
	KT_EXPECT_EQ(ip_check_mc(idev, g), 1);
	KT_EXPECT_EQ(ip_check_mc(idev, IGMP_ALL_HOSTS), 0);
	KT_EXPECT_EQ(dev_open(dev), 0);
	KT_EXPECT_EQ(dev->mc_count, filters + 1);
	KT_EXPECT_EQ(ip_mc_dec_group(idev, g), 0);
	KT_EXPECT_EQ(ip_check_mc(idev, g), 0);
	KT_EXPECT_EQ(dev->mc_count, filters);
	KT_EXPECT_EQ(ip_mc_dec_group(idev, g), -ESRCH);
	rtnl_unlock();
	teth_destroy(dev);
}

namespace {

// The main table's answer for an address: its type and prefix length, the nexthop device and
// scope, the route's origin and preferred source; type -1 when nothing answers.
struct main_answer {
	int type, prefixlen, scope, protocol;
	net_device *dev;
	u32 prefsrc;
};

main_answer main_route(u32 dst)
{
	main_answer a = {-1, -1, -1, -1, nullptr, 0};
	route_key key = {dst, 0, 0, 0, 0, 0};
	fib_result res = {};
	if (main_table->lookup(main_table, &key, &res) == 0) {
		a = {res.type, res.prefixlen, res.fi->nh.nh_scope, res.fi->protocol, res.fi->nh.dev,
		     res.fi->prefsrc};
		fib_res_put(&res);
	}
	return a;
}

} // namespace

KTEST(ipv4dev_address_routes_on_an_ethernet_device_follow_addresses_and_the_device)
{
	ipv4dev_start();
	net_device *dev = teth_create(6);
	char alias[IFNAMSIZ];
	snprintf(alias, sizeof alias, "%s:1", dev->name);
	// 192.168.1.5/24 by ioctl on an up Ethernet device: broadcast 192.168.1.255 from the class.
	KT_EXPECT_EQ(addr_ioctl(SIOCSIFADDR, dev->name, ip(192, 168, 1, 5)), 0);
	KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 1, 5)), RTN_LOCAL);
	KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 1, 255)), RTN_BROADCAST);
	KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 1, 0)), RTN_BROADCAST);
	KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 1, 77)), RTN_UNICAST);
	main_answer a = main_route(ip(192, 168, 1, 77));
	KT_EXPECT_EQ(a.type, RTN_UNICAST);
	KT_EXPECT_EQ(a.prefixlen, 24);
	KT_EXPECT(a.dev == dev);
	KT_EXPECT_EQ(a.scope, RT_SCOPE_HOST); // directly attached
	KT_EXPECT_EQ(a.protocol, RTPROT_KERNEL);
	KT_EXPECT_EQ(a.prefsrc, ip(192, 168, 1, 5));

	// A second address of the subnet on an alias is a secondary: its own local route only;
	// taking the alias down leaves the primary's network broadcast routes in place.
	KT_EXPECT_EQ(addr_ioctl(SIOCSIFADDR, alias, ip(192, 168, 1, 6)), 0);
	KT_EXPECT(__in_dev_get(dev)->ifa_list->ifa_next->ifa_flags & IFA_F_SECONDARY);
	KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 1, 6)), RTN_LOCAL);
	KT_EXPECT_EQ(flags_ioctl(alias, 0), 0);
	KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 1, 6)), RTN_UNICAST);
	KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 1, 0)), RTN_BROADCAST);
	KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 1, 255)), RTN_BROADCAST);
	KT_EXPECT_EQ(main_route(ip(192, 168, 1, 77)).type, RTN_UNICAST);

	// Down, the device's routes die but for the local address's own (nexthop scope nowhere);
	// up again, the address's routes come back.
	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	KT_EXPECT_EQ(main_route(ip(192, 168, 1, 77)).type, -1);
	KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 1, 255)), RTN_UNICAST);
	KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 1, 5)), RTN_LOCAL);
	rtnl_lock();
	KT_EXPECT_EQ(dev_open(dev), 0);
	rtnl_unlock();
	KT_EXPECT_EQ(main_route(ip(192, 168, 1, 77)).type, RTN_UNICAST);
	KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 1, 255)), RTN_BROADCAST);
	KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 1, 0)), RTN_BROADCAST);

	// Setting 0.0.0.0 removes the address and every route it had.
	KT_EXPECT_EQ(addr_ioctl(SIOCSIFADDR, dev->name, 0), 0);
	KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 1, 5)), RTN_UNICAST);
	KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 1, 255)), RTN_UNICAST);
	KT_EXPECT_EQ(inet_addr_type(ip(192, 168, 1, 0)), RTN_UNICAST);
	KT_EXPECT_EQ(main_route(ip(192, 168, 1, 77)).type, -1);
	teth_destroy(dev);
}
