/* The argument block of the sysctl call (_sysctl): a name of numbers, where the old value goes
   and its length, the new value, and four unused words. */
#ifndef _SYS_SYSCTL_H
#define _SYS_SYSCTL_H

#include <sys/types.h>

struct sysctl_args {
	int *name;
	int nlen;
	void *oldval;
	size_t *oldlenp;
	void *newval;
	size_t newlen;
	unsigned long unused[4];
};
_Static_assert(sizeof(struct sysctl_args) == 40, "struct sysctl_args size");

#include <tavro/syscalls.h>

#endif
