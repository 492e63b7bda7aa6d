/* The Unix-domain socket address, as the kernel defines it. */
#ifndef _SYS_UN_H
#define _SYS_UN_H

#include <abi/un.h>
#include <sys/socket.h>

#endif
