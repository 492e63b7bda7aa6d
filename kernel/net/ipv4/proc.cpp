// The IPv4 counter blocks and their /proc files: /proc/net/snmp (the MIB groups ip, icmp, tcp
// and udp), /proc/net/netstat (the extended TCP counters) and /proc/net/sockstat, and the two
// address-text helpers.
#include "ipv4_rules.h"

#include <tavro/kernel.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/net.h>
#include <tavro/net/snmp.h>
#include <tavro/net/layers.h>

ip_mib ip_statistics[2];
icmp_mib icmp_statistics[2];
tcp_mib tcp_statistics[2];
udp_mib udp_statistics[2];
tcpext_mib net_statistics[2];

unsigned long fold_field(const void *block, int copy_size, int index)
{
	const u8 *b = static_cast<const u8 *>(block);
	const u32 *c0 = reinterpret_cast<const u32 *>(b);
	const u32 *c1 = reinterpret_cast<const u32 *>(b + copy_size);
	return (unsigned long)c0[index] + c1[index];
}

namespace {

// A whole text shown through the get-info window: nothing at or past its end, else from
// offset on, at most length bytes.
int window(char *buffer, char **start, long offset, int length, int len)
{
	if (offset >= len) {
		*start = buffer;
		return 0;
	}
	*start = buffer + offset;
	len -= (int)offset;
	return len > length ? length : len;
}

// The producers write into the page; the texts here stay well below its 4096 bytes, and a text
// that would not fit is cut, never written past the page.
constexpr int page_text = 4096;

template <typename Block> const u32 *words(const Block *copies)
{
	return reinterpret_cast<const u32 *>(copies);
}

} // namespace

int snmp_get_info(char *buffer, char **start, long offset, int length)
{
	ipv4_text t{buffer, page_text - 1, 0};
	long ip_head[2] = {ipv4_devconf.forwarding ? 1 : 2, sysctl_ip_default_ttl};
	ipv4_put_group(t, "Ip", ip_mib_names, 17, words(ip_statistics), "Forwarding DefaultTTL",
		       ip_head, 2);
	t.put('\n');
	ipv4_put_group(t, "Icmp", icmp_mib_names, 26, words(icmp_statistics), nullptr, nullptr, 0);
	t.put('\n');
	ipv4_put_group(t, "Tcp", tcp_mib_names, 14, words(tcp_statistics), nullptr, nullptr, 0);
	t.put('\n');
	ipv4_put_group(t, "Udp", udp_mib_names, 4, words(udp_statistics), nullptr, nullptr, 0);
	t.put('\n');
	int len = t.len < t.size ? t.len : t.size;
	return window(buffer, start, offset, length, len);
}

int netstat_get_info(char *buffer, char **start, long offset, int length)
{
	ipv4_text t{buffer, page_text - 1, 0};
	ipv4_put_group(t, "TcpExt", net_mib_names, 65, words(net_statistics), nullptr, nullptr, 0);
	t.put('\n');
	int len = t.len < t.size ? t.len : t.size;
	return window(buffer, start, offset, length, len);
}

int afinet_get_info(char *buffer, char **start, long offset, int length)
{
	char *s;
	int len = socket_get_info(buffer, &s, 0, page_text);
	len += snprintf(buffer + len, page_text - len,
			"TCP: inuse %d orphan %d tw %d alloc %d mem %d\n", tcp_sockets_in_use(),
			tcp_orphan_count, tcp_tw_count, tcp_sockets_allocated, tcp_memory_allocated);
	len += snprintf(buffer + len, page_text - len, "UDP: inuse %d\n", udp_sockets_in_use());
	len += snprintf(buffer + len, page_text - len, "RAW: inuse %d\n", raw_sockets_in_use());
	len += snprintf(buffer + len, page_text - len, "FRAG: inuse %d memory %d\n",
			ip_frag_nqueues, ip_frag_mem);
	return window(buffer, start, offset, length, len);
}

char *in_ntoa(u32 addr)
{
	static char text[18];
	ipv4_format(text, addr);
	return text;
}

u32 in_aton(const char *str)
{
	return ipv4_parse(str);
}
