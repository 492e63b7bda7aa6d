/* Signals as programs see them: the numbers (MIPS numbering), the 128-signal set and the
   constants of the signal calls. Their records are in <abi/sigaction.h> and <abi/siginfo.h>,
   apart, so that kernel headers built into host tests take the numbers and the set without
   meeting the host C library's records of the same names. */
#ifndef _ABI_SIGNAL_H
#define _ABI_SIGNAL_H

#include <abi/types.h>

#define SIGHUP     1
#define SIGINT     2
#define SIGQUIT    3
#define SIGILL     4
#define SIGTRAP    5
#define SIGABRT    6
#define SIGEMT     7
#define SIGFPE     8
#define SIGKILL    9
#define SIGBUS    10
#define SIGSEGV   11
#define SIGSYS    12
#define SIGPIPE   13
#define SIGALRM   14
#define SIGTERM   15
#define SIGUSR1   16
#define SIGUSR2   17
#define SIGCHLD   18
#define SIGPWR    19
#define SIGWINCH  20
#define SIGURG    21
#define SIGIO     22
#define SIGSTOP   23
#define SIGTSTP   24
#define SIGCONT   25
#define SIGTTIN   26
#define SIGTTOU   27
#define SIGVTALRM 28
#define SIGPROF   29
#define SIGXCPU   30
#define SIGXFSZ   31
/* 32 to 128 are real-time signals, queued once per sending. */
#define SIGRTMIN  32
#define SIGRTMAX  128
#define _NSIG     128
#define _NSIG_WORDS 4

/* Action flags (sa_flags). */
#define SA_NOCLDSTOP 0x00000001 /* no SIGCHLD when a child stops */
#define SA_SIGINFO   0x00000008 /* handler takes the information: real-time frame */
#define SA_RESTORER  0x04000000 /* sa_restorer is the return routine */
#define SA_ONSTACK   0x08000000 /* run on the alternate stack */
#define SA_RESTART   0x10000000 /* restart interrupted calls */
#define SA_NODEFER   0x40000000 /* do not block the signal during its handler */
#define SA_RESETHAND 0x80000000 /* back to the default action on delivery */

/* Handler values. */
#define SIG_DFL 0
#define SIG_IGN 1

/* How sigprocmask changes the blocked set. */
#define SIG_BLOCK   1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3

#ifndef __ASSEMBLER__

/* Signal n is bit (n - 1) % 32 of word (n - 1) / 32. */
struct sigset {
	__abi_u32 sig[_NSIG_WORDS];
};
ABI_SIZE(struct sigset, 16);

#endif /* __ASSEMBLER__ */
#endif
