/* The poll record and its event bits, as the kernel defines them; poll() comes with the other
   system calls. */
#ifndef _POLL_H
#define _POLL_H

#include <abi/poll.h>
#include <tavro/syscalls.h>

#endif
