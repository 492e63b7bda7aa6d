// The test image's Ethernet device "teth<n>": what it transmits waits on its queue for a test
// to read, and a test's frames enter its receive path as if they came off the wire.
#pragma once

#include <tavro/net/netdevice.h>
#include <tavro/net/skbuff.h>

// Registers and opens a new device with hardware address 02:00:00:00:00:<last>.
net_device *teth_create(u8 last);
// Drops its ARP entries, closes and unregisters it; frames still queued are freed.
void teth_destroy(net_device *dev);
// The oldest transmitted frame (link-layer header included), or null; the caller frees it.
skbuff *teth_sent(net_device *dev);
int teth_sent_count(net_device *dev);
// A whole Ethernet frame handed to the receive path; the softirq has run when it returns.
void teth_receive(net_device *dev, const u8 *frame, unsigned len);
