/* Resource limits, resource usage, process times and scheduling priorities as the calls of
   programs exchange them. */
#ifndef _ABI_RESOURCE_H
#define _ABI_RESOURCE_H

#include <abi/types.h>

#define RLIMIT_CPU     0  /* seconds of processor time */
#define RLIMIT_FSIZE   1  /* largest file */
#define RLIMIT_DATA    2
#define RLIMIT_STACK   3
#define RLIMIT_CORE    4
#define RLIMIT_NOFILE  5  /* open files */
#define RLIMIT_AS      6  /* address space */
#define RLIMIT_RSS     7
#define RLIMIT_NPROC   8  /* processes of the user */
#define RLIMIT_MEMLOCK 9
#define RLIMIT_LOCKS   10
#define RLIM_NLIMITS   11
#define RLIM_INFINITY  0x7fffffff

#define RUSAGE_SELF     0
#define RUSAGE_CHILDREN (-1)

#define PRIO_PROCESS 0
#define PRIO_PGRP    1
#define PRIO_USER    2

#ifndef __ASSEMBLER__

/* {current, maximum} */
struct rlimit {
	__abi_u32 rlim_cur;
	__abi_u32 rlim_max;
};
ABI_SIZE(struct rlimit, 8);

struct rusage_time {
	__abi_s32 tv_sec;
	__abi_s32 tv_usec;
};

/* The usage of getrusage and wait4: times, then 14 counters of which minor faults, major faults
   and swaps are filled. */
struct rusage {
	struct rusage_time ru_utime;
	struct rusage_time ru_stime;
	__abi_s32 ru_maxrss;
	__abi_s32 ru_ixrss;
	__abi_s32 ru_idrss;
	__abi_s32 ru_isrss;
	__abi_s32 ru_minflt;
	__abi_s32 ru_majflt;
	__abi_s32 ru_nswap;
	__abi_s32 ru_inblock;
	__abi_s32 ru_oublock;
	__abi_s32 ru_msgsnd;
	__abi_s32 ru_msgrcv;
	__abi_s32 ru_nsignals;
	__abi_s32 ru_nvcsw;
	__abi_s32 ru_nivcsw;
};
ABI_SIZE(struct rusage, 72);
ABI_AT(struct rusage, ru_stime, 8);
ABI_AT(struct rusage, ru_minflt, 32);
ABI_AT(struct rusage, ru_majflt, 36);
ABI_AT(struct rusage, ru_nswap, 40);

/* The times call's record, in ticks. */
struct tms {
	__abi_s32 tms_utime;
	__abi_s32 tms_stime;
	__abi_s32 tms_cutime;
	__abi_s32 tms_cstime;
};
ABI_SIZE(struct tms, 16);

#endif /* __ASSEMBLER__ */
#endif
