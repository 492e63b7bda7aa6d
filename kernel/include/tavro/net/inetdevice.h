// IPv4's state on one network device: its addresses (primaries and secondaries, with alias
// labels), its multicast groups, its ARP parameters and its copy of the device settings, with
// the operations the routing, ARP and multicast code use on them.
#pragma once

#include <asm/irqflags.h>
#include <tavro/net/neighbour.h>
#include <tavro/net/netdevice.h>
#include <abi/if.h>
#include <tavro/types.h>
#include <tavro/user.h>

struct net_device;
struct notifier_block;
struct sysctl_table_header;
struct mc_group;
struct skbuff;
struct netlink_dump_callback;
struct netlink_header;
struct rtattr;

// The device settings, named as their sysctl files. Reading a setting combines the device's
// value with "all"'s (the IN_DEV_* helpers below); bootp_relay and tag are only stored.
struct ipv4_devconf {
	s32 accept_redirects;
	s32 send_redirects;
	s32 secure_redirects;
	s32 shared_media;
	s32 accept_source_route;
	s32 rp_filter;
	s32 proxy_arp;
	s32 bootp_relay;
	s32 log_martians;
	s32 forwarding;
	s32 mc_forwarding; // read-only to user space
	s32 tag;
	s32 arp_filter;
	void *sysctl; // the registered conf/<dir> directory, or null
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(ipv4_devconf) == 14 * 4);
#endif

// The type's name is also the "all" instance's: write `struct ipv4_devconf` for the type.
extern struct ipv4_devconf ipv4_devconf; // "all"
extern struct ipv4_devconf ipv4_devconf_dflt; // "default": what a new in_device starts with

struct inet_ifa;

// Reached from net_device::ip_ptr. The lists change under rtnl_sem with their links made with
// bottom halves disabled, so the receive path may walk them without the semaphore.
struct in_device {
	net_device *dev; // one device reference held
	s32 refcnt;      // ip_ptr holds one; lookups take more (changed with interrupts masked)
	s32 dead;        // 1 once inetdev_destroy began
	inet_ifa *ifa_list; // primaries ordered by scope number (highest first), then secondaries
	mc_group *mc_list;
	neigh_parms *arp_parms;
	struct ipv4_devconf cnf;
};

// One interface address. Addresses are network order and compared as stored.
struct inet_ifa {
	inet_ifa *ifa_next;
	in_device *ifa_dev; // one reference held; null until set
	u32 ifa_local;
	u32 ifa_address; // the peer on point-to-point links, otherwise ifa_local
	u32 ifa_mask;
	u32 ifa_broadcast; // 0: none
	u32 ifa_anycast;   // 0: none
	u8 ifa_scope;
	u8 ifa_flags;
	u8 ifa_prefixlen;
	char ifa_label[16]; // the device name, or name:alias
};

constexpr u8 IFA_F_SECONDARY = 0x01;
constexpr u8 IFA_F_PERMANENT = 0x80;

// Routing scopes, largest number = nearest.
enum : u8 {
	RT_SCOPE_UNIVERSE = 0,
	RT_SCOPE_SITE = 200,
	RT_SCOPE_LINK = 253,
	RT_SCOPE_HOST = 254,
	RT_SCOPE_NOWHERE = 255,
};

// Address-chain events; the data is the inet_ifa.
constexpr unsigned long NETDEV_UP_ADDR = 1;
constexpr unsigned long NETDEV_DOWN_ADDR = 2;

// The address message (after the 16-byte netlink header) and its attributes.
struct ifaddrmsg {
	u8 ifa_family;
	u8 ifa_prefixlen;
	u8 ifa_flags;
	u8 ifa_scope;
	s32 ifa_index;
};
static_assert(sizeof(ifaddrmsg) == 8);
enum {
	IFA_UNSPEC = 0,
	IFA_ADDRESS = 1,
	IFA_LOCAL = 2,
	IFA_LABEL = 3,
	IFA_BROADCAST = 4,
	IFA_ANYCAST = 5,
	IFA_MAX = 5,
};
constexpr int RTM_NEWADDR = 20;
constexpr int RTM_DELADDR = 21;
constexpr int RTM_GETADDR = 22;
constexpr u32 RTMGRP_IPV4_IFADDR = 0x10;

extern s32 inet_ifa_count;
extern s32 inet_dev_count;
extern notifier_block *inetaddr_chain;

// The settings as read (device value d, "all" value a).
inline int IN_DEV_FORWARD(const in_device *d) { return d->cnf.forwarding; }
inline int IN_DEV_RPFILTER(const in_device *d) { return ipv4_devconf.rp_filter && d->cnf.rp_filter; }
inline int IN_DEV_SOURCE_ROUTE(const in_device *d)
{
	return ipv4_devconf.accept_source_route && d->cnf.accept_source_route;
}
inline int IN_DEV_SEC_REDIRECTS(const in_device *d)
{
	return ipv4_devconf.secure_redirects || d->cnf.secure_redirects;
}
inline int IN_DEV_SHARED_MEDIA(const in_device *d)
{
	return ipv4_devconf.shared_media || d->cnf.shared_media;
}
inline int IN_DEV_TX_REDIRECTS(const in_device *d)
{
	return ipv4_devconf.send_redirects || d->cnf.send_redirects;
}
inline int IN_DEV_LOG_MARTIANS(const in_device *d)
{
	return ipv4_devconf.log_martians || d->cnf.log_martians;
}
inline int IN_DEV_PROXY_ARP(const in_device *d) { return ipv4_devconf.proxy_arp || d->cnf.proxy_arp; }
inline int IN_DEV_ARPFILTER(const in_device *d) { return ipv4_devconf.arp_filter || d->cnf.arp_filter; }
inline int IN_DEV_RX_REDIRECTS(const in_device *d)
{
	return IN_DEV_FORWARD(d) ? ipv4_devconf.accept_redirects && d->cnf.accept_redirects
				 : ipv4_devconf.accept_redirects || d->cnf.accept_redirects;
}

// The device's IPv4 state without a reference (callers hold rtnl_sem or run in the packet path),
// or with one taken (released with in_dev_put).
void in_dev_finish_destroy(in_device *idev);
inline in_device *__in_dev_get(const net_device *dev)
{
	return static_cast<in_device *>(dev->ip_ptr);
}
in_device *in_dev_get(const net_device *dev);
inline void in_dev_hold(in_device *idev)
{
	irq_guard g;
	idev->refcnt++;
}
inline void in_dev_put(in_device *idev)
{
	bool last;
	{
		irq_guard g;
		last = --idev->refcnt == 0;
	}
	if (last)
		in_dev_finish_destroy(idev);
}

in_device *inetdev_init(net_device *dev);
void inetdev_destroy(in_device *idev);

inet_ifa *inet_alloc_ifa();
void inet_free_ifa(inet_ifa *ifa);
int inet_insert_ifa(inet_ifa *ifa);
void inet_del_ifa(in_device *idev, inet_ifa **ifap, int destroy);
int inet_set_ifa(net_device *dev, inet_ifa *ifa);
int inet_addr_onlink(in_device *idev, u32 a, u32 b);
in_device *inetdev_by_index(int ifindex);
inet_ifa *inet_ifa_byprefix(in_device *idev, u32 prefix, u32 mask);
u32 inet_select_addr(const net_device *dev, u32 dst, int scope);
int register_inetaddr_notifier(notifier_block *nb);
int unregister_inetaddr_notifier(notifier_block *nb);
int devinet_ioctl(unsigned cmd, user_ptr<void> arg);
int inet_gifconf(net_device *dev, unsigned long buf, int len);
int inet_rtm_newaddr(skbuff *skb, netlink_header *nlh, rtattr **rta);
int inet_rtm_deladdr(skbuff *skb, netlink_header *nlh, rtattr **rta);
int inet_dump_ifaddr(skbuff *skb, netlink_dump_callback *cb);
int inet_fill_ifaddr(skbuff *skb, inet_ifa *ifa, u32 pid, u32 seq, int event);
void rtmsg_ifa(int event, inet_ifa *ifa);
void devinet_sysctl_register(in_device *idev, struct ipv4_devconf *p);
void devinet_sysctl_unregister(struct ipv4_devconf *p);
void inet_forward_change();
void devinet_init();
