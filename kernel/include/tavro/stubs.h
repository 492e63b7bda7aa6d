// The calls into subsystems that are not in the kernel yet, for those whose owner has no header
// yet. Each is defined by a stand-in under kernel/stubs/ (one file per subsystem, named in the
// section heading) that does what the real code does when it finds nothing to act on, so the
// boot goes on. The work that builds the real code deletes the stand-in and moves the
// declaration to its own header.
//
// Stand-ins whose owner's header exists are declared there: the swap side in <tavro/swap.h>,
// the shared-memory side of mappings in <tavro/mm_file.h>, the reclaim side in
// kernel/memory/internal.h, the boot-option handlers in <tavro/bootopt.h>, the /proc/tty hooks in
// <tavro/tty_driver.h>.
#pragma once

#include <tavro/init.h>
#include <tavro/types.h>

struct task;
struct pt_regs;
struct file;
struct rusage;
struct rwsem;
struct sigset;
struct siginfo;
struct notifier_block;
struct console_switch;
struct page_mapping;
struct proc_entry;
struct sysctl_table;

#include <tavro/user.h> // capable() and the capability numbers the callers of stand-ins use

#include <tavro/cred.h> // identities, limits and notifier chains


// --- terminals and consoles (terminals.cpp) -----------------------------------------------------
struct tty_struct;
struct file;
struct console;


// --- networking (TCP's stand-ins in tcp_*.cpp; the rest is the real code's) ---------------------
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
// TCP's keep-alive timer, from the keep-alive option: no TCP sock exists yet.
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

// --- floating point (fpu.cpp) -------------------------------------------------------------------
// The routines of a floating-point unit (processors with one only).
void lazy_fpu_switch(task *prev);
void init_fpu();
void save_fp(task *t);
void restore_fp(task *t);


// --- system-call handlers of later work (syscalls.cpp) ------------------------------------------
// Each fails with ENOSYS, as sys_ni_syscall does, and takes no arguments: it reads none, which
// suits any argument count. The work that builds a handler deletes its entry here and declares
// the real one in its own header.
extern "C" long sys_ni_syscall();
// clang-format off
#define SYSCALL_STANDINS(X) \
	X(sys_acct)
// clang-format on
#define SYSCALL_STANDIN_DECLARATION(name) extern "C" long name();
SYSCALL_STANDINS(SYSCALL_STANDIN_DECLARATION)
#undef SYSCALL_STANDIN_DECLARATION
