/* Terminal settings records and flag bits, as the kernel defines them; they are read and set with
   ioctl (<sys/ioctl.h>). */
#ifndef _TERMIOS_H
#define _TERMIOS_H

#include <abi/termios.h>

#endif
