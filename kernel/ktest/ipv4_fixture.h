// The IPv4 start-up the in-kernel IPv4 tests and benches need, once per boot and in the family's
// order: ARP's table first (the route cache's neighbours live in it), then the route cache with
// the addresses and the FIB, then the inet peers. A kernel whose family started at boot has done
// all of it already.
#pragma once

#include <tavro/net/arp.h>
#include <tavro/net/inetpeer.h>
#include <tavro/net/route.h>

inline void ipv4_test_start()
{
	if (rt_hash_table)
		return;
	arp_init();
	ip_rt_init();
	inet_initpeers();
}
