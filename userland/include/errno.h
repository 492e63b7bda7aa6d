/* Error numbers of the device's ABI (the MIPS numbering, shared with the kernel). A failed system
   call stores one in errno. */
#ifndef _ERRNO_H
#define _ERRNO_H

#include <abi/errno.h>

#ifdef __cplusplus
extern "C" {
#endif
extern int errno;
#ifdef __cplusplus
}
#endif

#endif
