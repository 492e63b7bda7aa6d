/* The reboot call: its guard words, which keep a stray call from restarting the machine, and its
   commands. The runtime passes the first guard word and one of the three others. */
#ifndef _ABI_REBOOT_H
#define _ABI_REBOOT_H

#define REBOOT_MAGIC1  0x7a4b2d01
#define REBOOT_MAGIC2  0x19601121
#define REBOOT_MAGIC2A 0x20021209
#define REBOOT_MAGIC2B 0x2d4e4f57

#define REBOOT_CMD_RESTART   0x01234567
#define REBOOT_CMD_HALT      0xCDEF0123
#define REBOOT_CMD_CAD_ON    0x89ABCDEF
#define REBOOT_CMD_CAD_OFF   0x00000000
#define REBOOT_CMD_POWER_OFF 0x4321FEDC
#define REBOOT_CMD_RESTART2  0xA1B2C3D4

/* prctl options. */
#define PR_SET_PDEATHSIG  1
#define PR_GET_PDEATHSIG  2
#define PR_GET_DUMPABLE   3
#define PR_SET_DUMPABLE   4
#define PR_GET_KEEPCAPS   7
#define PR_SET_KEEPCAPS   8

#endif
