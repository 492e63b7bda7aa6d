// What the FIB tests see of the rest of the kernel (host_fib.cpp): a few devices that can be up
// and carry IPv4 state, and counts of the route cache flushes and the notifications asked for.
#pragma once

struct net_device;

namespace hostfib {
constexpr int DEVICES = 4; // interface indexes 1..4; 1 is the loopback device
net_device *device(int ifindex);
// Clears the counts, brings every device up with IPv4 state and empties the FIB's tables.
void reset();
extern int cache_flushes;
extern int nodes_freed;
} // namespace hostfib
