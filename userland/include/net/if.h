/* Network interfaces as programs see them: the interface flags, the interface request and list
   records and the device ioctl numbers, as the kernel defines them. */
#ifndef _NET_IF_H
#define _NET_IF_H

#include <abi/if.h>

#endif
