// Stand-ins for the handlers of the boot options whose subsystems are not in the kernel yet (the
// root filesystem, the initial RAM disk loader, the video mode, the network devices): each
// consumes its option, as the real handler does, and records nothing.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real handler deletes the stand-in.
#include <tavro/bootopt.h>

int root_data_setup(char *) { return 1; }
int fs_names_setup(char *) { return 1; }
int no_initrd(char *) { return 1; }
int ramdisk_start_setup(char *) { return 1; }
int load_ramdisk(char *) { return 1; }
int prompt_ramdisk(char *) { return 1; }
int video_setup(char *) { return 1; }
int netdev_boot_setup(char *) { return 1; }
