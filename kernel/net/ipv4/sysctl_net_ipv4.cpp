// The net/ipv4 sysctl directory: IP, ICMP, fragment, inet peer and TCP settings with their
// defaults, and the global forwarding switch, whose change reaches every device.
#include <asm/uaccess.h>
#include <tavro/errno.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/route.h>
#include <tavro/net/inetpeer.h>
#include <tavro/net/snmp.h>
#include <tavro/net/layers.h>
#include <tavro/sysctl.h>

// Binds each setting's number and /proc name to the variable holding it, so that one table serves
// both ways in: an access through /proc/sys runs a row's proc handler, one through the sysctl call
// its strategy routine, if the row has one. Most rows are plain integers stored as written. The
// port range, the first retry count and the inet peer threshold pass through limit checks, and
// time settings are converted on the way. Forwarding has its own pair of handlers, which compare
// the old value with the new one and call inet_forward_change only when they differ.
ipv4_config_t ipv4_config = {0, 0};

// Whether a connecting TCP socket that lost its route may take the new route's source address
// (above 1: and say so).
int sysctl_ip_dynaddr = 0;

// Numbers of the net/ipv4 entries.
enum {
	// Programs using the sysctl call name an entry by these numbers, so a number must keep its
	// meaning once given out. That is why each one is written out and gaps are left as they are.
	NET_IPV4_FORWARD = 8,
	NET_IPV4_DYNADDR = 9,
	NET_IPV4_CONF = 16,
	NET_IPV4_NEIGH = 17,
	NET_IPV4_ROUTE = 18,
	NET_IPV4_TCP_TIMESTAMPS = 33,
	NET_IPV4_TCP_WINDOW_SCALING = 34,
	NET_IPV4_TCP_SACK = 35,
	NET_IPV4_TCP_RETRANS_COLLAPSE = 36,
	NET_IPV4_DEFAULT_TTL = 37,
	NET_IPV4_AUTOCONFIG = 38,
	NET_IPV4_NO_PMTU_DISC = 39,
	NET_IPV4_TCP_SYN_RETRIES = 40,
	NET_IPV4_IPFRAG_HIGH_THRESH = 41,
	NET_IPV4_IPFRAG_LOW_THRESH = 42,
	NET_IPV4_IPFRAG_TIME = 43,
	NET_IPV4_TCP_KEEPALIVE_TIME = 45,
	NET_IPV4_TCP_KEEPALIVE_PROBES = 46,
	NET_IPV4_TCP_RETRIES1 = 47,
	NET_IPV4_TCP_RETRIES2 = 48,
	NET_IPV4_TCP_FIN_TIMEOUT = 49,
	NET_TCP_STDURG = 52,
	NET_TCP_RFC1337 = 53,
	NET_TCP_MAX_SYN_BACKLOG = 55,
	NET_IPV4_LOCAL_PORT_RANGE = 56,
	NET_IPV4_ICMP_ECHO_IGNORE_ALL = 57,
	NET_IPV4_ICMP_ECHO_IGNORE_BROADCASTS = 58,
	NET_IPV4_ICMP_IGNORE_BOGUS_ERROR_RESPONSES = 64,
	NET_TCP_TW_RECYCLE = 66,
	NET_IPV4_TCP_KEEPALIVE_INTVL = 68,
	NET_IPV4_INET_PEER_THRESHOLD = 69,
	NET_IPV4_INET_PEER_MINTTL = 70,
	NET_IPV4_INET_PEER_MAXTTL = 71,
	NET_IPV4_INET_PEER_GC_MINTIME = 72,
	NET_IPV4_INET_PEER_GC_MAXTIME = 73,
	NET_TCP_ORPHAN_RETRIES = 74,
	NET_TCP_ABORT_ON_OVERFLOW = 75,
	NET_TCP_SYNACK_RETRIES = 76,
	NET_TCP_MAX_ORPHANS = 77,
	NET_TCP_MAX_TW_BUCKETS = 78,
	NET_TCP_FACK = 79,
	NET_TCP_REORDERING = 80,
	NET_TCP_ECN = 81,
	NET_TCP_DSACK = 82,
	NET_TCP_MEM = 83,
	NET_TCP_WMEM = 84,
	NET_TCP_RMEM = 85,
	NET_TCP_APP_WIN = 86,
	NET_TCP_ADV_WIN_SCALE = 87,
	NET_IPV4_NONLOCAL_BIND = 88,
	NET_IPV4_ICMP_RATELIMIT = 89,
	NET_IPV4_ICMP_RATEMASK = 90,
};

// The forwarding switch through /proc/sys: a write that changes "all"'s value reaches every
// device.
int ipv4_sysctl_forward(sysctl_table *table, int write, s64 *ppos, user_ptr<void> buffer,
			size_t *lenp)
{
	// For the ip_forward row this is ipv4_devconf.forwarding, the global value itself and not a
	// copy.
	int *valp = static_cast<int *>(table->data);
	// Saved first, because proc_dointvec overwrites the variable and the change could not be seen
	// afterwards.
	int val = *valp;
	int ret = proc_dointvec(table, write, ppos, buffer, lenp);
	// The test looks at the stored value and not at ret, so a write that stored a new number is
	// propagated whatever it returned. Writing 1 over 1 does nothing further.
	if (write && *valp != val)
		inet_forward_change();
	// The handler's own result goes back untouched, whether or not a change was propagated.
	return ret;
}

// The forwarding switch through the sysctl call: exactly one integer, propagated when it
// changes. An unchanged value is left to the call's own copy; a change reports the old value
// as that copy would, then completes the call.
int ipv4_sysctl_forward_strategy(sysctl_table *table, user_ptr<const int> name, int nlen,
				 user_ptr<void> oldval, user_ptr<size_t> oldlenp,
				 user_ptr<const void> newval, size_t newlen, void **context)
{
	int *valp = static_cast<int *>(table->data);
	// A pure read ends here: 0 lets the sysctl call go on and copy the value out itself.
	if (!newval || newlen == 0)
		return 0;
	// Checked before anything is copied, so a short or long value never reaches the setting.
	if (newlen != sizeof(int))
		return -EINVAL;
	int v;
	// The new value goes into a local first: it must be compared with the old one, and a failed
	// copy must leave the setting alone.
	if (copy_from_user(&v, newval, sizeof v))
		return -EFAULT;
	if (v == *valp)
		return 0;
	// The old value has to be reported before the store below replaces it. Both pointers are
	// needed; with either one null the report is skipped and the change still goes ahead.
	if (oldval && oldlenp) {
		size_t len;
		if (get_user(len, oldlenp))
			return -EFAULT;
		if (len) {
			// The caller's buffer size is cut to the integer's size and written back as the count
			// copied: 16 becomes 4, while 2 stays 2 and yields two bytes.
			if (len > sizeof(int))
				len = sizeof(int);
			// A fault here returns before the store, so a failed call changes nothing and no
			// device is told.
			if (copy_to_user(oldval, valp, len) || put_user(len, oldlenp))
				return -EFAULT;
		}
	}
	*valp = v;
	// Must follow the store: the function takes no argument, so the new value can reach it only
	// through the global.
	inet_forward_change();
	// A positive result stops the sysctl call from making its own copies, which would now report
	// the new value as the old one.
	return 1;
}

namespace {

// The inet peer threshold divides the cleanup's arithmetic: at least 1.
int peer_threshold_min = 1;
// The largest int, so in practice only the lower limit can refuse a value.
int peer_threshold_max = 0x7fffffff;
// Used as an upper limit alone; the tcp_retries1 row leaves its lower limit null.
int retries1_max = 255;
// One limit for each element of the port range, low end first. Starting at 1 keeps out port 0,
// which udp_v4_get_port takes as a request to choose a port.
int port_min[2] = {1, 1};
int port_max[2] = {65535, 65535};

} // namespace

// For a single int: the size is fixed at sizeof(int), so a variable of another type must not be
// passed. No strategy and no limits are given, so values are stored unchecked. Mode 0644 lets
// everyone read and only the owner write.
#define IPV4_INT(num, name, var)                                                           \
	{num, name, &(var), sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr, \
	 nullptr}
// For arrays: sizeof(var) gives the whole length only where the array's size is visible; a pointer
// would give the wrong length.
#define IPV4_VEC(num, name, var)                                                           \
	{num, name, (var), sizeof(var), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr,  \
	 nullptr}
// For times kept in jiffies but shown in seconds: with 100 ticks a second, writing 30 stores 3000.
// The proc handler and the strategy must be a matching pair, or the two ways in would disagree on
// the unit.
#define IPV4_TICKS(num, name, var)                                                         \
	{num, name, &(var), sizeof(int), 0644, nullptr, proc_dointvec_jiffies, sysctl_jiffies,    \
	 nullptr, nullptr, nullptr}

// Rows need not follow the order of the numbers. A row holds either data with handlers or, like
// route, a child table with no data and directory mode 0555. In rows with limits the last two
// fields are the minimum and the maximum, and null means no limit on that side. The empty row ends
// the table, so new rows go above it.
sysctl_table ipv4_table[] = {
	IPV4_INT(NET_IPV4_TCP_TIMESTAMPS, "tcp_timestamps", sysctl_tcp_timestamps),
	IPV4_INT(NET_IPV4_TCP_WINDOW_SCALING, "tcp_window_scaling", sysctl_tcp_window_scaling),
	IPV4_INT(NET_IPV4_TCP_SACK, "tcp_sack", sysctl_tcp_sack),
	IPV4_INT(NET_IPV4_TCP_RETRANS_COLLAPSE, "tcp_retrans_collapse", sysctl_tcp_retrans_collapse),
	{NET_IPV4_FORWARD, "ip_forward", &ipv4_devconf.forwarding, sizeof(int), 0644, nullptr,
	 ipv4_sysctl_forward, ipv4_sysctl_forward_strategy, nullptr, nullptr, nullptr},
	IPV4_INT(NET_IPV4_DEFAULT_TTL, "ip_default_ttl", sysctl_ip_default_ttl),
	IPV4_INT(NET_IPV4_AUTOCONFIG, "ip_autoconfig", ipv4_config.autoconfig),
	IPV4_INT(NET_IPV4_NO_PMTU_DISC, "ip_no_pmtu_disc", ipv4_config.no_pmtu_disc),
	IPV4_INT(NET_IPV4_NONLOCAL_BIND, "ip_nonlocal_bind", sysctl_ip_nonlocal_bind),
	IPV4_INT(NET_IPV4_TCP_SYN_RETRIES, "tcp_syn_retries", sysctl_tcp_syn_retries),
	IPV4_INT(NET_TCP_SYNACK_RETRIES, "tcp_synack_retries", sysctl_tcp_synack_retries),
	IPV4_INT(NET_TCP_MAX_ORPHANS, "tcp_max_orphans", sysctl_tcp_max_orphans),
	IPV4_INT(NET_TCP_MAX_TW_BUCKETS, "tcp_max_tw_buckets", sysctl_tcp_max_tw_buckets),
	IPV4_INT(NET_IPV4_IPFRAG_HIGH_THRESH, "ipfrag_high_thresh", sysctl_ipfrag_high_thresh),
	IPV4_INT(NET_IPV4_IPFRAG_LOW_THRESH, "ipfrag_low_thresh", sysctl_ipfrag_low_thresh),
	IPV4_INT(NET_IPV4_DYNADDR, "ip_dynaddr", sysctl_ip_dynaddr),
	IPV4_TICKS(NET_IPV4_IPFRAG_TIME, "ipfrag_time", sysctl_ipfrag_time),
	IPV4_TICKS(NET_IPV4_TCP_KEEPALIVE_TIME, "tcp_keepalive_time", sysctl_tcp_keepalive_time),
	IPV4_INT(NET_IPV4_TCP_KEEPALIVE_PROBES, "tcp_keepalive_probes", sysctl_tcp_keepalive_probes),
	IPV4_TICKS(NET_IPV4_TCP_KEEPALIVE_INTVL, "tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl),
	{NET_IPV4_TCP_RETRIES1, "tcp_retries1", &sysctl_tcp_retries1, sizeof(int), 0644, nullptr,
	 proc_dointvec_minmax, sysctl_intvec, nullptr, nullptr, &retries1_max},
	IPV4_INT(NET_IPV4_TCP_RETRIES2, "tcp_retries2", sysctl_tcp_retries2),
	IPV4_TICKS(NET_IPV4_TCP_FIN_TIMEOUT, "tcp_fin_timeout", sysctl_tcp_fin_timeout),
	IPV4_INT(NET_TCP_TW_RECYCLE, "tcp_tw_recycle", sysctl_tcp_tw_recycle),
	IPV4_INT(NET_TCP_ABORT_ON_OVERFLOW, "tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow),
	IPV4_INT(NET_TCP_STDURG, "tcp_stdurg", sysctl_tcp_stdurg),
	IPV4_INT(NET_TCP_RFC1337, "tcp_rfc1337", sysctl_tcp_rfc1337),
	IPV4_INT(NET_TCP_MAX_SYN_BACKLOG, "tcp_max_syn_backlog", sysctl_max_syn_backlog),
	{NET_IPV4_LOCAL_PORT_RANGE, "ip_local_port_range", sysctl_local_port_range,
	 sizeof(sysctl_local_port_range), 0644, nullptr, proc_dointvec_minmax, sysctl_intvec,
	 nullptr, port_min, port_max},
	IPV4_INT(NET_IPV4_ICMP_ECHO_IGNORE_ALL, "icmp_echo_ignore_all", sysctl_icmp_echo_ignore_all),
	IPV4_INT(NET_IPV4_ICMP_ECHO_IGNORE_BROADCASTS, "icmp_echo_ignore_broadcasts",
		 sysctl_icmp_echo_ignore_broadcasts),
	IPV4_INT(NET_IPV4_ICMP_IGNORE_BOGUS_ERROR_RESPONSES, "icmp_ignore_bogus_error_responses",
		 sysctl_icmp_ignore_bogus_error_responses),
	{NET_IPV4_ROUTE, "route", nullptr, 0, 0555, ipv4_route_table, nullptr, nullptr, nullptr,
	 nullptr, nullptr},
	// A threshold of 0 would leave the peer cleanup dividing by zero: refused.
	{NET_IPV4_INET_PEER_THRESHOLD, "inet_peer_threshold", &inet_peer_threshold, sizeof(int),
	 0644, nullptr, proc_dointvec_minmax, sysctl_intvec, nullptr, &peer_threshold_min,
	 &peer_threshold_max},
	IPV4_TICKS(NET_IPV4_INET_PEER_MINTTL, "inet_peer_minttl", inet_peer_minttl),
	IPV4_TICKS(NET_IPV4_INET_PEER_MAXTTL, "inet_peer_maxttl", inet_peer_maxttl),
	IPV4_TICKS(NET_IPV4_INET_PEER_GC_MINTIME, "inet_peer_gc_mintime", inet_peer_gc_mintime),
	IPV4_TICKS(NET_IPV4_INET_PEER_GC_MAXTIME, "inet_peer_gc_maxtime", inet_peer_gc_maxtime),
	IPV4_INT(NET_TCP_ORPHAN_RETRIES, "tcp_orphan_retries", sysctl_tcp_orphan_retries),
	IPV4_INT(NET_TCP_FACK, "tcp_fack", sysctl_tcp_fack),
	IPV4_INT(NET_TCP_REORDERING, "tcp_reordering", sysctl_tcp_reordering),
	IPV4_INT(NET_TCP_ECN, "tcp_ecn", sysctl_tcp_ecn),
	IPV4_INT(NET_TCP_DSACK, "tcp_dsack", sysctl_tcp_dsack),
	IPV4_VEC(NET_TCP_MEM, "tcp_mem", sysctl_tcp_mem),
	IPV4_VEC(NET_TCP_WMEM, "tcp_wmem", sysctl_tcp_wmem),
	IPV4_VEC(NET_TCP_RMEM, "tcp_rmem", sysctl_tcp_rmem),
	IPV4_INT(NET_TCP_APP_WIN, "tcp_app_win", sysctl_tcp_app_win),
	IPV4_INT(NET_TCP_ADV_WIN_SCALE, "tcp_adv_win_scale", sysctl_tcp_adv_win_scale),
	IPV4_INT(NET_IPV4_ICMP_RATELIMIT, "icmp_ratelimit", sysctl_icmp_ratelimit),
	IPV4_INT(NET_IPV4_ICMP_RATEMASK, "icmp_ratemask", sysctl_icmp_ratemask),
	{},
};
