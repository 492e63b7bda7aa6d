// ARP: IPv4's neighbour table, its method tables and solicitation, the receive handler for ARP
// packets (answers for local and proxied addresses, cache updates), the administrator's ioctls,
// the multicast address mapping and /proc/net/arp.
#pragma once

#include <tavro/net/neighbour.h>
#include <tavro/types.h>
#include <tavro/user.h>

struct net_device;
struct skbuff;
struct packet_type;
struct dst;

// The ARP header (after the link-layer header); the four addresses follow it: sender hardware,
// sender IPv4, target hardware, target IPv4.
struct arphdr {
	u16 ar_hrd; // network order: the hardware type
	u16 ar_pro; // network order: 0x0800
	u8 ar_hln;
	u8 ar_pln;
	u16 ar_op; // network order
};
static_assert(sizeof(arphdr) == 8);

constexpr u16 ARPOP_REQUEST = 1;
constexpr u16 ARPOP_REPLY = 2;
constexpr u16 ETH_P_ARP_TYPE = 0x0806;

// The request record of the ARP ioctls, as user space passes it.
struct arpreq_sockaddr {
	u16 sa_family;
	u8 sa_data[14];
};
struct arpreq {
	arpreq_sockaddr arp_pa; // family 2, address at offset 4
	arpreq_sockaddr arp_ha; // family = hardware type, the address bytes from offset 18
	s32 arp_flags;
	arpreq_sockaddr arp_netmask; // mask at offset 40
	char arp_dev[16];
};
static_assert(sizeof(arpreq) == 68);
static_assert(__builtin_offsetof(arpreq, arp_flags) == 32);
static_assert(__builtin_offsetof(arpreq, arp_netmask) == 36);
static_assert(__builtin_offsetof(arpreq, arp_dev) == 52);

constexpr int ATF_COM = 0x02;
constexpr int ATF_PERM = 0x04;
constexpr int ATF_PUBL = 0x08;
constexpr int ATF_NETMASK = 0x20;
constexpr int ATF_DONTPUB = 0x40;
constexpr int ARPF_COMPLETE = ATF_COM;
constexpr int ARPF_PERMANENT = ATF_PERM;
constexpr int ARPF_PUBLISH = ATF_PUBL;
constexpr int ARPF_NETMASK = ATF_NETMASK;
constexpr int ARPF_DONTPUB = ATF_DONTPUB;

constexpr unsigned SIOCDARP = 0x8953;
constexpr unsigned SIOCGARP = 0x8954;
constexpr unsigned SIOCSARP = 0x8955;

extern neigh_table arp_tbl;
extern neigh_output_ops arp_generic_ops;
extern neigh_output_ops arp_hh_ops;
extern neigh_output_ops arp_direct_ops;
extern neigh_output_ops arp_broken_ops;

void arp_init();
u32 arp_hash(const void *pkey, const net_device *dev);
int arp_constructor(neighbour *n);
int arp_mc_map(u32 addr, u8 *haddr, const net_device *dev, int dir);
int arp_bind_neighbour(dst *d);
int arp_find(u8 *haddr, skbuff *skb);
void arp_send(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip,
	      const u8 *dest_hw, const u8 *src_hw, const u8 *target_hw);
// The packet arp_send would transmit, built but not sent (null without memory or for a noarp
// device): the link-layer header (when the device builds one) followed by the ARP packet.
skbuff *arp_create(int type, int ptype, u32 dest_ip, net_device *dev, u32 src_ip,
		   const u8 *dest_hw, const u8 *src_hw, const u8 *target_hw);
void arp_solicit(neighbour *n, skbuff *skb);
void arp_error_report(neighbour *n, skbuff *skb);
int arp_rcv(skbuff *skb, net_device *dev, packet_type *pt);
void parp_redo(skbuff *skb);
int arp_ioctl(unsigned cmd, user_ptr<void> arg);
void arp_ifdown(net_device *dev);
int arp_get_info(char *buffer, char **start, long offset, int length);
// The flags /proc/net/arp and the get request show for a neighbour state.
inline int arp_state_to_flags(u8 nud_state)
{
	if (nud_state & NUD_PERMANENT)
		return ATF_PERM | ATF_COM;
	if (nud_state & NUD_VALID)
		return ATF_COM;
	return 0;
}
// The packet bytes of an ARP packet (without link-layer header) for `hln`-byte hardware
// addresses into buf (8 + 2 * (hln + 4) bytes); target_hw null gives zeros. Pure: host-tested.
void arp_fill_packet(u8 *buf, u16 hw_type, u8 hln, u16 op, const u8 *src_hw, u32 src_ip,
		     const u8 *target_hw, u32 dest_ip);
