// Error numbers: the shared numbering of <abi/errno.h>, which kernel functions return negated
// (-ENOMEM), and the codes that never reach user space.
#pragma once

#include <abi/errno.h>

// Kernel-internal codes, never seen by user space: a call interrupted by a signal (turned into
// EINTR or a restart on the way out), and an ioctl a layer does not know (the next one tries).
#define ERESTARTSYS     512
#define ERESTARTNOINTR  513
#define ERESTARTNOHAND  514
#define ENOIOCTLCMD     515
