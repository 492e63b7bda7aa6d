// A host program over the FIB's tables for the outside oracle (fib_oracle.py): it reads route
// requests and lookups from standard input, one per line, and prints the answers and
// /proc/net/route as the kernel produces them.
//   add ADDR LEN PRIORITY OIF   -> "0" or the negative errno
//   del ADDR LEN                -> "0" or the negative errno
//   get ADDR                    -> "LEN PRIORITY" of the route found, or "none"
//   proc                        -> the file's text, then a line "end"
#include <cstdio>
#include <cstring>

#include "host_fib.h"

#include <abi/route.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/route.h>

static u32 parse_addr(const char *s)
{
	unsigned a, b, c, d;
	if (std::sscanf(s, "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
		return 0;
	return htonl(a << 24 | b << 16 | c << 8 | d);
}

static int request(bool insert, u32 dst, int len, u32 prio, s32 oif)
{
	struct {
		netlink_header h;
		rtmsg m;
	} req = {};
	req.h.flags = NETLINK_F_REQUEST | NETLINK_F_CREATE;
	req.m.rtm_dst_len = (u8)len;
	req.m.rtm_type = insert ? RTN_UNICAST : 0;
	req.m.rtm_scope = insert ? RT_SCOPE_LINK : RT_SCOPE_NOWHERE;
	req.m.rtm_protocol = insert ? RTPROT_BOOT : 0;
	rtattr *rta[RTA_MAX] = {};
	rta[RTA_DST - 1] = reinterpret_cast<rtattr *>(&dst);
	if (insert) {
		rta[RTA_OIF - 1] = reinterpret_cast<rtattr *>(&oif);
		if (prio)
			rta[RTA_PRIORITY - 1] = reinterpret_cast<rtattr *>(&prio);
	}
	return insert ? main_table->insert(main_table, &req.m, rta, &req.h, nullptr)
		      : main_table->remove(main_table, &req.m, rta, &req.h, nullptr);
}

int main()
{
	hostfib::reset();
	char line[256], addr[64];
	static char page[1 << 16];
	while (std::fgets(line, sizeof line, stdin)) {
		int len = 0, oif = 0;
		unsigned prio = 0;
		if (std::sscanf(line, "add %63s %d %u %d", addr, &len, &prio, &oif) == 4) {
			std::printf("%d\n", request(true, parse_addr(addr), len, prio, oif));
		} else if (std::sscanf(line, "del %63s %d", addr, &len) == 2) {
			std::printf("%d\n", request(false, parse_addr(addr), len, 0, 0));
		} else if (std::sscanf(line, "get %63s", addr) == 1) {
			route_key key = {parse_addr(addr), 0, 0, 0, 0, 0};
			fib_result res = {};
			if (main_table->lookup(main_table, &key, &res) == 0) {
				std::printf("%d %u\n", res.prefixlen, res.fi->priority);
				fib_res_put(&res);
			} else {
				std::printf("none\n");
			}
		} else if (!std::strncmp(line, "proc", 4)) {
			// Read as a program would: small reads, each continuing where the last ended.
			long off = 0;
			for (;;) {
				char *start = nullptr;
				int n = fib_get_procinfo(page, &start, off, 300);
				if (n <= 0)
					break;
				std::fwrite(start, 1, (size_t)n, stdout);
				off += n;
			}
			std::printf("end\n");
		}
		std::fflush(stdout);
	}
	return 0;
}
