// Stand-in for core files, which need the filesystem and the ELF writer: no core file is ever
// written, so a signal whose default action dumps core just terminates (without the 0x80 of a
// dump in the exit code).
//
// An ordinary definition: the real code's definition clashes with it at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/stubs.h>

int do_coredump(int, pt_regs *)
{
	return 0;
}
