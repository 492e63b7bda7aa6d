/* The scalar types of the system-call interface (o32: all 32 bits wide except off64_t). */
#ifndef _SYS_TYPES_H
#define _SYS_TYPES_H

#include <stddef.h>

typedef int ssize_t;
typedef long off_t;
typedef long long off64_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned int mode_t;
typedef unsigned int dev_t;
typedef unsigned long ino_t;
typedef unsigned int nlink_t;
typedef long time_t;
typedef long clock_t;
typedef unsigned int socklen_t;
typedef int key_t;

/* Records the calls take by address; the runtime does not define their layout yet. */
typedef struct fd_set fd_set;

#endif
