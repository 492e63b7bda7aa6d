/* ioctl command numbers: the encoding (direction, argument size, type and number), the terminal
   commands and the generic file commands. */
#ifndef _ABI_IOCTL_H
#define _ABI_IOCTL_H

#include <abi/termios.h>
#include <abi/types.h>

/* Number in bits 0-7, type in bits 8-15, argument size in bits 16-28, direction in bits 29-31. */
#define _IOC_NRBITS    8
#define _IOC_TYPEBITS  8
#define _IOC_SIZEBITS  13
#define _IOC_DIRBITS   3
#define _IOC_NRSHIFT   0
#define _IOC_TYPESHIFT 8
#define _IOC_SIZESHIFT 16
#define _IOC_DIRSHIFT  29
#define _IOC_NONE  1U
#define _IOC_READ  2U /* the kernel writes the argument: user space reads */
#define _IOC_WRITE 4U /* the kernel reads the argument */

#define _IOC(dir, type, nr, size)                                                               \
	(((dir) << _IOC_DIRSHIFT) | ((unsigned)(type) << _IOC_TYPESHIFT) |                      \
	 ((unsigned)(nr) << _IOC_NRSHIFT) | ((unsigned)(size) << _IOC_SIZESHIFT))
#define _IO(type, nr)         _IOC(_IOC_NONE, (type), (nr), 0)
#define _IOR(type, nr, arg)   _IOC(_IOC_READ, (type), (nr), sizeof(arg))
#define _IOW(type, nr, arg)   _IOC(_IOC_WRITE, (type), (nr), sizeof(arg))
#define _IOWR(type, nr, arg)  _IOC(_IOC_READ | _IOC_WRITE, (type), (nr), sizeof(arg))
#define _IOC_DIR(cmd)  (((cmd) >> _IOC_DIRSHIFT) & ((1U << _IOC_DIRBITS) - 1))
#define _IOC_TYPE(cmd) (((cmd) >> _IOC_TYPESHIFT) & ((1U << _IOC_TYPEBITS) - 1))
#define _IOC_NR(cmd)   (((cmd) >> _IOC_NRSHIFT) & ((1U << _IOC_NRBITS) - 1))
#define _IOC_SIZE(cmd) (((cmd) >> _IOC_SIZESHIFT) & ((1U << _IOC_SIZEBITS) - 1))

/* Terminal settings (the line discipline). */
#define TCGETA         0x5401
#define TCSETA         0x5402
#define TCSETAW        0x5403
#define TCSETAF        0x5404
#define TCSBRK         0x5405
#define TCXONC         0x5406
#define TCFLSH         0x5407
#define TCGETS         0x540d
#define TCSETS         0x540e
#define TCSETSW        0x540f
#define TCSETSF        0x5410
#define TIOCSBRK       0x5427
#define TIOCCBRK       0x5428
#define TIOCPKT        0x5470
#define TIOCNOTTY      0x5471
#define TIOCSTI        0x5472
#define TIOCSCTTY      0x5480
#define TIOCGSOFTCAR   0x5481
#define TIOCSSOFTCAR   0x5482
#define TIOCTAVRO      0x5483
#define TCSBRKP        0x5486
#define TIOCTTYGSTRUCT 0x5487
#define TIOCGLCKTRMIOS 0x548b
#define TIOCSLCKTRMIOS 0x548c
#define TIOCGETD       0x7400
#define TIOCSETD       0x7401
#define TIOCGETP       0x7408
#define TIOCSETP       0x7409
#define TIOCSETN       0x740a
#define TIOCEXCL       0x740d
#define TIOCNXCL       0x740e
#define TIOCGSID       0x7416
#define TIOCGLTC       0x7474
#define TIOCSLTC       0x7475
#define TIOCOUTQ       0x7472
#define TIOCSPGRP      0x80047476
#define TIOCGPGRP      0x40047477
#define TIOCCONS       0x80047478
#define TIOCSWINSZ     0x80087467
#define TIOCGWINSZ     0x40087468

/* TCXONC arguments */
#define TCOOFF 0
#define TCOON  1
#define TCIOFF 2
#define TCION  3
/* TCFLSH arguments */
#define TCIFLUSH  0
#define TCOFLUSH  1
#define TCIOFLUSH 2

/* Generic file commands. */
#define FIOCLEX  0x6601
#define FIONCLEX 0x6602
#define FIOASYNC 0x667d
#define FIONBIO  0x667e
#define FIONREAD 0x467f

#ifndef __ASSEMBLER__
/* The commands that carry their argument in the number agree with the encoding. */
ABI_ASSERT(TIOCGWINSZ == _IOR('t', 0x68, struct winsize), "TIOCGWINSZ encoding");
ABI_ASSERT(TIOCSWINSZ == _IOW('t', 0x67, struct winsize), "TIOCSWINSZ encoding");
ABI_ASSERT(TIOCGPGRP == _IOR('t', 0x77, __abi_s32), "TIOCGPGRP encoding");
ABI_ASSERT(TIOCSPGRP == _IOW('t', 0x76, __abi_s32), "TIOCSPGRP encoding");
ABI_ASSERT(TIOCCONS == _IOW('t', 0x78, __abi_s32), "TIOCCONS encoding");
#endif

#endif
