// Raw devices (character major 162): minor 0 is the control device that binds minors 1-255 to
// block devices; reads and writes on a bound minor move whole sectors between the user's pages
// and the device, past the buffer and page caches.
#pragma once

#include <tavro/init.h>
#include <tavro/types.h>

#define RAW_MAJOR 162

// The binding request of the control ioctls, as user space lays it out.
struct raw_config_request {
	s32 raw_minor;
	u32 reserved;
	u64 block_major;
	u64 block_minor;
};
static_assert(sizeof(raw_config_request) == 24);
static_assert(offsetof(raw_config_request, block_major) == 8);
static_assert(offsetof(raw_config_request, block_minor) == 16);

// Control ioctls: bind a raw minor (capability 21 needed), and read a binding back.
#define RAW_SETBIND 0x2000AC00u
#define RAW_GETBIND 0x2000AC01u

// Registers major 162 and readies the 256 entries (initcall); 0.
int raw_init();
