// What the exception, system-call and fault code of this folder needs from subsystems whose
// headers do not exist yet: the record of the sysinfo call (the signal numbers and the signal
// information come from <abi/signal.h> and <abi/siginfo.h>). The calls into those subsystems
// are declared in <tavro/stubs.h>, with their stand-ins in kernel/stubs/.
#pragma once

#include <abi/siginfo.h>
#include <abi/signal.h>
#include <asm/fpu_emulator.h>
#include <asm/ptrace.h>
#include <tavro/stubs.h>
#include <tavro/types.h>

