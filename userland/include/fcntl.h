/* Open flags, fcntl commands and lock records, as the kernel defines them. open() and creat() are
   declared with the other system calls. */
#ifndef _FCNTL_H
#define _FCNTL_H

#include <abi/fcntl.h>
#include <sys/types.h>

#include <tavro/syscalls.h>

#endif
