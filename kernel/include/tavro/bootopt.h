// The boot-option table: {option text, handler} pairs tried in order by checksetup. A handler
// gets the text after the option text and returns nonzero when it consumed the option.
#pragma once

struct boot_option {
	const char *str;
	int (*setup_func)(char *);
};
// The table, ended by a row with a null text.
extern const boot_option boot_options[];

// Handlers of the start-up code.
int profile_setup(char *);
int root_dev_setup(char *);
int readonly(char *);
int readwrite(char *);
int debug_kernel(char *);
int quiet_kernel(char *);
// Handlers owned by other parts of the kernel (each declared again by its owner's header).
int fpu_disable(char *);
int panic_setup(char *);
int console_setup(char *);
int reserve_setup(char *);
int setup_mem_frac(char *);
int root_data_setup(char *);
int fs_names_setup(char *);
int no_initrd(char *);
int ramdisk_start_setup(char *);
int load_ramdisk(char *);
int prompt_ramdisk(char *);
int ramdisk_size(char *);
int ramdisk_size2(char *);
int ramdisk_blocksize(char *);
int video_setup(char *);
int netdev_boot_setup(char *);
