// The "net" directory of the sysctl tree and its "core" entries: the buffer limits, the receive
// path's tunables, the log rate limit and the packet-buffer head pool.
#include <tavro/net/net.h>
#include <tavro/net/skbuff.h>
#include <tavro/net/sock.h>
#include <tavro/net/layers.h>
#include <tavro/sysctl.h>

// Numbers of the net directories and of the core entries.
enum { NET_CORE = 1, NET_ETHER = 2, NET_802 = 3, NET_IPV4 = 5 };
enum {
	NET_CORE_WMEM_MAX = 1,
	NET_CORE_RMEM_MAX = 2,
	NET_CORE_WMEM_DEFAULT = 3,
	NET_CORE_RMEM_DEFAULT = 4,
	NET_CORE_MAX_BACKLOG = 6,
	NET_CORE_MSG_COST = 8,
	NET_CORE_MSG_BURST = 9,
	NET_CORE_OPTMEM_MAX = 10,
	NET_CORE_HOT_LIST_LENGTH = 11,
	NET_CORE_NO_CONG_THRESH = 13,
	NET_CORE_NO_CONG = 14,
	NET_CORE_LO_CONG = 15,
	NET_CORE_MOD_CONG = 16,
};

#define CORE_INT(num, name, var)                                                           \
	{num, name, &(var), sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr, \
	 nullptr}
// Ticks in the variable, seconds in the file.
#define CORE_TICKS(num, name, var)                                                         \
	{num, name, &(var), sizeof(int), 0644, nullptr, proc_dointvec_jiffies, sysctl_jiffies,    \
	 nullptr, nullptr, nullptr}
#define NET_DIR(num, name, child)                                                          \
	{num, name, nullptr, 0, 0555, child, nullptr, nullptr, nullptr, nullptr, nullptr}

sysctl_table core_table[] = {
	CORE_INT(NET_CORE_WMEM_MAX, "wmem_max", sysctl_wmem_max),
	CORE_INT(NET_CORE_RMEM_MAX, "rmem_max", sysctl_rmem_max),
	CORE_INT(NET_CORE_WMEM_DEFAULT, "wmem_default", sysctl_wmem_default),
	CORE_INT(NET_CORE_RMEM_DEFAULT, "rmem_default", sysctl_rmem_default),
	CORE_INT(NET_CORE_MAX_BACKLOG, "netdev_max_backlog", netdev_max_backlog),
	CORE_INT(NET_CORE_NO_CONG_THRESH, "no_cong_thresh", no_cong_thresh),
	CORE_INT(NET_CORE_NO_CONG, "no_cong", no_cong),
	CORE_INT(NET_CORE_LO_CONG, "lo_cong", lo_cong),
	CORE_INT(NET_CORE_MOD_CONG, "mod_cong", mod_cong),
	CORE_TICKS(NET_CORE_MSG_COST, "message_cost", net_msg_cost),
	CORE_TICKS(NET_CORE_MSG_BURST, "message_burst", net_msg_burst),
	CORE_INT(NET_CORE_OPTMEM_MAX, "optmem_max", sysctl_optmem_max),
	CORE_INT(NET_CORE_HOT_LIST_LENGTH, "hot_list_length", sysctl_hot_list_len),
	{},
};

extern sysctl_table ipv4_table[]; // net/ipv4/sysctl_net_ipv4.cpp

namespace {
sysctl_table e802_table[] = {{}};
sysctl_table ether_table[] = {{}};
} // namespace

sysctl_table net_table[] = {
	NET_DIR(NET_CORE, "core", core_table),
	NET_DIR(NET_802, "802", e802_table),
	NET_DIR(NET_ETHER, "ethernet", ether_table),
	NET_DIR(NET_IPV4, "ipv4", ipv4_table),
	{},
};
