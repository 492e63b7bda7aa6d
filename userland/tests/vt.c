/* The virtual-console ioctls as programs see them on /dev/tty1: the console queries
   (VT_OPENQRY, VT_GETSTATE), the switching requests and their range checks (VT_ACTIVATE,
   VT_WAITACTIVE), the switching mode (VT_SETMODE, VT_GETMODE), the display mode (KDSETMODE,
   KDGETMODE) and the keyboard type. The consoles exist only on the system itself: under
   qemu-mipsel (no console on the host) every test is skipped. Nothing is left changed: the
   display and switching modes are put back, and the only console activated is the one already
   in the foreground. */
#include <abi/vt.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <tap.h>
#include <unistd.h>

#define TESTS 18

/* The ioctl's result, or minus its errno. */
static int vt(int fd, unsigned cmd, unsigned long arg)
{
    int r = ioctl(fd, cmd, (void *)arg);
    return r < 0 ? -errno : r;
}

int main(void)
{
    char version[32] = "";
    int pfd = open("/proc/version", O_RDONLY, 0);
    int here = pfd >= 0 && read(pfd, version, sizeof version) > 14 &&
               !strncmp(version, "Tavro version ", 14);
    close(pfd);
    int fd = here ? open("/dev/tty1", O_RDWR | O_NOCTTY, 0) : -1;
    if (fd < 0) {
        skip(TESTS, here ? "no /dev/tty1" : "no virtual consoles on the host");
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
    close(fd);
    return done_testing();
}
