// What the network's layers and start-up reach of one another where the callee's own header
// would bring in more than the caller needs: the families' and services' start-up, the device
// layer's ioctl entry and receive tunables, routing netlink's lock and link message, TCP's
// entries as the INET family reaches them, the settings and counts the net/ipv4 sysctl
// directory and /proc/net/sockstat show, the FIB's routing-netlink requests, and the destination
// references a packet buffer holds. Each is defined by its owner and declared in its own header
// too.
#pragma once

#include <tavro/types.h>

struct sysctl_table;
struct net_device;

// Routing netlink and the netlink character devices, started by sock_init.
void rtnetlink_init();
int init_netlink();
// The device layer's own (declared in <tavro/net/netdevice.h> too): the device ioctls the
// families hand on, and the receive path's tunables (net.core sysctl entries of the same names).
int dev_ioctl(unsigned cmd, unsigned long arg);
extern int netdev_max_backlog;
extern int no_cong_thresh;
extern int no_cong;
extern int lo_cong;
extern int mod_cong;
// TCP's keep-alive timer, switched by the socket-level keep-alive option.
struct sock;
void tcp_set_keepalive(struct sock *sk, int val);
// TCP as the INET family reaches it: its socket calls, start-up, /proc/net/tcp and the
// automatic port range UDP shares.
struct file;
struct socket;
struct page;
struct poll_wait_table;
struct family_ops;
unsigned tcp_poll(struct file *f, struct socket *sock, struct poll_wait_table *wait);
long tcp_sendpage(struct socket *sock, struct page *pg, int offset, unsigned int size, int flags);
int tcp_listen_start(struct sock *sk);
void tcp_v4_init(const struct family_ops *ops);
void tcp_init();
int tcp_get_info(char *buffer, char **start, long offset, int length);
extern int sysctl_local_port_range[2];
int netlink_proto_init();
int inet_init();
int packet_init();
// Routing netlink's configuration semaphore and the release that lets its socket serve the
// requests queued meanwhile; the link-change message to its listeners (routing netlink's own,
// also declared in <tavro/net/rtnetlink.h>).
struct semaphore;
struct net_device;
extern semaphore rtnl_sem;
void rtnl_lock();
void rtnl_unlock();
void rtmsg_ifinfo(int type, net_device *dev, unsigned change);
struct skbuff;
// What the net/ipv4 sysctl directory and /proc/net/sockstat reach of the IP layer, ICMP,
// routing, reassembly and TCP: the settings they own, the counts sockstat prints, the route
// directory, and the route-cache flush that address and forwarding changes ask for.
extern int sysctl_ip_default_ttl, sysctl_ip_nonlocal_bind, sysctl_ip_dynaddr;
extern int sysctl_ipfrag_high_thresh, sysctl_ipfrag_low_thresh, sysctl_ipfrag_time;
extern int sysctl_local_port_range[2];
extern int sysctl_icmp_echo_ignore_all, sysctl_icmp_echo_ignore_broadcasts,
	sysctl_icmp_ignore_bogus_error_responses, sysctl_icmp_ratelimit, sysctl_icmp_ratemask;
extern int sysctl_tcp_timestamps, sysctl_tcp_window_scaling, sysctl_tcp_sack,
	sysctl_tcp_retrans_collapse, sysctl_tcp_syn_retries, sysctl_tcp_synack_retries,
	sysctl_tcp_max_orphans, sysctl_tcp_max_tw_buckets, sysctl_tcp_keepalive_time,
	sysctl_tcp_keepalive_probes, sysctl_tcp_keepalive_intvl, sysctl_tcp_retries1,
	sysctl_tcp_retries2, sysctl_tcp_fin_timeout, sysctl_tcp_tw_recycle,
	sysctl_tcp_abort_on_overflow, sysctl_tcp_stdurg, sysctl_tcp_rfc1337,
	sysctl_max_syn_backlog, sysctl_tcp_orphan_retries, sysctl_tcp_fack, sysctl_tcp_reordering,
	sysctl_tcp_ecn, sysctl_tcp_dsack, sysctl_tcp_app_win, sysctl_tcp_adv_win_scale;
extern int sysctl_tcp_mem[3], sysctl_tcp_wmem[3], sysctl_tcp_rmem[3];
extern sysctl_table ipv4_route_table[];
extern int ip_frag_nqueues, ip_frag_mem;
extern int tcp_orphan_count, tcp_tw_count, tcp_sockets_allocated, tcp_memory_allocated;
int tcp_sockets_in_use();
int udp_sockets_in_use();
int raw_sockets_in_use();
void rt_cache_flush(int delay);
struct in_device;
void ip_rt_multicast_event(in_device *idev);
// The FIB's type of an address (1 unicast, 2 local, 3 broadcast, 5 multicast, ...).
int inet_addr_type(u32 addr);
// The FIB's routing-netlink route requests and dump (family 2's table holds them).
struct netlink_header;
struct rtattr;
struct netlink_dump_callback;
int inet_rtm_newroute(skbuff *skb, netlink_header *nlh, rtattr **rta);
int inet_rtm_delroute(skbuff *skb, netlink_header *nlh, rtattr **rta);
int inet_rtm_getroute(skbuff *skb, netlink_header *nlh, rtattr **rta);
int inet_dump_fib(skbuff *skb, netlink_dump_callback *cb);
// The destination cache's references that a packet buffer holds, and a device's name for the
// buffer layer's reports: the device layer's own now (dst.cpp, dev.cpp; also declared in
// <tavro/net/dst.h> and <tavro/net/netdevice.h>).
struct dst;
struct dst *dst_clone(struct dst *d);
void dst_release(struct dst *d);
const char *net_device_name(const struct net_device *dev);
