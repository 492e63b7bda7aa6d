/* Signals: the numbers, sets, actions, signal information and the frames a handler sees, as the
   kernel defines them; the calls come with the system-call stubs. */
#ifndef _SIGNAL_H
#define _SIGNAL_H

#include <abi/sigaction.h>
#include <abi/sigcontext.h>
#include <abi/siginfo.h>
#include <abi/signal.h>
#include <sys/types.h>

typedef struct siginfo siginfo_t;
/* The fields of the information record by their usual names. */
#define si_pid sifields.kill.pid
#define si_uid sifields.kill.uid
#define si_status sifields.sigchld.status
#define si_utime sifields.sigchld.utime
#define si_stime sifields.sigchld.stime
#define si_addr sifields.sigfault.addr
#define si_band sifields.sigpoll.band
#define si_fd sifields.sigpoll.fd

#include <tavro/syscalls.h>

#endif
