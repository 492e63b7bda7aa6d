/* ioctl command numbers and their encoding, as the kernel defines them. */
#ifndef _SYS_IOCTL_H
#define _SYS_IOCTL_H

#include <abi/ioctl.h>
#include <sys/types.h>

#include <tavro/syscalls.h>

#endif
