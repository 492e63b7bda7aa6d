// lo brought up with 127.0.0.1 for one in-kernel test and left as it was after it, and the
// settling of the softirqs that carry what the test sent over it.
#pragma once

#include "ktest.h"

#include <abi/if.h>
#include <abi/in.h>
#include <asm/uaccess.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/rtnetlink.h>
#include <tavro/softirq.h>
#include <tavro/string.h>

// Kernel memory passes the user-pointer checks while this is alive.
struct kernel_space {
	mm_segment_t old = get_fs();
	kernel_space() { set_fs(KERNEL_DS); }
	~kernel_space() { set_fs(old); }
};

// Runs the receive softirq until the loopback backlog is empty.
inline void settle()
{
	for (int i = 0; i < 8; i++) {
		local_bh_disable();
		local_bh_enable();
	}
}

// lo up with 127.0.0.1 for one test; afterwards its flags as they were, and no IPv4 state
// when it had none.
struct lo_up {
	unsigned old = loopback_dev.flags;
	bool had_state = loopback_dev.ip_ptr != nullptr;
	lo_up()
	{
		rtnl_lock();
		if (!(loopback_dev.flags & IFF_UP))
			dev_change_flags(&loopback_dev, loopback_dev.flags | IFF_UP);
		rtnl_unlock();
		// The address as the interface request sets it (which gives lo its IPv4 state).
		auto *idev = static_cast<in_device *>(loopback_dev.ip_ptr);
		if (!idev || !idev->ifa_list) {
			ifreq req;
			memset(&req, 0, sizeof req);
			strcpy(req.ifr_name, "lo");
			sockaddr_in a;
			memset(&a, 0, sizeof a);
			a.sin_family = AF_INET;
			a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			memcpy(&req.u.addr, &a, sizeof a);
			kernel_space ks;
			KT_EXPECT_EQ(devinet_ioctl(SIOCSIFADDR, user_ptr<void>(&req)), 0);
		}
	}
	~lo_up()
	{
		settle();
		rtnl_lock();
		if (!had_state && loopback_dev.ip_ptr)
			inetdev_destroy(static_cast<in_device *>(loopback_dev.ip_ptr));
		dev_change_flags(&loopback_dev, old);
		rtnl_unlock();
	}
};
