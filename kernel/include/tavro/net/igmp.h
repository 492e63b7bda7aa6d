// IPv4 multicast membership: groups joined per socket and counted per device, with the device's
// link-layer filter kept to match. Nothing is sent on the network for a join or a leave.
#pragma once

#include <tavro/types.h>

struct in_device;
struct sock;

// One group on one device (on in_device::mc_list, newest first).
struct mc_group {
	in_device *interface; // one reference held
	u32 group_addr;       // network order
	mc_group *next;
	s32 users;  // joins holding the group on this device
	s32 refcnt; // the list holds one
	u8 loaded;  // 1 while the link-layer address is in the device's filter
};

// The membership request of the socket options, as user space passes it.
struct mc_request {
	u32 group;      // network order
	u32 local_addr; // network order: a local address naming the interface, 0 = none
	s32 ifindex;    // 0 = none
};
static_assert(sizeof(mc_request) == 12);

// One membership of a socket (on its mcast_groups list, newest first; from its option memory).
struct mc_socket_entry {
	mc_socket_entry *next;
	s32 count; // joins of this exact request
	mc_request request;
};

constexpr u32 IGMP_ALL_HOSTS = 0x010000e0; // 224.0.0.1 in network order (little-endian load)

extern int sysctl_igmp_max_memberships;

int ip_mc_inc_group(in_device *idev, u32 group);
int ip_mc_dec_group(in_device *idev, u32 group);
void ip_mc_up(in_device *idev);
void ip_mc_down(in_device *idev);
void ip_mc_destroy_dev(in_device *idev);
int ip_check_mc(in_device *idev, u32 group);
int ip_mc_join_group(sock *sk, mc_request *req);
int ip_mc_leave_group(sock *sk, mc_request *req);
void ip_mc_drop_socket(sock *sk);
