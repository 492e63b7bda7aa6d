// Network devices: the net_device record every interface is, the registry of devices and its
// event chain, the packet transmit and receive path with its handler registry and backlog,
// the device ioctls, the link-layer multicast lists and the boot options of the devices.
#pragma once

#include <abi/if.h>
#include <asm/irqflags.h>
#include <tavro/timer.h>
#include <tavro/types.h>

struct skbuff;
struct sk_buff_head;
struct qdisc;
struct neighbour;
struct header_cache;
struct neigh_parms;
struct notifier_block;
struct proc_entry;
struct net_device;

// The driver statistics record that get_stats returns; the same 23 counters in the same order
// go out in routing-netlink link messages and are printed by /proc/net/dev.
struct netdev_stats {
	u32 rx_packets;
	u32 tx_packets;
	u32 rx_bytes;
	u32 tx_bytes;
	u32 rx_errors;
	u32 tx_errors;
	u32 rx_dropped;
	u32 tx_dropped;
	u32 multicast;
	u32 collisions;
	u32 rx_length_errors;
	u32 rx_over_errors;
	u32 rx_crc_errors;
	u32 rx_frame_errors;
	u32 rx_fifo_errors;
	u32 rx_missed_errors;
	u32 tx_aborted_errors;
	u32 tx_carrier_errors;
	u32 tx_fifo_errors;
	u32 tx_heartbeat_errors;
	u32 tx_window_errors;
	u32 rx_compressed;
	u32 tx_compressed;
};
static_assert(sizeof(netdev_stats) == 23 * 4);

// One link-layer multicast address of a device (atomic allocation), on the device's mc_list,
// newest first.
struct dev_mc_entry {
	dev_mc_entry *next;
	u8 addr[8];
	u8 addr_len;
	s32 dmi_users;  // holders
	s32 global_use; // 1 when the administrator's add request is one of the holders
};

// Link state bits of net_device::state (bit numbers; changed with interrupts masked).
enum {
	LINK_STATE_QUEUE_STOPPED = 0, // the driver stopped its transmit queue
	LINK_STATE_RUNNING = 1,       // opened (dev_open sets it, dev_close clears it)
	LINK_STATE_PRESENT = 2,       // registered
	LINK_STATE_SCHEDULED = 3,     // on the output queue of net_tx_action
	LINK_STATE_NO_CARRIER = 4,
};

// Driver capabilities (net_device::features).
enum : u32 {
	NETIF_F_SG = 1,
	NETIF_F_IP_CSUM = 2,
	NETIF_F_NO_CSUM = 4,
	NETIF_F_HW_CSUM = 8,
	NETIF_F_DYNALLOC = 16, // heap-allocated: freed at final release
	NETIF_F_HIGHDMA = 32,
	NETIF_F_FRAGLIST = 64,
};

// The flags a request may set, and the ones a flag change keeps from the old word.
constexpr u16 iff_settable = 0xf0a4;
constexpr u16 iff_kept = 0xf5b;

// Device events on netdev_chain (event number; the device is the data).
enum {
	NETDEV_UP = 1,
	NETDEV_DOWN = 2,
	NETDEV_CHANGE = 4,
	NETDEV_REGISTER = 5,
	NETDEV_UNREGISTER = 6,
	NETDEV_CHANGEMTU = 7,
	NETDEV_CHANGEADDR = 8,
	NETDEV_GOING_DOWN = 9,
	NETDEV_CHANGENAME = 10,
};

// One network interface. Drivers fill the slots and register it; every hook is called in
// process context under rtnl_sem except xmit (bottom halves off, from dev_queue_xmit or
// net_tx_action), header/rebuild_header/header_parse (any context of the packet path) and
// timeout (the watchdog's timer). An empty hook means the device has no such operation; an
// empty rebuild_header gets default_rebuild_header at registration.
struct net_device {
	char name[IFNAMSIZ]; // before naming it may hold a pattern with one "%d"
	u32 mem_end;
	u32 mem_start;
	u32 base_addr; // static Ethernet slots: 0 probe, 0xffe0 do not probe, 1 disabled
	u32 irq;
	u8 if_port;
	u8 dma;
	unsigned long state; // LINK_STATE_* bits
	net_device *next;    // on dev_base
	int (*init)(net_device *dev); // once at registration; nonzero = failure
	net_device *next_sched;       // on softnet_data::output_queue
	s32 ifindex;
	s32 iflink;
	netdev_stats *(*get_stats)(net_device *dev);
	u32 trans_start;
	u32 last_rx;
	u16 flags;
	u16 user_flags; // IFF_PROMISC / IFF_ALLMULTI as last requested through dev_change_flags
	u32 mtu;
	u16 type;
	u16 header_len;
	void *priv;
	net_device *master; // a reference is held
	u8 broadcast[8];
	u8 hw_addr[8];
	u8 addr_len;
	dev_mc_entry *mc_list;
	s32 mc_count;
	s32 promiscuity;
	s32 allmulti;
	s32 watchdog_timeout;
	timer watchdog_timer;
	void *ip_ptr;
	void *dn_ptr;
	void *ip6_ptr;
	struct qdisc *qdisc; // the active discipline
	struct qdisc *qdisc_attached;
	struct qdisc *qdisc_list;
	u32 tx_queue_len;
	s32 xmit_owner; // processor inside xmit, -1 none
	s32 refcount;
	s32 deadbeaf; // 0 registered; 1 once unregistration began or boot-time init failed
	u32 features;
	void (*uninit)(net_device *dev);
	void (*destructor)(net_device *dev);
	int (*open)(net_device *dev);
	int (*close)(net_device *dev);
	int (*xmit)(skbuff *skb, net_device *dev); // 0 taken, nonzero busy
	// Builds the link-layer header in front of the data: its length, or its negative when
	// the destination is still unresolved.
	int (*header)(skbuff *skb, net_device *dev, u16 type, const void *daddr,
		      const void *saddr, u32 len);
	int (*rebuild_header)(skbuff *skb); // 0 = done
	void (*mc_upload)(net_device *dev);
	int (*mac_addr)(net_device *dev, void *addr); // addr: the request's if_sockaddr
	int (*ioctl)(net_device *dev, ifreq *req, int cmd);
	int (*set_map)(net_device *dev, ifmap *map);
	int (*build_header_cache)(neighbour *n, header_cache *hh);
	void (*header_cache_update)(header_cache *hh, net_device *dev, const u8 *haddr);
	int (*change_mtu)(net_device *dev, int mtu);
	void (*timeout)(net_device *dev);
	int (*header_parse)(skbuff *skb, u8 *haddr);
	int (*parms_setup)(net_device *dev, neigh_parms *p);
	void *owner; // never set in this system
};

// The state bits with interrupts masked.
inline bool netif_test_bit(const net_device *dev, int bit)
{
	return (dev->state >> bit) & 1;
}
inline void netif_set_bit(net_device *dev, int bit)
{
	irq_guard g;
	dev->state |= 1ul << bit;
}
inline void netif_clear_bit(net_device *dev, int bit)
{
	irq_guard g;
	dev->state &= ~(1ul << bit);
}
// True when the bit was already set.
inline bool netif_test_and_set_bit(net_device *dev, int bit)
{
	irq_guard g;
	bool was = (dev->state >> bit) & 1;
	dev->state |= 1ul << bit;
	return was;
}
inline bool netif_running(const net_device *dev)
{
	return netif_test_bit(dev, LINK_STATE_RUNNING);
}
inline bool netif_queue_stopped(const net_device *dev)
{
	return netif_test_bit(dev, LINK_STATE_QUEUE_STOPPED);
}
inline bool netif_device_present(const net_device *dev)
{
	return netif_test_bit(dev, LINK_STATE_PRESENT);
}
inline bool netif_carrier_ok(const net_device *dev)
{
	return !netif_test_bit(dev, LINK_STATE_NO_CARRIER);
}

// References: registration holds one, every held lookup, queued received packet, destination
// and neighbour entry, armed watchdog and the IPv4 state one each. The last drop releases the
// device (netdev_finish_unregister).
void netdev_finish_unregister(net_device *dev);
inline void dev_ref(net_device *dev)
{
	irq_guard g;
	dev->refcount++;
}
inline void dev_unref(net_device *dev)
{
	s32 left;
	{
		irq_guard g;
		left = --dev->refcount;
	}
	if (left == 0)
		netdev_finish_unregister(dev);
}
// A drop that never releases (the watchdog's, which knows the registry still holds one).
inline void __dev_unref(net_device *dev)
{
	irq_guard g;
	dev->refcount--;
}

// --- the registry -----------------------------------------------------------------------------

extern net_device *dev_base;
extern notifier_block *netdev_chain;
extern int dev_boot_phase;
extern net_device loopback_dev;

// Lookups; none sleeps. The plain forms take no reference.
net_device *__dev_get_by_name(const char *name);
net_device *dev_get_by_name(const char *name);
int dev_get(const char *name);
// The name of a packet's device for reports: "<NULL>" for none.
const char *net_device_name(const net_device *dev);
net_device *__dev_get_by_index(int ifindex);
net_device *dev_get_by_index(int ifindex);
net_device *dev_getbyhwaddr(u16 type, const u8 *ha); // caller holds rtnl_sem

// Names the device after the pattern with the first free number 0..99: that number, -EINVAL
// for a bad pattern, -ENFILE when all are taken.
int dev_alloc_name(net_device *dev, const char *pattern);
net_device *dev_alloc(const char *pattern, int *err);
int dev_new_index();
// Whether a name may be given to a device: 1..15 bytes, no '/', not "." or "..".
bool dev_valid_name(const char *name);

// Callers hold rtnl_sem (net_dev_init at boot excepted).
int register_netdevice(net_device *dev);
int unregister_netdevice(net_device *dev);
int register_netdevice_notifier(notifier_block *nb);
int unregister_netdevice_notifier(notifier_block *nb);

int dev_open(net_device *dev);
int dev_close(net_device *dev);
int dev_change_flags(net_device *dev, unsigned flags);
void dev_set_promiscuity(net_device *dev, int inc);
void dev_set_allmulti(net_device *dev, int inc);
void netdev_state_change(net_device *dev);
int netdev_set_master(net_device *slave, net_device *master);
int default_rebuild_header(skbuff *skb);

// Boot: the whole device layer (once; later calls return at once).
int net_dev_init();
int netdev_boot_setup(char *str);
// The boot settings of one device: {name, map}; a slot is free while its name begins with NUL
// or a space.
struct netdev_boot_setup_slot {
	char name[IFNAMSIZ];
	ifmap map;
};
constexpr int NETDEV_BOOT_SETUP_MAX = 8;
extern netdev_boot_setup_slot dev_boot_setup[NETDEV_BOOT_SETUP_MAX];
int netdev_boot_setup_add(const char *name, const ifmap *map);
int netdev_boot_setup_check(net_device *dev);

// --- the packet path --------------------------------------------------------------------------

// One registered receive handler, owned by its registrant and linked in place.
struct packet_type {
	u16 type;        // network order; htons(ETH_P_ALL) = every protocol (a tap)
	net_device *dev; // only this device's packets; null = any
	// Owns the packet it is given. Softirq context.
	int (*rcv)(skbuff *skb, net_device *dev, packet_type *pt);
	void *data; // null marks an old-style handler (served a private clone)
	packet_type *next;
};

void dev_add_pack(packet_type *pt);
void dev_remove_pack(packet_type *pt);
extern packet_type *ptype_all;
extern packet_type *ptype_base[16];
extern int netdev_nit;

// Receive results of netif_rx and transmit results of an enqueue.
enum { NET_RX_SUCCESS = 0, NET_RX_DROP = 1, NET_RX_CN_LOW = 2, NET_RX_CN_MOD = 3, NET_RX_CN_HIGH = 4 };
enum { NET_XMIT_SUCCESS = 0, NET_XMIT_DROP = 1, NET_XMIT_CN = 2, NET_XMIT_BYPASS = 4 };

int dev_queue_xmit(skbuff *skb);
void dev_queue_xmit_nit(skbuff *skb, net_device *dev);
skbuff *skb_checksum_help(skbuff *skb);
int netif_rx(skbuff *skb);
void net_call_rx_atomic(void (*fn)());

// The per-processor receive counters of /proc/net/softnet_stat.
struct netdev_rx_stat {
	u32 total;
	u32 dropped;
	u32 time_squeeze;
	u32 throttled;
	u32 unused[6];
};
extern struct netdev_rx_stat netdev_rx_stat[1];

// Tunables (net/core sysctl entries of the same names).
extern int netdev_max_backlog;
extern int no_cong_thresh;
extern int no_cong;
extern int lo_cong;
extern int mod_cong;

// --- ioctls, multicast lists, /proc -----------------------------------------------------------

int dev_ioctl(unsigned cmd, unsigned long arg);
// A family's SIOCGIFCONF formatter: bytes written into buf (or needed when buf is 0),
// negative on a copy fault.
typedef int gifconf_func_t(net_device *dev, unsigned long buf, int len);
int register_gifconf(unsigned family, gifconf_func_t *fn);

int dev_mc_add(net_device *dev, const void *addr, int alen, int global);
int dev_mc_delete(net_device *dev, const void *addr, int alen, int global);
void dev_mc_upload(net_device *dev);
void __dev_mc_upload(net_device *dev);
void dev_mc_discard(net_device *dev);
void dev_mcast_init();

// --- the default scheduler --------------------------------------------------------------------

void dev_init_scheduler(net_device *dev);
void dev_activate(net_device *dev);
void dev_deactivate(net_device *dev);
void dev_shutdown(net_device *dev);
void dev_watchdog_up(net_device *dev);
void __netdev_watchdog_up(net_device *dev);
int qdisc_restart(net_device *dev);
// Puts the device on the output queue and raises softirq 1 (interrupts masked inside).
void netif_schedule(net_device *dev);

// --- Ethernet and loopback --------------------------------------------------------------------

void ether_setup(net_device *dev);
int eth_header(skbuff *skb, net_device *dev, u16 type, const void *daddr, const void *saddr,
	       u32 len);
int eth_rebuild_header(skbuff *skb);
u16 eth_type_trans(skbuff *skb, net_device *dev);
int eth_header_parse(skbuff *skb, u8 *haddr);
int eth_header_cache(neighbour *n, header_cache *hh);
void eth_header_cache_update(header_cache *hh, net_device *dev, const u8 *haddr);
int eth_mac_addr(net_device *dev, void *addr);
int eth_change_mtu(net_device *dev, int mtu);
net_device *alloc_netdev(int priv_size, const char *pattern, void (*setup)(net_device *));
net_device *alloc_etherdev(int priv_size);
net_device *init_etherdev(net_device *dev, int priv_size);
int register_netdev(net_device *dev);
void unregister_netdev(net_device *dev);
int loopback_init(net_device *dev);
void net_device_init();
// Interrupt auto-probing of the old drivers: start it, and after waittime ticks the one line
// that fired (0 none, negative several).
void autoirq_setup(int waittime);
int autoirq_report(int waittime);

// An 802.3 client of the datalink layer (nothing in this system makes one): its header is a
// raw 802.3 one, built through the packet's device.
struct datalink_proto {
	u16 type_len;
	u8 type[8];
	const char *name;
	u16 header_length;
	int (*rcvfunc)(skbuff *skb, net_device *dev, packet_type *pt);
	void (*datalink_header)(datalink_proto *dl, skbuff *skb, const u8 *dest);
	datalink_proto *next;
};
datalink_proto *make_8023_client();
void destroy_8023_client(datalink_proto *dl);

#ifndef CAP_NET_ADMIN
#define CAP_NET_ADMIN 12
#endif
