/* TCP-level socket options, the TCP_INFO record and TCP's socket ioctls, as the kernel defines
   them. */
#ifndef _NETINET_TCP_H
#define _NETINET_TCP_H

#include <abi/tcp.h>

#endif
