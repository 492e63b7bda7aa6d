/* The 128-byte signal information a queued signal carries, and its codes. */
#ifndef _ABI_SIGINFO_H
#define _ABI_SIGINFO_H

#include <abi/types.h>

/* Signal-information codes (si_code). The class is the upper half of a positive code; only the
   low 16 bits reach user space. A negative code was queued by user space. */
#define SI_USER   0       /* kill by a user */
#define SI_KERNEL 0x80    /* sent by the kernel */
#define SEGV_MAPERR 0x30001 /* address not mapped */
#define SEGV_ACCERR 0x30002 /* access not permitted */
#define BUS_ADRERR  0x30002 /* address error */
#define FPE_INTDIV  0x30001 /* integer divide by zero */
#define FPE_INTOVF  0x30002 /* integer overflow */
#define CLD_EXITED  0x40001
#define CLD_KILLED  0x40002
#define CLD_DUMPED  0x40003
#define CLD_TRAPPED 0x40004
#define CLD_STOPPED 0x40005

#ifndef __ASSEMBLER__

/* The 128-byte signal information. The union's layout depends on the code's class. */
struct siginfo {
	__abi_s32 si_signo;
	__abi_s32 si_code;
	__abi_s32 si_errno;
	union {
		__abi_s32 pad[29];
		struct { /* kill, and every class without its own layout */
			__abi_s32 pid;
			__abi_u32 uid;
		} kill;
		struct { /* child class */
			__abi_s32 pid;
			__abi_u32 uid;
			__abi_s32 utime; /* ticks */
			__abi_s32 status;
			__abi_s32 stime; /* ticks */
		} sigchld;
		struct { /* fault class */
			__abi_u32 addr;
		} sigfault;
		struct { /* asynchronous-I/O reasons */
			__abi_s32 band;
			__abi_s32 fd;
		} sigpoll;
	} sifields;
};
ABI_SIZE(struct siginfo, 128);
ABI_AT(struct siginfo, si_code, 4);
ABI_AT(struct siginfo, si_errno, 8);
ABI_AT(struct siginfo, sifields.kill.pid, 12);
ABI_AT(struct siginfo, sifields.kill.uid, 16);
ABI_AT(struct siginfo, sifields.sigchld.utime, 20);
ABI_AT(struct siginfo, sifields.sigchld.status, 24);
ABI_AT(struct siginfo, sifields.sigchld.stime, 28);
ABI_AT(struct siginfo, sifields.sigfault.addr, 12);

#endif /* __ASSEMBLER__ */
#endif
