/* The interface records and numbers exchanged with user space: the interface flags, the 32-byte
   interface request, the interface list request and the device ioctl numbers. */
#ifndef _ABI_IF_H
#define _ABI_IF_H

#include <abi/types.h>

#define IFNAMSIZ 16

/* Interface flags (net_device::flags; the same numbers in replies and requests). */
#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_DEBUG 0x4
#define IFF_LOOPBACK 0x8
#define IFF_POINTOPOINT 0x10
#define IFF_NOTRAILERS 0x20
#define IFF_RUNNING 0x40 /* reported only, never stored in flags */
#define IFF_NOARP 0x80
#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200
#define IFF_MASTER 0x400
#define IFF_SLAVE 0x800
#define IFF_MULTICAST 0x1000
#define IFF_PORTSEL 0x2000
#define IFF_AUTOMEDIA 0x4000
#define IFF_DYNAMIC 0x8000

#ifndef __ASSEMBLER__

/* The hardware map of a device (the argument form of SIOCGIFMAP / SIOCSIFMAP). */
struct ifmap {
	__abi_u32 mem_start;
	__abi_u32 mem_end;
	__abi_u16 base_addr;
	__abi_u8 irq;
	__abi_u8 dma;
	__abi_u8 port;
	__abi_u8 pad[3];
};
ABI_SIZE(struct ifmap, 16);

/* An address as the requests carry it: family, then 14 bytes. */
struct if_sockaddr {
	__abi_u16 family;
	__abi_u8 data[14];
};
ABI_SIZE(struct if_sockaddr, 16);

/* The interface request: a name, then one of the argument forms. */
struct ifreq {
	char ifr_name[IFNAMSIZ];
	union {
		struct if_sockaddr addr; /* address, hardware address, broadcast address */
		__abi_s16 flags;
		__abi_s32 ivalue; /* metric, MTU, index, queue length */
		char newname[IFNAMSIZ];
		struct ifmap map;
		__abi_u8 raw[16];
	} u;
};
ABI_SIZE(struct ifreq, 32);
ABI_AT(struct ifreq, u, 16);
ABI_AT(struct ifmap, base_addr, 8);
ABI_AT(struct ifmap, irq, 10);
ABI_AT(struct ifmap, port, 12);

/* The interface list request: buffer size in, bytes used out; buffer 0 asks for the size. */
struct ifconf {
	__abi_s32 ifc_len;
	__abi_u32 ifc_buf; /* user address of the buffer */
};
ABI_SIZE(struct ifconf, 8);

#endif /* __ASSEMBLER__ */

/* Device ioctls. */
#define SIOCGIFNAME 0x8910
#define SIOCSIFLINK 0x8911
#define SIOCGIFCONF 0x8912
#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
/* IPv4 address requests on an interface or alias label. */
#define SIOCGIFADDR 0x8915
#define SIOCSIFADDR 0x8916
#define SIOCGIFDSTADDR 0x8917
#define SIOCSIFDSTADDR 0x8918
#define SIOCGIFBRDADDR 0x8919
#define SIOCSIFBRDADDR 0x891a
#define SIOCGIFNETMASK 0x891b
#define SIOCSIFNETMASK 0x891c
#define SIOCGIFMETRIC 0x891d
#define SIOCSIFMETRIC 0x891e
#define SIOCGIFMEM 0x891f
#define SIOCSIFMEM 0x8920
#define SIOCGIFMTU 0x8921
#define SIOCSIFMTU 0x8922
#define SIOCSIFNAME 0x8923
#define SIOCSIFHWADDR 0x8924
#define SIOCGIFHWADDR 0x8927
#define SIOCGIFSLAVE 0x8929
#define SIOCSIFSLAVE 0x8930
#define SIOCADDMULTI 0x8931
#define SIOCDELMULTI 0x8932
#define SIOCGIFINDEX 0x8933
#define SIOCSIFHWBROADCAST 0x8937
#define SIOCGIFTXQLEN 0x8942
#define SIOCSIFTXQLEN 0x8943
#define SIOCETHTOOL 0x8946
#define SIOCGMIIPHY 0x8947
#define SIOCGMIIREG 0x8948
#define SIOCSMIIREG 0x8949
#define SIOCGIFMAP 0x8970
#define SIOCSIFMAP 0x8971
#define SIOCBOND_FIRST 0x8990 /* the bonding requests 0x8990..0x8995 */
#define SIOCBOND_LAST 0x8995
#define SIOCDEVPRIVATE 0x89f0 /* driver-private requests 0x89f0..0x89ff */
#define SIOCDEVPRIVATE_LAST 0x89ff

/* Link-layer protocol numbers (host order). */
#define ETH_P_802_3 0x0001
#define ETH_P_ALL 0x0003
#define ETH_P_802_2 0x0004
#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806

/* Hardware types. */
#define ARPHRD_ETHER 1
#define ARPHRD_LOOPBACK 772

#define ETH_ALEN 6
#define ETH_HLEN 14

#endif
