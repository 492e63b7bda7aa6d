// The cost of one output route lookup that hits the warm cache: the hash, the chain walk and
// the reference taken, then released.
#include "kbench.h"
#include "ipv4_fixture.h"

#include <tavro/net/byteorder.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/ip_fib.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/route.h>
#include <tavro/string.h>

KBENCH(route_output_lookup_warm)
{
	ipv4_test_start();
	// 127.0.0.1 on the loopback device, as the address code makes it.
	static in_device in;
	static inet_ifa ifa;
	memset(&in, 0, sizeof in);
	memset(&ifa, 0, sizeof ifa);
	in.dev = &loopback_dev;
	in.refcnt = 1;
	in.ifa_list = &ifa;
	ifa.ifa_dev = &in;
	ifa.ifa_local = ifa.ifa_address = htonl(0x7f000001);
	ifa.ifa_mask = htonl(0xff000000);
	ifa.ifa_prefixlen = 8;
	void *saved = loopback_dev.ip_ptr;
	loopback_dev.ip_ptr = &in;
	fib_add_ifaddr(&ifa);

	rt_cache_entry *rt = nullptr;
	u32 cost = 0;
	if (ip_route_output(&rt, htonl(0x7f000001), 0, 0, 0) == 0) {
		ip_rt_put(rt);
		cost = kbench_calls(256, [] {
			rt_cache_entry *r = nullptr;
			if (ip_route_output(&r, htonl(0x7f000001), 0, 0, 0) == 0)
				ip_rt_put(r);
		});
	}
	in.ifa_list = nullptr;
	fib_del_ifaddr(&ifa);
	fib_flush();
	rt_cache_flush(0);
	loopback_dev.ip_ptr = saved;
	return cost;
}
