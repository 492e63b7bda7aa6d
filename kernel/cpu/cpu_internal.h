// What the exception, system-call and fault code of this folder needs from subsystems whose
// headers do not exist yet: the record of the sysinfo call (the signal numbers and the signal
// information come from <abi/signal.h> and <abi/siginfo.h>). The calls into those subsystems
// are declared in <tavro/stubs.h>, with their stand-ins in kernel/stubs/.
#pragma once

#include <abi/siginfo.h>
#include <abi/signal.h>
#include <asm/ptrace.h>
#include <tavro/stubs.h>
#include <tavro/types.h>

// Until the time-calls header declares it: the 64-byte record of sysinfo.
struct sysinfo {
	long uptime;
	unsigned long loads[3];
	unsigned long totalram;
	unsigned long freeram;
	unsigned long sharedram;
	unsigned long bufferram;
	unsigned long totalswap;
	unsigned long freeswap;
	unsigned short procs;
	unsigned short pad;
	unsigned long totalhigh;
	unsigned long freehigh;
	unsigned int mem_unit;
	char _f[8];
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(sysinfo) == 64);
#endif
