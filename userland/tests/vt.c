/* The virtual-console ioctls as programs see them on /dev/tty1: the console queries
   (VT_OPENQRY, VT_GETSTATE), the switching requests and their range checks (VT_ACTIVATE,
   VT_WAITACTIVE), the switching mode (VT_SETMODE, VT_GETMODE), the release of the display
   (VT_RELDISP), deallocation and resizing, the switch lock, the display mode (KDSETMODE,
   KDGETMODE), the keyboard: type, key-map entries, function-key strings, the accent table, key
   codes, the Meta mode, the LED flags, the repeat rate; the font (old and new style and the
   font operation), the Unicode map and the colour map; the console request TIOCTAVRO with text
   selection and paste on console 3; the screen-memory devices of console 4. The consoles exist
   only on the system itself: under qemu-mipsel (no console on the host) every test is skipped.
   Nothing is left changed: every setting is read first and put back, and the foreground console
   is the same one at the end. */
#include <abi/fb.h>
#include <abi/vt.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <tap.h>
#include <unistd.h>

#define TESTS 20
#define KEYBOARD_TESTS 23
#define DISPLAY_TESTS 20
#define SWITCH_TESTS 14
#define RIGHTS_TESTS 24
#define SELECTION_TESTS 35
#define SCREEN_TESTS 10

struct timespec {
    long tv_sec;
    long tv_nsec;
};

/* The ioctl's result, or minus its errno. */
static int vt(int fd, unsigned cmd, unsigned long arg)
{
    int r = ioctl(fd, cmd, (void *)arg);
    return r < 0 ? -errno : r;
}

static int get_entry(int fd, int table, int key)
{
    struct kbentry e = { (unsigned char)table, (unsigned char)key, 0x5555 };
    int r = vt(fd, KDGKBENT, (unsigned long)&e);
    return r < 0 ? r : e.kb_value;
}

static int set_entry(int fd, int table, int key, int value)
{
    struct kbentry e = { (unsigned char)table, (unsigned char)key, (unsigned short)value };
    return vt(fd, KDSKBENT, (unsigned long)&e);
}

static int get_func(int fd, int func, char *out)
{
    static struct kbsentry k;
    memset(&k, 0x55, sizeof k);
    k.kb_func = (unsigned char)func;
    int r = vt(fd, KDGKBSENT, (unsigned long)&k);
    memcpy(out, k.kb_string, sizeof k.kb_string);
    return r;
}

static int set_func(int fd, int func, const char *text)
{
    static struct kbsentry k;
    memset(&k, 0, sizeof k);
    k.kb_func = (unsigned char)func;
    strncpy(k.kb_string, text, sizeof k.kb_string - 1);
    return vt(fd, KDSKBSENT, (unsigned long)&k);
}

/* The keyboard's tables: every change is read back and undone. */
static void keyboard(int fd)
{
    /* Key-map entries: a key code of 128 or more is no key. */
    is_int(get_entry(fd, 0, 128), -EINVAL, "KDGKBENT of key code 128: EINVAL");
    is_int(set_entry(fd, 0, 128, 0x0101), -EINVAL, "KDSKBENT of key code 128: EINVAL");
    const int old = get_entry(fd, 0, 30);
    ok(old >= 0 && (old >> 8) < 14, "KDGKBENT: key 30 of the plain map is %#x", old);
    static const struct {
        int value, result;
        const char *what;
    } values[] = {
        { 0x01ff, 0, "a type-1 value of low byte 255 is taken" },
        { 0x0214, -EINVAL, "a type-2 value of low byte 20 is refused (the type has 19)" },
        { 0x0e41, -EINVAL, "a type of 14 or more is refused outside Unicode mode" },
    };
    for (unsigned i = 0; i < sizeof values / sizeof values[0]; i++) {
        int r = set_entry(fd, 0, 30, values[i].value);
        int now = get_entry(fd, 0, 30);
        ok(r == values[i].result && now == (r ? old : values[i].value),
           "KDSKBENT %#x: %s (%d, reads %#x)", values[i].value, values[i].what, r, now);
        set_entry(fd, 0, 30, old);
    }
    /* Map 3 has no table: it reads as holes until an entry makes one. */
    ok(get_entry(fd, 3, 0) == 0x027f && get_entry(fd, 3, 30) == 0x0200,
       "KDGKBENT of map 3 without a table: key 0 0x27f, others 0x200");
    ok(set_entry(fd, 3, 30, 0x0161) == 0 && get_entry(fd, 3, 30) == 0x0161 &&
           get_entry(fd, 3, 31) == 0x0200 && get_entry(fd, 3, 0) == 0x027e,
       "KDSKBENT into map 3 makes its table: the key reads back, others 0x200, key 0 0x27e");
    ok(set_entry(fd, 3, 0, 0x027f) == 0 && get_entry(fd, 3, 30) == 0x0200 &&
           get_entry(fd, 3, 0) == 0x027f,
       "key 0 set to 0x27f removes map 3's table again");
    ok(set_entry(fd, 0, 0, 0x027f) == 0 && get_entry(fd, 0, 30) == old,
       "the plain map is never removed");

    /* Function-key strings: 27 is empty; a long string moves the ones after it. */
    static char s5[512], s6[512], got[512], text[301];
    ok(get_func(fd, 27, got) == 0 && got[0] == 0, "KDGKBSENT of function 27: an empty string");
    ok(get_func(fd, 5, s5) == 0 && get_func(fd, 6, s6) == 0 && !strcmp(s6, "\033[18~"),
       "KDGKBSENT of function 6: ESC [18~");
    memset(text, 'q', 300);
    text[300] = 0;
    is_int(set_func(fd, 5, text), 0, "KDSKBSENT of a 300-byte string for function 5");
    ok(get_func(fd, 5, got) == 0 && !strcmp(got, text), "function 5 reads back whole");
    ok(get_func(fd, 6, got) == 0 && !strcmp(got, s6), "function 6 is unchanged (%s)", got + 1);
    ok(set_func(fd, 5, s5) == 0 && get_func(fd, 5, got) == 0 && !strcmp(got, s5),
       "function 5's own string is put back");

    /* The accent table: fewer than 256 rows. */
    static struct kbdiacrs d, again;
    ok(vt(fd, KDGKBDIACR, (unsigned long)&d) == 0 && d.kb_cnt < 256,
       "KDGKBDIACR: %u rows", (unsigned)d.kb_cnt);
    unsigned rows = d.kb_cnt;
    d.kb_cnt = 256;
    is_int(vt(fd, KDSKBDIACR, (unsigned long)&d), -EINVAL, "KDSKBDIACR of 256 rows: EINVAL");
    d.kb_cnt = rows;
    ok(vt(fd, KDSKBDIACR, (unsigned long)&d) == 0 &&
           vt(fd, KDGKBDIACR, (unsigned long)&again) == 0 && again.kb_cnt == rows &&
           !memcmp(again.kbdiacr, d.kbdiacr, rows * 3),
       "KDSKBDIACR of the same rows reads back");

    /* Key codes: only the code a scan code already has can be set. */
    struct kbkeycode kc = { 30, 0 };
    int r = vt(fd, KDGETKEYCODE, (unsigned long)&kc);
    ok(r == 0 && kc.keycode == 30, "KDGETKEYCODE: scan code 30 is key %u", (unsigned)kc.keycode);
    is_int(vt(fd, KDSETKEYCODE, (unsigned long)&kc), 0, "KDSETKEYCODE of the same pair");
    kc.keycode = 31;
    is_int(vt(fd, KDSETKEYCODE, (unsigned long)&kc), -EINVAL, "KDSETKEYCODE of another: EINVAL");

    struct kbd_repeat rate = { 250, 33 };
    is_int(vt(fd, KDKBDREP, (unsigned long)&rate), -EINVAL, "KDKBDREP: EINVAL on this device");
    ok(vt(fd, KDSIGACCEPT, 9) == -EINVAL && vt(fd, KDSIGACCEPT, 0) == -EINVAL &&
           vt(fd, KDSIGACCEPT, 129) == -EINVAL,
       "KDSIGACCEPT of 9, 0 and 129: EINVAL");

    /* Meta mode and LED flags. */
    int meta = -1;
    ok(vt(fd, KDGKBMETA, (unsigned long)&meta) == 0 && (meta == 3 || meta == 4),
       "KDGKBMETA: %d", meta);
    int meta2 = -1;
    ok(vt(fd, KDSKBMETA, 5) == -EINVAL && vt(fd, KDSKBMETA, 7 - meta) == 0 &&
           vt(fd, KDGKBMETA, (unsigned long)&meta2) == 0 && meta2 == 7 - meta &&
           vt(fd, KDSKBMETA, meta) == 0,
       "KDSKBMETA: 5 refused, the other mode reads back (%d)", meta2);
    unsigned char led = 0xff, led2 = 0xff;
    ok(vt(fd, KDGKBLED, (unsigned long)&led) == 0 && (led & 0x88) == 0, "KDGKBLED: %#x", led);
    ok(vt(fd, KDSKBLED, 0x08) == -EINVAL && vt(fd, KDSKBLED, 0x21) == 0 &&
           vt(fd, KDGKBLED, (unsigned long)&led2) == 0 && led2 == 0x21 &&
           vt(fd, KDSKBLED, led) == 0,
       "KDSKBLED: bit 3 refused, flags 1 with default 2 read back (%#x)", led2);
}

/* The console's display: font, Unicode and colour maps, release, deallocation, resizing. */
static void display(int fd, const struct vt_stat *st)
{
    static unsigned char font[256 * 32], again[256 * 32];
    struct consolefontdesc desc = { 256, 32, (unsigned long)font };
    ok(vt(fd, GIO_FONTX, (unsigned long)&desc) == 0 && desc.charcount == 256 &&
           desc.charheight >= 1 && desc.charheight <= 32,
       "GIO_FONTX: %u characters of height %u", desc.charcount, desc.charheight);
    const unsigned height = desc.charheight;
    struct console_font_op op = { KD_FONT_OP_GET, 0, 8, 32, 256, (unsigned long)again };
    ok(vt(fd, KDFONTOP, (unsigned long)&op) == 0 && op.width == 8 && op.height == height &&
           op.charcount == 256,
       "KDFONTOP get: width %u, height %u, %u characters", (unsigned)op.width,
       (unsigned)op.height, (unsigned)op.charcount);
    int same = 1;
    for (unsigned c = 0; c < 256; c++)
        same &= !memcmp(font + c * 32, again + c * 32, height);
    ok(same, "the two reads hold the same glyphs, 32 rows a character");
    memset(again, 0, sizeof again);
    ok(vt(fd, GIO_FONT, (unsigned long)again) == 0 && !memcmp(again, font, sizeof font),
       "GIO_FONT: the same glyphs in the old layout");
    struct consolefontdesc small = { 16, 32, (unsigned long)again };
    ok(vt(fd, GIO_FONTX, (unsigned long)&small) < 0, "GIO_FONTX with room for 16 characters fails");
    desc = (struct consolefontdesc){ 256, (unsigned short)height, (unsigned long)font };
    is_int(vt(fd, PIO_FONTX, (unsigned long)&desc), 0, "PIO_FONTX of the font read");
    op = (struct console_font_op){ 9, 0, 8, 32, 256, (unsigned long)again };
    ok(vt(fd, KDFONTOP, (unsigned long)&op) < 0, "KDFONTOP of operation 9 fails");

    /* The Unicode map: a short buffer gives ENOMEM and the count needed. */
    struct unimapdesc u = { 0, 0, 0 };
    int r = vt(fd, GIO_UNIMAP, (unsigned long)&u);
    ok(r == -ENOMEM && u.entry_ct > 0, "GIO_UNIMAP with no room: ENOMEM, %u entries", u.entry_ct);
    struct unipair *pairs = malloc(u.entry_ct * sizeof *pairs);
    u.entries = (unsigned long)pairs;
    ok(pairs && vt(fd, GIO_UNIMAP, (unsigned long)&u) == 0, "GIO_UNIMAP of %u entries", u.entry_ct);
    free(pairs);

    /* The colour map: 16 colours of three bytes, written back as read. */
    unsigned char cmap[48], cmap2[48];
    /* Nothing before has loaded another: the default palette, entry 3 brown. */
    static const unsigned char default_cmap[48] = {
        0, 0, 0,       170, 0, 0,     0, 170, 0,     170, 85, 0,
        0, 0, 170,     170, 0, 170,   0, 170, 170,   170, 170, 170,
        85, 85, 85,    255, 85, 85,   85, 255, 85,   255, 255, 85,
        85, 85, 255,   255, 85, 255,  85, 255, 255,  255, 255, 255,
    };
    ok(vt(fd, GIO_CMAP, (unsigned long)cmap) == 0 && !memcmp(cmap, default_cmap, 48),
       "GIO_CMAP: the default palette");
    ok(vt(fd, GIO_CMAP, (unsigned long)cmap) == 0 && vt(fd, PIO_CMAP, (unsigned long)cmap) == 0 &&
           vt(fd, GIO_CMAP, (unsigned long)cmap2) == 0 && !memcmp(cmap, cmap2, 48),
       "GIO_CMAP and PIO_CMAP of the same colours");
    /* A loaded map is the visible console's palette at once: ANSI colour 1 is the panel's
       register 4 (kept in 5-6-5). */
    int fb = open("/dev/fb0", O_RDWR, 0);
    unsigned short red[1] = { 1 }, grn[1] = { 1 }, blu[1] = { 1 };
    struct fb_colormap reg4 = { 4, 1, (unsigned)red, (unsigned)grn, (unsigned)blu, 0 };
    memcpy(cmap2, cmap, 48);
    cmap2[3] = 0x10, cmap2[4] = 0x20, cmap2[5] = 0x30;
    ok(fb >= 0 && vt(fd, PIO_CMAP, (unsigned long)cmap2) == 0 &&
           ioctl(fb, FB_GET_CMAP, &reg4) == 0 && red[0] == 0x1010 && grn[0] == 0x2020 &&
           blu[0] == 0x3030,
       "PIO_CMAP with colour 1 changed sets register 4 (%04x %04x %04x)", red[0], grn[0], blu[0]);
    red[0] = grn[0] = blu[0] = 1;
    ok(vt(fd, PIO_CMAP, (unsigned long)cmap) == 0 && ioctl(fb, FB_GET_CMAP, &reg4) == 0 &&
           red[0] == 0xa8a8 && grn[0] == 0 && blu[0] == 0,
       "PIO_CMAP of the default again: register 4 red (%04x %04x %04x)", red[0], grn[0], blu[0]);
    if (fb >= 0)
        close(fb);

    /* Releasing the display: only under process control, and with no switch pending only the
       acknowledgement of an acquisition. */
    is_int(vt(fd, VT_RELDISP, 1), -EINVAL, "VT_RELDISP under automatic switching: EINVAL");
    struct vt_mode m = { VT_PROCESS, 0, 10, 12, 0 };
    ok(vt(fd, VT_SETMODE, (unsigned long)&m) == 0 && vt(fd, VT_RELDISP, VT_ACKACQ) == 0 &&
           vt(fd, VT_RELDISP, 1) == -EINVAL,
       "VT_RELDISP with no switch pending: VT_ACKACQ taken, 1 refused");
    m = (struct vt_mode){ VT_AUTO, 0, 0, 0, 0 };
    vt(fd, VT_SETMODE, (unsigned long)&m);

    /* Deallocation: 64 is no console; the foreground console is busy; console 0 stays. */
    ok(vt(fd, VT_DISALLOCATE, 64) == -ENXIO && vt(fd, VT_DISALLOCATE, st->v_active) == -EBUSY,
       "VT_DISALLOCATE: 64 ENXIO, the foreground console %u EBUSY", st->v_active);
    struct vt_stat after;
    ok(vt(fd, VT_DISALLOCATE, 0) == 0 && vt(fd, VT_GETSTATE, (unsigned long)&after) == 0 &&
           after.v_active == st->v_active,
       "VT_DISALLOCATE 0 frees the idle consoles and keeps the foreground one");

    /* Resizing: to the size the consoles have; rows against pixel lines / cell height. */
    struct vt_sizes sz = { 40, 30, 0 };
    is_int(vt(fd, VT_RESIZE, (unsigned long)&sz), 0, "VT_RESIZE to 40 rows of 30 columns");
    struct vt_consize cz = { 25, 0, 320, 8, 0, 0 };
    is_int(vt(fd, VT_RESIZEX, (unsigned long)&cz), -EINVAL,
           "VT_RESIZEX of 25 rows with 320 pixel lines of cell height 8: EINVAL");
    cz = (struct vt_consize){ 0, 30, 320, (unsigned short)height, 240, 8 };
    is_int(vt(fd, VT_RESIZEX, (unsigned long)&cz), 320 / height == 40 ? 0 : -EINVAL,
           "VT_RESIZEX with rows from the pixel lines");
    ok(vt(fd, VT_LOCKSWITCH, 0) == 0 && vt(fd, VT_UNLOCKSWITCH, 0) == 0,
       "VT_LOCKSWITCH and VT_UNLOCKSWITCH for root");
}

static unsigned active(int fd)
{
    struct vt_stat st;
    memset(&st, 0, sizeof st);
    return vt(fd, VT_GETSTATE, (unsigned long)&st) < 0 ? 0 : st.v_active;
}

/* Takes a pending (blocked) signal sig, waiting for it at most the given seconds: the signal
   number, or -1 when none came. */
static int take_signal(int sig, long seconds, struct siginfo *info)
{
    sigset_t set;
    memset(&set, 0, sizeof set);
    set.sig[(sig - 1) / 32] = 1u << ((sig - 1) % 32);
    struct timespec t = { seconds, 0 };
    memset(info, 0, sizeof *info);
    return rt_sigtimedwait(&set, info, &t, sizeof set);
}

/* Process-controlled switching between the foreground console `home` and console 2: a switch
   away from console 2 sends its release signal and waits for VT_RELDISP, a switch to it sends
   its acquire signal, and when its controlling process has gone a switch happens at once and
   the console is back to automatic switching. The signals are blocked and taken one by one. */
static void switching(int fd, unsigned home)
{
    const unsigned other = 2;
    int fd2 = home != other ? open("/dev/tty2", O_RDWR | O_NOCTTY, 0) : -1;
    if (fd2 < 0) {
        skip(SWITCH_TESTS, "no second console to switch to");
        return;
    }
    sigset_t both, old;
    memset(&both, 0, sizeof both);
    both.sig[0] = 1u << (SIGUSR1 - 1) | 1u << (SIGUSR2 - 1);
    rt_sigprocmask(SIG_BLOCK, &both, &old, sizeof both);
    struct siginfo info;

    ok(vt(fd2, VT_ACTIVATE, other) == 0 && vt(fd2, VT_WAITACTIVE, other) == 0 &&
           active(fd) == other,
       "VT_ACTIVATE and VT_WAITACTIVE of console %u (active %u)", other, active(fd));
    struct vt_mode m = { VT_PROCESS, 0, SIGUSR1, SIGUSR2, 0 };
    is_int(vt(fd2, VT_SETMODE, (unsigned long)&m), 0, "VT_SETMODE: console %u under process control",
           other);

    /* Away: the release signal, sent by the kernel; the switch waits for the answer. */
    vt(fd, VT_ACTIVATE, home);
    int sig = take_signal(SIGUSR1, 2, &info);
    ok(sig == SIGUSR1 && info.si_code == SI_KERNEL,
       "a switch away sends the release signal from the kernel (%d, code %#x)", sig, info.si_code);
    is_int(active(fd), other, "the switch waits for the release");
    is_int(vt(fd2, VT_RELDISP, 0), 0, "VT_RELDISP 0 refuses the switch");
    ok(vt(fd2, VT_RELDISP, 1) == -EINVAL && active(fd) == other,
       "then no switch is pending (VT_RELDISP 1: EINVAL) and console %u stays", other);
    vt(fd, VT_ACTIVATE, home);
    is_int(take_signal(SIGUSR1, 2, &info), SIGUSR1, "a new request sends the release signal again");
    is_int(vt(fd2, VT_RELDISP, 1), 0, "VT_RELDISP 1 releases the display");
    is_int(active(fd), home, "the switch is done when VT_RELDISP returns");

    /* Back: the acquire signal once the console is in the foreground. */
    vt(fd, VT_ACTIVATE, other);
    ok(vt(fd, VT_WAITACTIVE, other) == 0 && take_signal(SIGUSR2, 2, &info) == SIGUSR2 &&
           info.si_code == SI_KERNEL,
       "switching to it sends the acquire signal (code %#x)", info.si_code);
    is_int(vt(fd2, VT_RELDISP, VT_ACKACQ), 0, "VT_RELDISP VT_ACKACQ acknowledges it");

    /* A controlling process that has gone: the switch goes ahead, the console reverts. */
    pid_t child = fork();
    if (child == 0) {
        struct vt_mode c = { VT_PROCESS, 0, SIGUSR1, SIGUSR2, 0 };
        _exit(vt(fd2, VT_SETMODE, (unsigned long)&c) == 0 ? 0 : 1);
    }
    int status = -1;
    ok(child > 0 && waitpid(child, &status, 0) == child && status == 0,
       "a child takes control of console %u and exits", other);
    vt(fd, VT_ACTIVATE, home);
    ok(vt(fd, VT_WAITACTIVE, home) == 0 && active(fd) == home &&
           take_signal(SIGUSR1, 0, &info) < 0,
       "a switch away from it then happens at once, with no signal here");
    memset(&m, 0x55, sizeof m);
    ok(vt(fd2, VT_GETMODE, (unsigned long)&m) == 0 && m.mode == VT_AUTO && m.relsig == 0 &&
           m.acqsig == 0,
       "console %u is back to automatic switching (%d %d %d)", other, m.mode, m.relsig, m.acqsig);

    m = (struct vt_mode){ VT_AUTO, 0, 0, 0, 0 };
    vt(fd2, VT_SETMODE, (unsigned long)&m);
    if (active(fd) != home) {
        vt(fd, VT_ACTIVATE, home);
        vt(fd, VT_WAITACTIVE, home);
    }
    rt_sigprocmask(SIG_SETMASK, &old, NULL, sizeof old);
    close(fd2);
}

/* A console's terminal by number (from 1), through a node made in /tmp: the image has nodes
   only for the first two. */
static int open_console(unsigned number)
{
    static const char name[] = "/tmp/vt.console";
    unlink(name);
    if (mknod(name, S_IFCHR | 0600, 4 << 8 | number) < 0)
        return -1;
    int fd = open(name, O_RDWR | O_NOCTTY, 0);
    unlink(name);
    return fd;
}

/* TIOCTAVRO with its argument at an odd address (the sub-command byte needs no alignment, nor
   do the 16-bit values after it); the argument's bytes after the call go back to out. */
static int tioc(int fd, const unsigned char *bytes, unsigned len, unsigned char *out)
{
    static unsigned char buf[48];
    memcpy(buf + 1, bytes, len);
    int r = vt(fd, TIOCTAVRO, (unsigned long)(buf + 1));
    if (out)
        memcpy(out, buf + 1, len);
    return r;
}

static int select_cells(int fd, unsigned xs, unsigned ys, unsigned xe, unsigned ye, unsigned mode)
{
    const unsigned char a[11] = { 2, xs, xs >> 8, ys, ys >> 8, xe, xe >> 8, ye, ye >> 8, mode,
                                  mode >> 8 };
    return tioc(fd, a, sizeof a, NULL);
}

/* What the terminal's input holds (raw, no waiting), as a string. */
static const char *input(int fd)
{
    static char got[128];
    int n = read(fd, got, sizeof got - 1);
    got[n > 0 ? n : 0] = 0;
    return got;
}

/* The same, after waiting for the console's replies, which reach the input by a task. */
static const char *replies(int fd)
{
    struct pollfd p = { fd, POLLIN, 0 };
    poll(&p, 1, 1000);
    return input(fd);
}

/* Pastes the selection into the terminal and reads back what its input got. */
static const char *paste(int fd)
{
    static const unsigned char three[1] = { 3 };
    input(fd);
    int r = tioc(fd, three, 1, NULL);
    return r == 0 ? input(fd) : "(paste failed)";
}

/* The attribute byte of cell (x, y) (from 0) of the foreground console, through /dev/vcsa. */
static int attribute_at(unsigned x, unsigned y)
{
    int fd = open("/dev/vcsa", O_RDONLY, 0);
    unsigned char h[4], a = 0;
    int r = -1;
    if (fd >= 0 && read(fd, h, 4) == 4 && lseek(fd, 4 + 2 * (y * h[1] + x) + 1, 0) >= 0 &&
        read(fd, &a, 1) == 1)
        r = a;
    if (fd >= 0)
        close(fd);
    return r;
}

/* The word-class table as sub-command 5 loads it: the 32 bytes from byte 4 of the argument. */
static int load_words(int fd, unsigned extra_byte)
{
    static const unsigned words[8] = { 0x00000000, 0x03ff0000, 0x87fffffe, 0x07fffffe,
                                       0x00000000, 0x00000000, 0xff7fffff, 0xff7fffff };
    unsigned char a[36];
    memset(a, 0, 4);
    a[0] = 5;
    for (int i = 0; i < 8; i++) {
        unsigned w = words[i];
        if (extra_byte && (int)extra_byte / 32 == i)
            w |= 1u << (extra_byte % 32);
        for (int b = 0; b < 4; b++)
            a[4 + 4 * i + b] = (unsigned char)(w >> (8 * b));
    }
    return tioc(fd, a, sizeof a, NULL);
}

/* The console request TIOCTAVRO on console 3, brought to the foreground for it: its plain
   sub-commands, text selection in each mode with paste into the terminal's own input, the
   word-class table, mouse reports, and the highlight going with output. */
static void selection(int home_fd, int home)
{
    const unsigned number = 3;
    int fd = open_console(number);
    if (fd < 0 || vt(fd, VT_ACTIVATE, number) != 0 || vt(fd, VT_WAITACTIVE, number) != 0) {
        skip(SELECTION_TESTS, "no console %u to select on", number);
        if (fd >= 0)
            close(fd);
        return;
    }
    struct termios saved, raw;
    ioctl(fd, TCGETS, &saved);
    raw = saved;
    raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~(ICRNL | IXON);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ioctl(fd, TCSETS, &raw);

    /* The plain sub-commands. */
    static const unsigned char subs[] = { 0, 1, 8, 9, 13, 14, 99 };
    int refused = 0;
    for (unsigned i = 0; i < sizeof subs; i++)
        refused += tioc(fd, &subs[i], 1, NULL) == -EINVAL;
    ok(refused == (int)sizeof subs, "TIOCTAVRO 0, 1, 8, 9, 13, 14 and 99: EINVAL");
    const unsigned char twelve[1] = { 12 };
    is_int(tioc(fd, twelve, 1, NULL), number - 1, "TIOCTAVRO 12: the foreground console, from 0");
    is_int(vt(fd, TIOCTAVRO, 0), -EFAULT, "TIOCTAVRO with no argument: EFAULT");
    unsigned char got[2] = { 0x55, 0x55 };
    const unsigned char six[2] = { 6, 0x55 };
    ok(tioc(fd, six, 2, got) == 0 && got[0] == 0 && got[1] == 0x55,
       "TIOCTAVRO 6: shift state 0 in byte 0 (%#x %#x)", got[0], got[1]);
    const unsigned char four[1] = { 4 }, blank_level[2] = { 10, 255 };
    ok(tioc(fd, four, 1, NULL) == 0 && tioc(fd, blank_level, 2, NULL) == 0,
       "TIOCTAVRO 4 (unblank) and 10 with level 255 (taken as 0): 0");
    int pty = open("/dev/ptmx", O_RDWR | O_NOCTTY, 0);
    is_int(pty >= 0 ? tioc(pty, twelve, 1, NULL) : -1, -EINVAL,
           "TIOCTAVRO on a pseudo-terminal: EINVAL");
    if (pty >= 0)
        close(pty);

    /* A screen to select on: row 2 full to its last column, row 3 running on from it. */
    const char screen[] = "\033[H\033[2Jfoo-bar baz\033[2;1Hxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                          "\033[3;1Hyz\033[6;1H";
    write(fd, screen, sizeof screen - 1);
    static const struct {
        unsigned xs, ys, xe, ye, mode;
        const char *text;
        const char *what;
    } cases[] = {
        { 1, 1, 1, 1, 0, "f", "a single cell" },
        { 3, 1, 1, 1, 0, "foo", "ends given in reverse" },
        { 5, 1, 5, 1, 1, "bar", "a word: the hyphen is no word byte" },
        { 8, 1, 8, 1, 1, " ", "a word from a space: the run of spaces" },
        { 10, 1, 13, 1, 0, "az\r", "trailing spaces: to the row end, one carriage return" },
        { 29, 2, 2, 3, 0, "xxyz", "a row ending in text runs on with no carriage return" },
        { 2, 3, 1, 3, 2, "yz\r", "whole lines" },
        { 9, 1, 11, 2, 2, "foo-bar baz\rxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
          "two whole lines, the second full" },
        { 0, 1, 1, 1, 0, "foo-bar baz\r", "column 0 taken as the last column (ends exchanged)" },
        { 31, 41, 1, 40, 0, "\r", "beyond the screen: clamped to the last row and column" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int r = select_cells(fd, cases[i].xs, cases[i].ys, cases[i].xe, cases[i].ye,
                             cases[i].mode);
        const char *text = r == 0 ? paste(fd) : "(refused)";
        ok(r == 0 && !strcmp(text, cases[i].text), "select (%u,%u)-(%u,%u) mode %u: %s",
           cases[i].xs, cases[i].ys, cases[i].xe, cases[i].ye, cases[i].mode, cases[i].what);
    }

    /* The pointer alone, the highlight removed, and a repeat keep the text for pasting. */
    ok(select_cells(fd, 1, 3, 2, 3, 0) == 0 && !strcmp(paste(fd), "yz"), "select yz");
    ok(select_cells(fd, 5, 1, 5, 1, 3) == 0 && !strcmp(paste(fd), "yz"),
       "mode 3 moves the pointer only: the text stays");
    ok(select_cells(fd, 1, 3, 2, 3, 0) == 0 && !strcmp(paste(fd), "yz"),
       "the same range again: 0, the same text");
    ok(select_cells(fd, 1, 1, 1, 1, 4) == 0 && !strcmp(paste(fd), "yz"),
       "mode 4 removes the highlight: the text stays");
    ok(select_cells(fd, 1, 1, 3, 1, 5) == -EINVAL && !strcmp(paste(fd), "yz"),
       "mode 5: EINVAL, the text stays");
    is_int(select_cells(fd, 1, 1, 1, 1, 17), -EINVAL, "mode 17 without mouse reporting: EINVAL");

    /* The word-class table: with the hyphen a word byte, the word runs over it. */
    ok(load_words(fd, '-') == 0 && select_cells(fd, 5, 1, 5, 1, 1) == 0 &&
           !strcmp(paste(fd), "foo-bar"),
       "TIOCTAVRO 5 makes the hyphen a word byte: foo-bar");
    ok(load_words(fd, 0) == 0 && select_cells(fd, 5, 1, 5, 1, 1) == 0 &&
           !strcmp(paste(fd), "bar"),
       "the default table back: bar");
    /* The bytes after the sub-command must be readable: the sub-command alone on the last
       byte of a page before an unmapped one. */
    unsigned char *page = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                               -1, 0);
    if (page != MAP_FAILED && munmap(page + 4096, 4096) == 0) {
        page[4095] = 2;
        is_int(vt(fd, TIOCTAVRO, (unsigned long)(page + 4095)), -EFAULT,
               "TIOCTAVRO 2 with its positions unreadable: EFAULT");
        ok(!strcmp(paste(fd), "bar"), "and the text stays");
        page[4095] = 5;
        is_int(vt(fd, TIOCTAVRO, (unsigned long)(page + 4095)), -EFAULT,
               "TIOCTAVRO 5 with its table unreadable: EFAULT");
        munmap(page, 4096);
    } else {
        skip(3, "no page to fault on");
    }

    /* The highlight: the selected cells' attribute is inverted until output moves the cursor. */
    int plain = attribute_at(0, 0);
    ok(select_cells(fd, 1, 1, 3, 1, 0) == 0 && plain >= 0 &&
           attribute_at(0, 0) == ((plain & 0x88) | (plain & 0x70) >> 4 | (plain & 0x07) << 4),
       "the selected cells are shown inverted (%#x, was %#x)", attribute_at(0, 0), plain);
    write(fd, "\033[7;1H", 6);
    is_int(attribute_at(0, 0), plain, "output on the console removes the highlight");
    ok(!strcmp(paste(fd), "foo"), "and keeps the text");

    /* Mouse reporting: sub-command 7 reads the mode; mode 16 + b sends a report instead. */
    const unsigned char seven[1] = { 7 };
    write(fd, "\033[?1000h", 8);
    got[0] = 0x55;
    ok(tioc(fd, seven, 1, got) == 0 && got[0] == 2, "TIOCTAVRO 7 after CSI ? 1000 h: 2 (%u)",
       got[0]);
    input(fd);
    ok(select_cells(fd, 5, 3, 9, 9, 16 + 1) == 0 && !strcmp(replies(fd), "\033[M\041\045\043"),
       "mode 17 at (5,3): the report ESC [ M 33 37 35");
    ok(select_cells(fd, 0, 0, 0, 0, 16 + 2) == 0 && !strcmp(replies(fd), "\033[M\042\076\110"),
       "mode 18 at (0,0): clamped to the last column and row");
    write(fd, "\033[?1000l", 8);
    got[0] = 0x55;
    ok(tioc(fd, seven, 1, got) == 0 && got[0] == 0, "TIOCTAVRO 7 after CSI ? 1000 l: 0 (%u)",
       got[0]);

    /* The terminal's own: a process whose controlling terminal it is needs no privilege. */
    int pipefd[2];
    int child_result[2] = { 1, 1 };
    pid_t child = pipe(pipefd) == 0 ? fork() : -1;
    if (child == 0) {
        close(pipefd[0]);
        setsid();
        int own = open_console(number);
        int res[2] = { -1, -1 };
        if (own >= 0) {
            ioctl(own, TIOCSCTTY, 0);
            if (setuid(1000) == 0) {
                res[0] = tioc(own, twelve, 1, NULL);
                res[1] = tioc(fd, twelve, 1, NULL);
            }
        }
        _exit(write(pipefd[1], res, sizeof res) == (int)sizeof res ? 0 : 1);
    }
    if (child > 0) {
        close(pipefd[1]);
        if (read(pipefd[0], child_result, sizeof child_result) != (int)sizeof child_result)
            child_result[0] = child_result[1] = 1;
        waitpid(child, NULL, 0);
        close(pipefd[0]);
    }
    ok(child_result[0] == (int)number - 1 && child_result[1] == (int)number - 1,
       "TIOCTAVRO 12 for user 1000 on its controlling terminal (%d) and, there too, on the same "
       "console opened before (%d)", child_result[0], child_result[1]);

    ioctl(fd, TCSETS, &saved);
    write(fd, "\033[H\033[2J", 7);
    vt(fd, VT_ACTIVATE, home);
    vt(fd, VT_WAITACTIVE, home);
    /* The selection goes back to the home console (a cell selected and its highlight removed),
       so that console 3 is not busy and goes. */
    select_cells(fd, 1, 1, 1, 1, 0);
    select_cells(fd, 1, 1, 1, 1, 4);
    close(fd);
    vt(home_fd, VT_DISALLOCATE, number);
}

/* A device node made in /tmp (the image has the screen-memory nodes of the first consoles only). */
static int open_node(unsigned major, unsigned minor)
{
    static const char name[] = "/tmp/vt.node";
    unlink(name);
    if (mknod(name, S_IFCHR | 0600, major << 8 | minor) < 0)
        return -1;
    int fd = open(name, O_RDWR, 0);
    unlink(name);
    return fd;
}

/* The screen-memory devices of console 4 (minors 4 and 132) against what its terminal was sent
   and what the terminal reports of its cursor (ESC [ 6 n): the sizes of 30x40 and the seek
   limits, the header (rows, columns, cursor column and row), each character byte of the text
   image that of its cell in the attribute image, the attribute bytes of the renditions, a header
   write moving the cursor the terminal then reports, a text write keeping the attributes, one
   byte at an odd offset changing only an attribute, and nothing read or written at the end. */
static void screen_memory(int home_fd)
{
    const unsigned number = 4;
    int fd = open_console(number);
    int text = fd >= 0 ? open_node(7, number) : -1;
    int attr = fd >= 0 ? open_node(7, 128 + number) : -1;
    if (fd < 0 || text < 0 || attr < 0) {
        skip(SCREEN_TESTS, "no console %u or no screen-memory node for it", number);
        close(fd), close(text), close(attr);
        return;
    }
    struct termios saved, raw;
    ioctl(fd, TCGETS, &saved);
    raw = saved;
    raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~(ICRNL | IXON);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ioctl(fd, TCSETS, &raw);
    static const char shown[] = "\033[H\033[2Jab\033[31mc\033[0m\033[3;7H";
    write(fd, shown, sizeof shown - 1);
    input(fd);

    off_t end_t = lseek(text, 0, SEEK_END), end_a = lseek(attr, 0, SEEK_END);
    off_t past = lseek(attr, 1, SEEK_END);
    int past_errno = errno;
    ok(end_t == 1200 && end_a == 2404 && past == -1 && past_errno == EINVAL &&
           lseek(attr, 0, SEEK_CUR) == 2404,
       "/dev/vcs4 and /dev/vcsa4 end at 1200 and 2404; a seek past the end is EINVAL (%ld %ld %ld)",
       (long)end_t, (long)end_a, (long)past);
    static unsigned char t[1300], a[2500];
    lseek(text, 0, SEEK_SET);
    lseek(attr, 0, SEEK_SET);
    int nt = read(text, t, sizeof t), na = read(attr, a, sizeof a);
    ok(nt == 1200 && na == 2404, "the whole images, nothing past their ends (%d %d)", nt, na);
    write(fd, "\033[6n", 4);
    const char *report = replies(fd);
    ok(a[0] == 40 && a[1] == 30 && a[2] == 6 && a[3] == 2 && !strcmp(report, "\033[3;7R"),
       "the header: 40 rows, 30 columns, the cursor at column 6 of row 2 as the terminal reports "
       "it (%u %u %u %u)", a[0], a[1], a[2], a[3]);
    int differ = 0;
    for (int i = 0; i < 1200; i++)
        differ += t[i] != a[4 + 2 * i];
    is_int(differ, 0, "each text byte is the character byte of its cell in the attribute image");
    ok(!memcmp(t, "ab", 2) && t[2] == 'c' && t[3] == ' ' && a[5] == 0x07 && a[9] == 0x04 &&
           a[11] == 0x07,
       "the cells: a and b in 0x07, c in red 0x04, then spaces in 0x07 (%#x %#x %#x)", a[5], a[9],
       a[11]);

    lseek(attr, 2, SEEK_SET);
    int w = write(attr, "\x05\x09", 2);
    write(fd, "\033[6n", 4);
    report = replies(fd);
    ok(w == 2 && !strcmp(report, "\033[10;6R") && lseek(attr, 0, SEEK_CUR) == 4,
       "writing the header's cursor bytes 5 and 9 moves the cursor the terminal reports");
    lseek(text, 30, SEEK_SET);
    w = write(text, "XY", 2);
    unsigned char cells[4] = { 0 };
    lseek(attr, 4 + 2 * 30, SEEK_SET);
    ok(w == 2 && read(attr, cells, 4) == 4 && cells[0] == 'X' && cells[1] == 0x07 &&
           cells[2] == 'Y' && cells[3] == 0x07,
       "a text write at offset 30 fills row 1's first cells, attributes kept");
    lseek(attr, 4 + 2 * 2 + 1, SEEK_SET);
    w = write(attr, "\x1e", 1);
    lseek(attr, 4 + 2 * 2, SEEK_SET);
    ok(w == 1 && read(attr, cells, 2) == 2 && cells[0] == 'c' && cells[1] == 0x1e,
       "one byte at an odd offset changes only the attribute of its cell (%#x %#x)", cells[0],
       cells[1]);
    lseek(attr, 0, SEEK_END);
    int r_end = read(attr, cells, 4), w_end = write(attr, "zz", 2);
    ok(r_end == 0 && w_end == 0, "at the end: 0 bytes read, 0 written (%d %d)", r_end, w_end);
    lseek(text, 0, SEEK_END);
    is_int((int)lseek(text, -1200, SEEK_CUR), 0, "a seek back from the end by the size: 0");

    ioctl(fd, TCSETS, &saved);
    write(fd, "\033[H\033[2J", 7);
    close(text);
    close(attr);
    close(fd);
    vt(home_fd, VT_DISALLOCATE, number);
}

/* The rights of the console requests, seen by a process of user 1000 whose controlling terminal
   is /dev/tty2 (it opened it as a session leader): on that terminal a request that needs the
   basic right gets past the check (and fails on its argument, or does what changes nothing),
   on /dev/tty1 it gets EPERM; queries need no right; the switch lock and the message
   redirection need root or the administration capability even on its own terminal. The child
   sends both results of each row through a pipe. */
static const struct {
    unsigned cmd;
    unsigned long arg;
    int other, own;
    const char *what;
} rights_table[] = {
    { KDSETMODE, KD_TEXT, -EPERM, 0, "KDSETMODE" },
    { PIO_SCRNMAP, 0, -EPERM, -EFAULT, "PIO_SCRNMAP" },
    { PIO_UNISCRNMAP, 0, -EPERM, -EFAULT, "PIO_UNISCRNMAP" },
    { PIO_UNIMAPCLR, 0, -EPERM, -EFAULT, "PIO_UNIMAPCLR" },
    { PIO_CMAP, 0, -EPERM, -EFAULT, "PIO_CMAP" },
    { PIO_FONT, 0, -EPERM, -EINVAL, "PIO_FONT (no data)" },
    { VT_SETMODE, 0, -EPERM, -EFAULT, "VT_SETMODE" },
    { VT_RELDISP, 0, -EPERM, -EINVAL, "VT_RELDISP (automatic switching)" },
    { VT_ACTIVATE, 64, -EPERM, -ENXIO, "VT_ACTIVATE 64" },
    { VT_WAITACTIVE, 64, -EPERM, -ENXIO, "VT_WAITACTIVE 64" },
    { VT_RESIZE, 0, -EPERM, -EFAULT, "VT_RESIZE" },
    { VT_RESIZEX, 0, -EPERM, -EFAULT, "VT_RESIZEX" },
    { KIOCSOUND, 0, -EPERM, 0, "KIOCSOUND" },
    { KDMKTONE, 0, -EPERM, 0, "KDMKTONE" },
    { KDSKBMODE, 9, -EPERM, -EINVAL, "KDSKBMODE 9" },
    { TIOCTAVRO, 0, -EPERM, -EFAULT, "TIOCTAVRO (needs its own terminal)" },
    { VT_LOCKSWITCH, 0, -EPERM, -EPERM, "VT_LOCKSWITCH (root only)" },
    { VT_UNLOCKSWITCH, 0, -EPERM, -EPERM, "VT_UNLOCKSWITCH (root only)" },
    { KDGETMODE, 0, -EFAULT, -EFAULT, "KDGETMODE (no right needed)" },
    { GIO_CMAP, 0, -EFAULT, -EFAULT, "GIO_CMAP (no right needed)" },
    { VT_GETMODE, 0, -EFAULT, -EFAULT, "VT_GETMODE (no right needed)" },
    { VT_OPENQRY, 0, -EFAULT, -EFAULT, "VT_OPENQRY (no right needed)" },
    { VT_DISALLOCATE, 64, -ENXIO, -ENXIO, "VT_DISALLOCATE 64 (no right needed)" },
};
#define RIGHTS_ROWS (sizeof rights_table / sizeof rights_table[0])

static void rights(int fd)
{
    int pipefd[2];
    int got[RIGHTS_ROWS + 1][2];
    memset(got, 0x55, sizeof got);
    pid_t child = pipe(pipefd) == 0 ? fork() : -1;
    if (child == 0) {
        close(pipefd[0]);
        setsid();
        int own = open("/dev/tty2", O_RDWR, 0);
        if (own < 0 || setuid(1000) != 0)
            _exit(1);
        for (unsigned i = 0; i < RIGHTS_ROWS; i++) {
            got[i][0] = vt(fd, rights_table[i].cmd, rights_table[i].arg);
            got[i][1] = vt(own, rights_table[i].cmd, rights_table[i].arg);
        }
        /* Redirecting the kernel's messages needs the capability on any terminal. */
        unsigned char redirect[2] = { 11, 0 };
        got[RIGHTS_ROWS][0] = vt(fd, TIOCTAVRO, (unsigned long)redirect);
        got[RIGHTS_ROWS][1] = vt(own, TIOCTAVRO, (unsigned long)redirect);
        _exit(write(pipefd[1], got, sizeof got) == (int)sizeof got ? 0 : 1);
    }
    if (child > 0) {
        close(pipefd[1]);
        int n = read(pipefd[0], got, sizeof got);
        int status = -1;
        waitpid(child, &status, 0);
        close(pipefd[0]);
        if (n != (int)sizeof got || status != 0)
            memset(got, 0x55, sizeof got);
    }
    for (unsigned i = 0; i < RIGHTS_ROWS; i++)
        ok(got[i][0] == rights_table[i].other && got[i][1] == rights_table[i].own,
           "%s: %d on another terminal, %d on its own", rights_table[i].what, got[i][0],
           got[i][1]);
    ok(got[RIGHTS_ROWS][0] == -EPERM && got[RIGHTS_ROWS][1] == -EPERM,
       "TIOCTAVRO 11 without the capability: EPERM on either (%d, %d)", got[RIGHTS_ROWS][0],
       got[RIGHTS_ROWS][1]);
}

int main(void)
{
    int here = on_this_system();
    int fd = here ? open("/dev/tty1", O_RDWR | O_NOCTTY, 0) : -1;
    if (fd < 0) {
        skip(TESTS + KEYBOARD_TESTS + DISPLAY_TESTS + SWITCH_TESTS + RIGHTS_TESTS +
                 SELECTION_TESTS + SCREEN_TESTS,
             here ? "no /dev/tty1" : "no virtual consoles on the host");
        return done_testing();
    }

    /* Console 0 is open here: the first console not in use is a later one. */
    int query = -1;
    is_int(vt(fd, VT_OPENQRY, (unsigned long)&query), 0, "VT_OPENQRY answers");
    ok((query >= 2 && query <= 63) || query == 255, "VT_OPENQRY: %d, not console 1 (open)", query);

    struct vt_stat st;
    memset(&st, 0xff, sizeof st);
    is_int(vt(fd, VT_GETSTATE, (unsigned long)&st), 0, "VT_GETSTATE answers");
    ok(st.v_active >= 1 && st.v_active <= 63 && (st.v_state & 3) == 3,
       "VT_GETSTATE: active %u, state %#x (bit 0 always, bit 1 for console 1 in use)",
       st.v_active, st.v_state);

    /* Console numbers count from 1: 0 and 64 are no console. */
    static const struct {
        unsigned cmd;
        unsigned long arg;
        const char *what;
    } range[] = {
        { VT_ACTIVATE, 0, "VT_ACTIVATE 0" },   { VT_ACTIVATE, 64, "VT_ACTIVATE 64" },
        { VT_WAITACTIVE, 0, "VT_WAITACTIVE 0" }, { VT_WAITACTIVE, 64, "VT_WAITACTIVE 64" },
    };
    for (unsigned i = 0; i < sizeof range / sizeof range[0]; i++)
        is_int(vt(fd, range[i].cmd, range[i].arg), -ENXIO, "%s: ENXIO", range[i].what);
    /* The foreground console: activating it changes nothing, waiting for it returns at once. */
    ok(vt(fd, VT_ACTIVATE, st.v_active) == 0 && vt(fd, VT_WAITACTIVE, st.v_active) == 0,
       "VT_ACTIVATE and VT_WAITACTIVE of the foreground console %u", st.v_active);

    /* The switching mode: only automatic and process-controlled; the third signal is not kept. */
    struct vt_mode m0, m;
    memset(&m0, 0x55, sizeof m0);
    ok(vt(fd, VT_GETMODE, (unsigned long)&m0) == 0 && m0.mode == VT_AUTO,
       "VT_GETMODE: automatic switching (%d)", m0.mode);
    m = (struct vt_mode){ 2, 0, 10, 12, 0 };
    is_int(vt(fd, VT_SETMODE, (unsigned long)&m), -EINVAL, "VT_SETMODE of mode 2: EINVAL");
    struct vt_mode kept;
    memset(&kept, 0x55, sizeof kept);
    ok(vt(fd, VT_GETMODE, (unsigned long)&kept) == 0 && kept.mode == VT_AUTO && kept.relsig == 0,
       "and the switching mode is left as it was (%d %d)", kept.mode, kept.relsig);
    m = (struct vt_mode){ VT_PROCESS, 1, 10, 12, 5 };
    struct vt_mode back;
    memset(&back, 0x55, sizeof back);
    ok(vt(fd, VT_SETMODE, (unsigned long)&m) == 0 &&
           vt(fd, VT_GETMODE, (unsigned long)&back) == 0 && back.mode == VT_PROCESS &&
           back.waitv == 1 && back.relsig == 10 && back.acqsig == 12 && back.frsig == 0,
       "VT_SETMODE of process control reads back with the third signal 0 (%d %d %d %d %d)",
       back.mode, back.waitv, back.relsig, back.acqsig, back.frsig);
    m = (struct vt_mode){ VT_AUTO, 0, 0, 0, 0 };
    vt(fd, VT_SETMODE, (unsigned long)&m);

    /* The display mode: 2 and 3 count as text, others than 0 and 1 are refused. */
    int mode = -1;
    ok(vt(fd, KDGETMODE, (unsigned long)&mode) == 0 && mode == KD_TEXT, "KDGETMODE: text (%d)", mode);
    is_int(vt(fd, KDSETMODE, 7), -EINVAL, "KDSETMODE 7: EINVAL");
    mode = -1;
    ok(vt(fd, KDSETMODE, KD_GRAPHICS) == 0 && vt(fd, KDGETMODE, (unsigned long)&mode) == 0 &&
           mode == KD_GRAPHICS,
       "KDSETMODE of graphics reads back (%d)", mode);
    mode = -1;
    ok(vt(fd, KDSETMODE, 3) == 0 && vt(fd, KDGETMODE, (unsigned long)&mode) == 0 &&
           mode == KD_TEXT,
       "KDSETMODE 3 counts as text (%d)", mode);
    vt(fd, KDSETMODE, KD_TEXT);

    unsigned char type = 0;
    ok(vt(fd, KDGKBTYPE, (unsigned long)&type) == 0 && type == 2, "KDGKBTYPE: 2 (%u)", type);
    is_int(vt(fd, KDMAPDISP, 0), -EINVAL, "KDMAPDISP: EINVAL");
    /* Requests the console does not have (the I/O-port ones of machines with ports, and one
       past the switching requests) go on to the line discipline, which has none either. */
    static const unsigned unknown[] = { 0x4B34, 0x4B35, 0x4B36, 0x4B37, 0x4B3D, 0x5604, 0x560D };
    int refused = 0;
    for (unsigned i = 0; i < sizeof unknown / sizeof unknown[0]; i++)
        refused += vt(fd, unknown[i], 0x3f8) == -EINVAL;
    is_int(refused, sizeof unknown / sizeof unknown[0], "requests the console lacks: EINVAL");
    keyboard(fd);
    display(fd, &st);
    switching(fd, st.v_active);
    rights(fd);
    selection(fd, st.v_active);
    screen_memory(fd);
    close(fd);
    return done_testing();
}
