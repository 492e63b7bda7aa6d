/* The virtual-console ioctls as programs see them: the command numbers and the records they
   copy (the switching mode, the console state, the sizes, the font and map descriptions, the
   keyboard's map entries, strings, accent rows, key codes and repeat rate). */
#ifndef _ABI_VT_H
#define _ABI_VT_H

#include <abi/types.h>

/* Display, translation, font and colour-map commands. */
#define KIOCSOUND    0x4B2F
#define KDMKTONE     0x4B30
#define KDGETLED     0x4B31
#define KDSETLED     0x4B32
#define KDGKBTYPE    0x4B33
#define KDSETMODE    0x4B3A
#define KDGETMODE    0x4B3B
#define KDMAPDISP    0x4B3C
#define KDUNMAPDISP  0x4B3D
#define GIO_SCRNMAP  0x4B40
#define PIO_SCRNMAP  0x4B41
#define KDGKBMODE    0x4B44
#define KDSKBMODE    0x4B45
#define KDGKBENT     0x4B46
#define KDSKBENT     0x4B47
#define KDGKBSENT    0x4B48
#define KDSKBSENT    0x4B49
#define KDGKBDIACR   0x4B4A
#define KDSKBDIACR   0x4B4B
#define KDGETKEYCODE 0x4B4C
#define KDSETKEYCODE 0x4B4D
#define KDSIGACCEPT  0x4B4E
#define KDKBDREP     0x4B52
#define GIO_FONT     0x4B60
#define PIO_FONT     0x4B61
#define KDGKBMETA    0x4B62
#define KDSKBMETA    0x4B63
#define KDGKBLED     0x4B64
#define KDSKBLED     0x4B65
#define GIO_UNIMAP   0x4B66
#define PIO_UNIMAP   0x4B67
#define PIO_UNIMAPCLR 0x4B68
#define GIO_UNISCRNMAP 0x4B69
#define PIO_UNISCRNMAP 0x4B6A
#define GIO_FONTX    0x4B6B
#define PIO_FONTX    0x4B6C
#define PIO_FONTRESET 0x4B6D
#define GIO_CMAP     0x4B70
#define PIO_CMAP     0x4B71
#define KDFONTOP     0x4B72

#define KD_TEXT     0
#define KD_GRAPHICS 1

/* Keyboard modes (KDGKBMODE, KDSKBMODE) and Meta modes (KDGKBMETA, KDSKBMETA). */
#define K_RAW       0
#define K_XLATE     1
#define K_MEDIUMRAW 2
#define K_UNICODE   3
#define K_METABIT   3
#define K_ESCPREFIX 4

/* Console switching. */
#define VT_OPENQRY     0x5600
#define VT_GETMODE     0x5601
#define VT_SETMODE     0x5602
#define VT_GETSTATE    0x5603
#define VT_RELDISP     0x5605
#define VT_ACTIVATE    0x5606
#define VT_WAITACTIVE  0x5607
#define VT_DISALLOCATE 0x5608
#define VT_RESIZE      0x5609
#define VT_RESIZEX     0x560A
#define VT_LOCKSWITCH  0x560B
#define VT_UNLOCKSWITCH 0x560C

#define VT_AUTO    0
#define VT_PROCESS 1
#define VT_ACKACQ  2

/* Font operations. */
#define KD_FONT_OP_SET         0
#define KD_FONT_OP_GET         1
#define KD_FONT_OP_SET_DEFAULT 2
#define KD_FONT_OP_COPY        3

#ifndef __ASSEMBLER__

/* The switching mode of a console. */
struct vt_mode {
	__abi_s8 mode; /* VT_AUTO or VT_PROCESS */
	__abi_s8 waitv;
	__abi_s16 relsig;
	__abi_s16 acqsig;
	__abi_s16 frsig;
};
ABI_SIZE(struct vt_mode, 8);

struct vt_stat {
	__abi_u16 v_active;
	__abi_u16 v_signal;
	__abi_u16 v_state;
};
ABI_SIZE(struct vt_stat, 6);

struct vt_sizes {
	__abi_u16 v_rows;
	__abi_u16 v_cols;
	__abi_u16 v_scrollsize;
};
ABI_SIZE(struct vt_sizes, 6);

struct vt_consize {
	__abi_u16 v_rows;
	__abi_u16 v_cols;
	__abi_u16 v_vlin;
	__abi_u16 v_clin;
	__abi_u16 v_vcol;
	__abi_u16 v_ccol;
};
ABI_SIZE(struct vt_consize, 12);

struct console_font_op {
	__abi_u32 op;
	__abi_u32 flags;
	__abi_u32 width;
	__abi_u32 height;
	__abi_u32 charcount;
	__abi_u32 data; /* user address of the font rows */
};
ABI_SIZE(struct console_font_op, 24);

struct consolefontdesc {
	__abi_u16 charcount;
	__abi_u16 charheight;
	__abi_u32 chardata;
};
ABI_SIZE(struct consolefontdesc, 8);

struct unipair {
	__abi_u16 unicode;
	__abi_u16 fontpos;
};
ABI_SIZE(struct unipair, 4);

struct unimapdesc {
	__abi_u16 entry_ct;
	__abi_u16 pad;
	__abi_u32 entries;
};
ABI_SIZE(struct unimapdesc, 8);

/* One key-map entry: map index, key code, value (key type in the high byte). */
struct kbentry {
	__abi_u8 kb_table;
	__abi_u8 kb_index;
	__abi_u16 kb_value;
};
ABI_SIZE(struct kbentry, 4);
ABI_AT(struct kbentry, kb_value, 2);

/* A function-key string: the function number and the text, zero-terminated. */
struct kbsentry {
	__abi_u8 kb_func;
	char kb_string[512];
};
ABI_SIZE(struct kbsentry, 513);

/* One dead-key composition, and the table of them. */
struct kbdiacr {
	__abi_u8 diacr, base, result;
};
ABI_SIZE(struct kbdiacr, 3);
struct kbdiacrs {
	__abi_u32 kb_cnt;
	struct kbdiacr kbdiacr[256];
};
ABI_SIZE(struct kbdiacrs, 772);
ABI_AT(struct kbdiacrs, kbdiacr, 4);

struct kbkeycode {
	__abi_u32 scancode;
	__abi_u32 keycode;
};
ABI_SIZE(struct kbkeycode, 8);

/* The key-repeat delay and period (KDKBDREP). */
struct kbd_repeat {
	__abi_s32 delay;
	__abi_s32 period;
};
ABI_SIZE(struct kbd_repeat, 8);

#endif /* __ASSEMBLER__ */
#endif
