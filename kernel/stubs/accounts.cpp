// Stand-in for the processor's half of process tracing, which is not in the kernel yet: no task
// is ever traced, so the trace hook of the system-call path has nothing to report.
//
// An ordinary definition: the real code's definition clashes with it at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/stubs.h>

extern "C" void syscall_trace() {}
