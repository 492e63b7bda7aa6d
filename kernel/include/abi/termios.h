/* Terminal settings as the ioctls copy them (MIPS layout): the termios record and its flag bits,
   the older termio, sgttyb and ltchars forms, and the window size. */
#ifndef _ABI_TERMIOS_H
#define _ABI_TERMIOS_H

#include <abi/types.h>

/* Control-character indices; 11 and 18 to 22 have no meaning. 0 in a slot disables it. */
#define NCCS     23
#define VINTR    0
#define VQUIT    1
#define VERASE   2
#define VKILL    3
#define VMIN     4
#define VTIME    5
#define VEOL2    6
#define VSWTC    7
#define VSTART   8
#define VSTOP    9
#define VSUSP    10
#define VREPRINT 12
#define VDISCARD 13
#define VWERASE  14
#define VLNEXT   15
#define VEOF     16
#define VEOL     17

/* c_iflag */
#define IGNBRK 0x0001
#define BRKINT 0x0002
#define IGNPAR 0x0004
#define PARMRK 0x0008
#define INPCK  0x0010
#define ISTRIP 0x0020
#define INLCR  0x0040
#define IGNCR  0x0080
#define ICRNL  0x0100
#define IUCLC  0x0200
#define IXON   0x0400
#define IXANY  0x0800

/* c_oflag */
#define OPOST  0x0001
#define OLCUC  0x0002
#define ONLCR  0x0004
#define OCRNL  0x0008
#define ONOCR  0x0010
#define ONLRET 0x0020
#define TABDLY 0x1800
#define XTABS  0x1800 /* the tab-delay value that expands tabs to spaces */

/* c_cflag: the speed field, then the character format and line control. */
#define CBAUD    0x100f
#define CBAUDEX  0x1000 /* extended speeds: codes 1 to 15 with this bit */
#define B0       0x0000
#define B50      0x0001
#define B75      0x0002
#define B110     0x0003
#define B134     0x0004
#define B150     0x0005
#define B200     0x0006
#define B300     0x0007
#define B600     0x0008
#define B1200    0x0009
#define B1800    0x000a
#define B2400    0x000b
#define B4800    0x000c
#define B9600    0x000d
#define B19200   0x000e
#define B38400   0x000f
#define B57600   0x1001
#define B115200  0x1002
#define B230400  0x1003
#define B460800  0x1004
#define B500000  0x1005
#define B576000  0x1006
#define B921600  0x1007
#define B1000000 0x1008
#define B1152000 0x1009
#define B1500000 0x100a
#define B2000000 0x100b
#define B2500000 0x100c
#define B3000000 0x100d
#define B3500000 0x100e
#define B4000000 0x100f
#define CSIZE  0x0030
#define CS5    0x0000
#define CS6    0x0010
#define CS7    0x0020
#define CS8    0x0030
#define CREAD  0x0080
#define PARENB 0x0100
#define HUPCL  0x0400
#define CLOCAL 0x0800

/* c_lflag */
#define ISIG    0x0001
#define ICANON  0x0002
#define ECHO    0x0008
#define ECHOE   0x0010
#define ECHOK   0x0020
#define ECHONL  0x0040
#define NOFLSH  0x0080
#define IEXTEN  0x0100
#define ECHOCTL 0x0200
#define ECHOPRT 0x0400
#define ECHOKE  0x0800
#define TOSTOP  0x8000

/* sgttyb flags */
#define SG_CBREAK 0x02
#define SG_ECHO   0x08
#define SG_CRMOD  0x10
#define SG_RAW    0x20

#ifndef __ASSEMBLER__

typedef __abi_u8 cc_t;
typedef __abi_u32 tcflag_t;

/* TCGETS, TCSETS and the locked-settings ioctls. */
struct termios {
	tcflag_t c_iflag;
	tcflag_t c_oflag;
	tcflag_t c_cflag;
	tcflag_t c_lflag;
	cc_t c_line; /* line discipline */
	cc_t c_cc[NCCS];
};
ABI_SIZE(struct termios, 40);
ABI_AT(struct termios, c_oflag, 4);
ABI_AT(struct termios, c_cflag, 8);
ABI_AT(struct termios, c_lflag, 12);
ABI_AT(struct termios, c_line, 16);
ABI_AT(struct termios, c_cc, 17);

/* TCGETA and TCSETA: the low 16 bits of the flags and control characters 0 to 7. */
#define NCC 8
struct termio {
	__abi_u16 c_iflag;
	__abi_u16 c_oflag;
	__abi_u16 c_cflag;
	__abi_u16 c_lflag;
	__abi_u8 c_line;
	__abi_u8 c_cc[NCC];
	__abi_u8 c_unused; /* not used by the kernel */
};
ABI_SIZE(struct termio, 18);
ABI_AT(struct termio, c_line, 8);
ABI_AT(struct termio, c_cc, 9);

/* TIOCGETP and TIOCSETP. The speeds read as 0 and are ignored. */
struct sgttyb {
	__abi_u8 sg_ispeed;
	__abi_u8 sg_ospeed;
	__abi_u8 sg_erase;
	__abi_u8 sg_kill;
	__abi_s32 sg_flags;
};
ABI_SIZE(struct sgttyb, 8);
ABI_AT(struct sgttyb, sg_flags, 4);

/* TIOCGLTC and TIOCSLTC. */
struct ltchars {
	__abi_u8 t_suspc;
	__abi_u8 t_dsuspc;
	__abi_u8 t_rprntc;
	__abi_u8 t_flushc;
	__abi_u8 t_werasc;
	__abi_u8 t_lnextc;
};
ABI_SIZE(struct ltchars, 6);

/* TIOCGWINSZ and TIOCSWINSZ. */
struct winsize {
	__abi_u16 ws_row;
	__abi_u16 ws_col;
	__abi_u16 ws_xpixel;
	__abi_u16 ws_ypixel;
};
ABI_SIZE(struct winsize, 8);

#endif /* __ASSEMBLER__ */
#endif
