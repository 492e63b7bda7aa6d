// What the exception, system-call and fault code of this folder needs from subsystems whose
// headers do not exist yet: the signal numbers and the signal information record, and the record
// of the sysinfo call. The calls into those subsystems are declared in <tavro/stubs.h>, with
// their stand-ins in kernel/stubs/.
#pragma once

#include <asm/ptrace.h>
#include <tavro/stubs.h>
#include <tavro/types.h>

// Signal numbers (MIPS numbering) raised by the trap and fault paths.
#define SIGILL  4
#define SIGTRAP 5
#define SIGFPE  8
#define SIGKILL 9
#define SIGBUS  10
#define SIGSEGV 11

// Until <tavro/signal.h> declares it: the 128-byte signal information.
struct siginfo {
	int si_signo;
	int si_code;
	int si_errno;
	union {
		int pad[29];
		struct {
			u32 addr; // fault class: the faulting address
		} sigfault;
	} sifields;
};
static_assert(sizeof(siginfo) == 128);
#define SEGV_MAPERR  0x30001 // address not mapped
#define SEGV_ACCERR  0x30002 // access not permitted
#define BUS_ADRERR   0x30002
#define FPE_INTDIV   0x30001
#define FPE_INTOVF   0x30002

