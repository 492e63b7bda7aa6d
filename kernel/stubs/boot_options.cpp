// Stand-ins for the handlers of the boot options whose subsystems are not in the kernel yet (the
// network devices): each consumes its option, as the real handler does, and records nothing.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real handler deletes the stand-in.
#include <tavro/bootopt.h>

int netdev_boot_setup(char *) { return 1; }
