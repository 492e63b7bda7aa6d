/* The panel's frame buffer and the console's screen devices as a program sees them: /dev/fb0's
   fixed and variable information, the geometry requests the driver accepts, rounds or refuses,
   the colour-map ioctls with their faults, panning, blanking and the console map, reading and
   writing at the end of frame memory, a mapping of frame memory that shows what write() put
   there, the sizes of /dev/vcs1 and /dev/vcsa1, and the console font requests with their
   errors.

   The device exists only on the system itself: under qemu-mipsel (no /dev/fb0 on the host) every
   test is skipped. */
#include <abi/fb.h>
#include <abi/vt.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <tap.h>
#include <termios.h>
#include <unistd.h>

#define NTESTS 116
#define FB_LEN 0x28000

static int fb = -1;

/* The call's result, or -errno. */
static long res(long r)
{
    return r < 0 ? -errno : r;
}

static void fixed_info(void)
{
    struct fb_fix_info fix;
    memset(&fix, 0x5a, sizeof fix);
    is_int(res(ioctl(fb, FB_GET_FIX, &fix)), 0, "FB_GET_FIX");
    is_str(fix.id, "Simple FB", "identification \"Simple FB\"");
    is_int(fix.smem_start, 0xAA200000u, "frame memory reported at 0xAA200000");
    is_int(fix.smem_len, FB_LEN, "0x28000 bytes of frame memory");
    is_int(fix.line_length, 512, "512 bytes per line");
    is_int(fix.visual, FB_VISUAL_TRUECOLOR, "true colour");
    is_int(fix.type, FB_TYPE_PACKED_PIXELS, "packed pixels");
    ok(fix.mmio_start == 0 && fix.mmio_len == 0, "no register area");
    ok(fix.xpanstep == 1 && fix.ypanstep == 1 && fix.ywrapstep == 1, "pan and wrap steps 1");
    errno = 0;
    is_int(res(ioctl(fb, FB_GET_FIX, (void *)16)), -EFAULT, "FB_GET_FIX to a bad address: EFAULT");
}

static void variable_info(void)
{
    struct fb_var_info v;
    is_int(res(ioctl(fb, FB_GET_VAR, &v)), 0, "FB_GET_VAR");
    ok(v.xres == 240 && v.yres == 320, "240x320 visible");
    ok(v.xres_virtual == 256 && v.yres_virtual == 320, "256x320 virtual");
    is_int(v.bits_per_pixel, 16, "16 bits per pixel");
    ok(v.red.offset == 11 && v.red.length == 5 && v.green.offset == 5 && v.green.length == 6 &&
           v.blue.offset == 0 && v.blue.length == 5 && v.transp.offset == 0 &&
           v.transp.length == 0,
       "RGB 5-6-5: red 11/5, green 5/6, blue 0/5, no transparency");
    is_int(v.pixclock, 20000, "pixel clock 20000 ps");
}

/* FB_PUT_VAR, tested only (activation 2): what the driver makes of each request. */
static void put_var_table(void)
{
    static const struct {
        unsigned xres, yres, vxres, vyres, bpp;
        int result;
        unsigned got_bpp, got_vxres, got_vyres, got_xres;
        const char *what;
    } cases[] = {
        { 240, 320, 256, 320, 15, 0, 16, 256, 320, 240, "15 bits per pixel become 16" },
        { 240, 320, 256, 320, 3, 0, 4, 256, 320, 240, "3 bits per pixel become 4" },
        { 240, 320, 256, 320, 33, -EINVAL, 0, 0, 0, 0, "33 bits per pixel: EINVAL" },
        { 240, 320, 256, 321, 16, -ENOMEM, 0, 0, 0, 0, "virtual 256x321 at 16: ENOMEM" },
        { 240, 160, 512, 160, 16, 0, 16, 512, 160, 240, "240x160 in 512x160 fits exactly" },
        { 240, 320, 512, 160, 16, -ENOMEM, 0, 0, 0, 0,
          "virtual 512x160 is raised to 320 lines: ENOMEM" },
        { 0, 320, 0, 320, 16, 0, 16, 1, 320, 1, "width 0 becomes 1, the virtual width too" },
        { 240, 320, 256, 320, 32, -ENOMEM, 0, 0, 0, 0, "256x320 at 32 bits: ENOMEM" },
        { 0xffffffffu, 1, 0, 1, 32, -ENOMEM, 0, 0, 0, 0, "a width that wraps: ENOMEM" },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        struct fb_var_info v;
        ioctl(fb, FB_GET_VAR, &v);
        v.xres = cases[i].xres;
        v.yres = cases[i].yres;
        v.xres_virtual = cases[i].vxres;
        v.yres_virtual = cases[i].vyres;
        v.bits_per_pixel = cases[i].bpp;
        v.activate = FB_ACTIVATE_TEST;
        long r = res(ioctl(fb, FB_PUT_VAR, &v));
        if (cases[i].result)
            is_int(r, cases[i].result, "%s", cases[i].what);
        else
            ok(r == 0 && v.bits_per_pixel == cases[i].got_bpp &&
                   v.xres_virtual == cases[i].got_vxres && v.yres_virtual == cases[i].got_vyres &&
                   v.xres == cases[i].got_xres,
               "%s (result %ld, %ux%u in %ux%u at %u)", cases[i].what, r, v.xres, v.yres,
               v.xres_virtual, v.yres_virtual, v.bits_per_pixel);
    }
    struct fb_var_info v;
    ioctl(fb, FB_GET_VAR, &v);
    ok(v.xres == 240 && v.xres_virtual == 256 && v.bits_per_pixel == 16,
       "tested requests changed nothing");
    /* The same mode applied: accepted, nothing to set up again; to every console of the
       device as well, and a depth refused for one is refused for all. */
    v.activate = FB_ACTIVATE_NOW;
    is_int(res(ioctl(fb, FB_PUT_VAR, &v)), 0, "the current mode applied again");
    v.activate = FB_ACTIVATE_ALL;
    is_int(res(ioctl(fb, FB_PUT_VAR, &v)), 0, "the current mode applied to every console");
    v.bits_per_pixel = 33;
    is_int(res(ioctl(fb, FB_PUT_VAR, &v)), -EINVAL, "33 bits per pixel for every console: EINVAL");
    ioctl(fb, FB_GET_VAR, &v);
    is_int(v.bits_per_pixel, 16, "still 16 bits per pixel");
    /* A test for every console tests them all and changes none. */
    struct fb_var_info keep = v;
    v.yres = 160;
    v.activate = FB_ACTIVATE_ALL | FB_ACTIVATE_TEST;
    is_int(res(ioctl(fb, FB_PUT_VAR, &v)), 0, "240x160 tested for every console");
    ioctl(fb, FB_GET_VAR, &v);
    if (!is_int(v.yres, 320, "still 320 lines")) {
        keep.activate = FB_ACTIVATE_ALL;
        ioctl(fb, FB_PUT_VAR, &keep);
    }
    errno = 0;
    is_int(res(ioctl(fb, FB_PUT_VAR, (void *)16)), -EFAULT, "FB_PUT_VAR from a bad address: EFAULT");
    /* Applied: 160 visible lines make the console 160 / font height rows (its screen device
       says so), the variable information keeps the mode; 320 lines give 320 / font height. The
       console set up again takes the font (and Unicode map) of another console on the panel
       (the first that has one), which need not be 8 lines high: the built-in font and the
       default map are put back after. The requests go to the foreground console (/dev/tty0,
       /dev/vcsa), the one this program's requests on /dev/fb0 apply to. */
    static const unsigned lines[] = { 160, 320 };
    int t1 = open("/dev/tty0", O_RDWR | O_NOCTTY, 0);
    for (int i = 0; i < 2; i++) {
        ioctl(fb, FB_GET_VAR, &v);
        v.yres = lines[i];
        v.activate = FB_ACTIVATE_NOW;
        long r = res(ioctl(fb, FB_PUT_VAR, &v));
        struct fb_var_info now;
        ioctl(fb, FB_GET_VAR, &now);
        struct console_font_op f = { KD_FONT_OP_GET, 0, 32, 32, 512, 0 };
        ioctl(t1, KDFONTOP, &f);
        unsigned char h[4] = { 0 };
        int a = open("/dev/vcsa", O_RDONLY, 0);
        read(a, h, 4);
        close(a);
        ok(r == 0 && now.yres == lines[i] && now.yres_virtual == 320 && f.height &&
               h[0] == lines[i] / f.height && h[1] == 240 / f.width,
           "%u lines applied: %ld, %u lines read back, console %ux%u in a %ux%u font", lines[i],
           r, now.yres, h[1], h[0], f.width, f.height);
    }
    ioctl(t1, PIO_FONTRESET, 0);
    close(t1);
}

static void other_ioctls(void)
{
    struct fb_var_info v;
    ioctl(fb, FB_GET_VAR, &v);
    is_int(res(ioctl(fb, FB_PAN, &v)), -EINVAL, "FB_PAN with offsets 0: the driver's EINVAL");
    is_int(res(ioctl(fb, FB_BLANK, (void *)0)), 0, "FB_BLANK through the driver's hook");
    is_int(res(ioctl(fb, 0x4603, &v)), -EINVAL, "0x4603 goes to the driver: EINVAL");
    is_int(res(ioctl(fb, 0x4699, &v)), -EINVAL, "a code outside the table: EINVAL");
    static const struct {
        unsigned cmd, console, fbidx;
        int result;
        const char *what;
    } map[] = {
        { FB_GET_CON2FB, 0, 9, -EINVAL, "FB_GET_CON2FB of console 0: EINVAL" },
        { FB_GET_CON2FB, 64, 9, -EINVAL, "FB_GET_CON2FB of console 64: EINVAL" },
        { FB_GET_CON2FB, 63, 9, 0, "FB_GET_CON2FB of console 63" },
        { FB_PUT_CON2FB, 64, 0, -EINVAL, "FB_PUT_CON2FB of console 64: EINVAL" },
        { FB_PUT_CON2FB, 1, 1, -EINVAL, "FB_PUT_CON2FB to an empty device slot: EINVAL" },
        { FB_PUT_CON2FB, 1, 32, -EINVAL, "FB_PUT_CON2FB to device 32: EINVAL" },
        { FB_PUT_CON2FB, 0, 0, 0, "FB_PUT_CON2FB of every console to the device they are on" },
    };
    for (unsigned i = 0; i < sizeof map / sizeof map[0]; i++) {
        struct fb_con2fb_entry e = { map[i].console, map[i].fbidx };
        long r = res(ioctl(fb, map[i].cmd, &e));
        if (map[i].cmd == FB_GET_CON2FB && !map[i].result)
            ok(r == 0 && e.framebuffer == 0, "%s: device 0", map[i].what);
        else
            is_int(r, map[i].result, "%s", map[i].what);
    }
}

static void colour_maps(void)
{
    unsigned short r[16], g[16], b[16];
    struct fb_colormap m = { 0, 16, (unsigned)r, (unsigned)g, (unsigned)b, 0 };
    is_int(res(ioctl(fb, FB_GET_CMAP, &m)), 0, "FB_GET_CMAP of 16 registers");
    /* The console's palette is in the registers: register 1 is its blue (0, 0, 170), register
       15 white, each component cut to the bits 5-6-5 keeps. */
    ok(r[1] == 0 && g[1] == 0 && b[1] == 0xa8a8, "register 1: blue 0xA8A8 (%04x %04x %04x)", r[1],
       g[1], b[1]);
    ok(r[15] == 0xf8f8 && g[15] == 0xfcfc && b[15] == 0xf8f8, "register 15: white (%04x %04x %04x)",
       r[15], g[15], b[15]);
    m.start = 8;
    m.len = 16;
    memset(r, 0, sizeof r);
    is_int(res(ioctl(fb, FB_GET_CMAP, &m)), 0, "FB_GET_CMAP past the 16 registers stops there");
    ok(r[7] == 0xf8f8 && r[8] == 0, "only registers 8-15 were read");
    m.start = 0x80000000u;
    is_int(res(ioctl(fb, FB_GET_CMAP, &m)), -EINVAL, "a negative first register: EINVAL");
    m.start = 0;
    m.red = 16;
    is_int(res(ioctl(fb, FB_GET_CMAP, &m)), -EFAULT, "FB_GET_CMAP into a bad array: EFAULT");
    is_int(res(ioctl(fb, FB_PUT_CMAP, &m)), -EFAULT, "FB_PUT_CMAP from a bad array: EFAULT");
    is_int(res(ioctl(fb, FB_GET_CMAP, (void *)16)), -EFAULT, "a bad header: EFAULT");
    /* A transparency array: read as 0 (the panel has none); a bad one is a fault both ways. */
    unsigned short t[16];
    memset(t, 0xee, sizeof t);
    struct fb_colormap mt = { 0, 16, (unsigned)r, (unsigned)g, (unsigned)b, (unsigned)t };
    is_int(res(ioctl(fb, FB_GET_CMAP, &mt)), 0, "FB_GET_CMAP with a transparency array");
    ok(t[0] == 0 && t[15] == 0, "transparency 0 (%04x %04x)", t[0], t[15]);
    mt.transp = 16;
    is_int(res(ioctl(fb, FB_GET_CMAP, &mt)), -EFAULT, "FB_GET_CMAP into a bad transparency array: EFAULT");
    is_int(res(ioctl(fb, FB_PUT_CMAP, &mt)), -EFAULT, "FB_PUT_CMAP from a bad transparency array: EFAULT");
    /* Register 1 to pure red and back. */
    m.red = (unsigned)r;
    m.start = 1;
    m.len = 1;
    unsigned short saved[3];
    ioctl(fb, FB_GET_CMAP, &m);
    saved[0] = r[0], saved[1] = g[0], saved[2] = b[0];
    r[0] = 0xffff, g[0] = 0, b[0] = 0;
    is_int(res(ioctl(fb, FB_PUT_CMAP, &m)), 0, "FB_PUT_CMAP of register 1");
    r[0] = g[0] = b[0] = 1;
    ioctl(fb, FB_GET_CMAP, &m);
    ok(r[0] == 0xf8f8 && g[0] == 0 && b[0] == 0, "register 1 reads back red (%04x %04x %04x)", r[0],
       g[0], b[0]);
    r[0] = saved[0], g[0] = saved[1], b[0] = saved[2];
    ioctl(fb, FB_PUT_CMAP, &m);
    /* The console's palette reaches the registers in the display's colour order: ANSI colour
       1 (red) is register 4. ESC ] P sets it, ESC ] R puts the default back. */
    int t1 = open("/dev/tty1", O_RDWR | O_NOCTTY, 0);
    m.start = 4;
    write(t1, "\033]P1102030", 10);
    ioctl(fb, FB_GET_CMAP, &m);
    ok(r[0] == 0x1010 && g[0] == 0x2020 && b[0] == 0x3030,
       "ESC ] P of colour 1 sets register 4 (%04x %04x %04x)", r[0], g[0], b[0]);
    write(t1, "\033]R", 3);
    ioctl(fb, FB_GET_CMAP, &m);
    ok(r[0] == 0xa8a8 && g[0] == 0 && b[0] == 0, "ESC ] R: register 4 red again (%04x %04x %04x)",
       r[0], g[0], b[0]);
    close(t1);
}

static void read_write(void)
{
    unsigned char buf[8] = { 1, 2, 3, 4 };
    is_int(lseek(fb, FB_LEN, SEEK_SET), FB_LEN, "seek to the end of frame memory");
    is_int(res(read(fb, buf, 4)), 0, "reading at the end: 0");
    is_int(res(write(fb, buf, 4)), -ENOSPC, "writing at the end: ENOSPC");
    lseek(fb, FB_LEN - 2, SEEK_SET);
    is_int(res(write(fb, buf, 4)), 2, "a write past the end writes the part that fits");
    lseek(fb, FB_LEN - 2, SEEK_SET);
    memset(buf, 0, 4);
    ok(res(read(fb, buf, 4)) == 2 && buf[0] == 1 && buf[1] == 2, "and reads back");
    /* 4 GiB past the start is past the end, not the start again. */
    unsigned char first[4], now[4];
    pread(fb, first, 4, 0);
    is_int(res(pread(fb, now, 4, 0x100000000LL)), 0, "reading 4 GiB in: 0");
    for (int i = 0; i < 4; i++)
        buf[i] = (unsigned char)~first[i];
    is_int(res(pwrite(fb, buf, 4, 0x100000000LL)), -ENOSPC, "writing 4 GiB in: ENOSPC");
    is_int(res(pwrite(fb, buf, 4, FB_LEN + 1)), -ENOSPC, "writing past the end: ENOSPC");
    ok(pread(fb, now, 4, 0) == 4 && !memcmp(first, now, 4), "and the start of frame memory unchanged");
    lseek(fb, 0, SEEK_SET);
    is_int(res(read(fb, (void *)16, 4)), -EFAULT, "a read into a bad buffer: EFAULT");
    is_int(res(write(fb, (void *)16, 4)), -EFAULT, "a write from a bad buffer: EFAULT");
}

static void mapping(void)
{
    unsigned char *p = mmap(0, FB_LEN, PROT_READ | PROT_WRITE, MAP_SHARED, fb, 0);
    if (!ok(p != MAP_FAILED, "mmap of the whole frame memory")) {
        skip(3, "no mapping");
    } else {
        /* The last line's last pixels, below the text: what write() puts there shows in the
           mapping, and what the mapping stores read() gives back. */
        unsigned char pat[4] = { 0x12, 0x34, 0x56, 0x78 }, got[4] = { 0 };
        lseek(fb, FB_LEN - 8, SEEK_SET);
        write(fb, pat, 4);
        ok(!memcmp(p + FB_LEN - 8, pat, 4), "the mapping shows frame memory (%02x%02x%02x%02x)",
           p[FB_LEN - 8], p[FB_LEN - 7], p[FB_LEN - 6], p[FB_LEN - 5]);
        p[FB_LEN - 4] = 0x9a;
        p[FB_LEN - 3] = 0xbc;
        lseek(fb, FB_LEN - 4, SEEK_SET);
        read(fb, got, 2);
        ok(got[0] == 0x9a && got[1] == 0xbc, "stores through the mapping reach frame memory");
        is_int(munmap(p, FB_LEN), 0, "munmap");
    }
    errno = 0;
    p = mmap(0, 4096, PROT_READ, MAP_SHARED, fb, FB_LEN);
    ok(p == MAP_FAILED && errno == EINVAL, "mmap of the (empty) register area: EINVAL");
    errno = 0;
    p = mmap(0, FB_LEN + 4096, PROT_READ, MAP_SHARED, fb, 0);
    ok(p == MAP_FAILED && errno == EINVAL, "mmap longer than frame memory: EINVAL");
    /* By page offset: the last page of frame memory, and an offset past 0xFFFFF pages. */
    p = mmap2(0, 4096, PROT_READ, MAP_SHARED, fb, FB_LEN / 4096 - 1);
    ok(p != MAP_FAILED, "mmap2 of the last page of frame memory");
    if (p != MAP_FAILED)
        munmap(p, 4096);
    errno = 0;
    p = mmap2(0, 4096, PROT_READ, MAP_SHARED, fb, 0x100000);
    ok(p == MAP_FAILED && errno == EINVAL, "mmap2 at page 0x100000: EINVAL");
}

static void proc_file(void)
{
    char buf[64] = { 0 };
    int p = open("/proc/fb", O_RDONLY, 0);
    long n = read(p, buf, sizeof buf - 1);
    is_str(n > 0 ? buf : "", "0 Simple FB\n", "/proc/fb lists device 0");
    close(p);
}

static void screen_devices(void)
{
    int t = open("/dev/vcs1", O_RDONLY, 0), a = open("/dev/vcsa1", O_RDONLY, 0);
    is_int(lseek(t, 0, SEEK_END), 1200, "/dev/vcs1 holds 30x40 = 1200 bytes");
    is_int(lseek(a, 0, SEEK_END), 2404, "/dev/vcsa1 holds 4 + 2 x 1200 = 2404 bytes");
    is_int(res(lseek(a, 2405, SEEK_SET)), -EINVAL, "seeking past it: EINVAL");
    unsigned char h[4];
    lseek(a, 0, SEEK_SET);
    ok(read(a, h, 4) == 4 && h[0] == 40 && h[1] == 30, "its header: 40 rows, 30 columns");
    close(t);
    close(a);
}

static long font_op(int fd, unsigned op, unsigned w, unsigned h, unsigned count, void *data)
{
    struct console_font_op f = { op, 0, w, h, count, (unsigned)data };
    return res(ioctl(fd, KDFONTOP, &f));
}

/* The rows and columns of console 2 as its screen device's header and its terminal give them. */
static int console2_size(int t, unsigned *rows, unsigned *cols)
{
    unsigned char h[4] = { 0 };
    struct winsize ws = { 0 };
    int a = open("/dev/vcsa2", O_RDONLY, 0);
    long n = read(a, h, 4);
    close(a);
    ioctl(t, TIOCGWINSZ, &ws);
    *rows = h[0];
    *cols = h[1];
    return n == 4 && ws.ws_row == h[0] && ws.ws_col == h[1];
}

/* A font of another size resizes the console to the panel's 240x320 pixels in its cells, and a
   get gives the glyphs back in the exchange format of its width (1 byte a row up to 8 pixels, 2
   up to 16); the built-in font again gives 30x40. */
static void font_sizes(int t)
{
    static const struct {
        unsigned w, h, rows, cols;
    } sizes[] = {
        { 4, 8, 40, 60 }, { 16, 16, 20, 15 }, { 12, 16, 20, 20 }, { 8, 16, 20, 30 }, { 16, 32, 10, 15 },
    };
    static unsigned char in[256 * 64], out[256 * 64];
    for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        unsigned w = sizes[i].w, h = sizes[i].h, bpr = (w + 7) / 8, rows, cols;
        memset(in, 0, sizeof in);
        for (unsigned g = 0; g < 256; g++)
            for (unsigned r = 0; r < h * bpr; r++)
                in[g * 32 * bpr + r] = (unsigned char)(g + 3 * r + 1);
        long set = font_op(t, KD_FONT_OP_SET, w, h, 256, in);
        int sized = console2_size(t, &rows, &cols);
        ok(set == 0 && sized && rows == sizes[i].rows && cols == sizes[i].cols,
           "a %ux%u font: result %ld, console %ux%u (want %ux%u)", w, h, set, cols, rows,
           sizes[i].cols, sizes[i].rows);
        struct console_font_op f = { KD_FONT_OP_GET, 0, 32, 32, 256, (unsigned)out };
        memset(out, 0xee, sizeof out);
        long got = res(ioctl(t, KDFONTOP, &f));
        ok(got == 0 && f.width == w && f.height == h && !memcmp(in, out, 256 * 32 * bpr),
           "  read back: %ux%u, the same %u-byte glyphs", f.width, f.height, 32 * bpr);
    }
    unsigned rows, cols;
    is_int(font_op(t, KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0), 0, "the built-in font again");
    ok(console2_size(t, &rows, &cols) && rows == 40 && cols == 30, "console 30x40 again (%ux%u)",
       cols, rows);
}

static void fonts(void)
{
    int t = open("/dev/tty2", O_RDWR | O_NOCTTY, 0);
    static unsigned char glyphs[512 * 128];
    struct console_font_op f = { KD_FONT_OP_GET, 0, 32, 32, 512, (unsigned)glyphs };
    memset(glyphs, 0xee, sizeof glyphs);
    is_int(res(ioctl(t, KDFONTOP, &f)), 0, "font get");
    ok(f.width == 8 && f.height == 8 && f.charcount == 256, "the built-in 8x8 font of 256 glyphs");
    int zero = 1;
    for (int i = 8; i < 32; i++)
        zero &= glyphs[0xdb * 32 + i] == 0;
    ok(zero && glyphs[0xdb * 32] == 0xff && glyphs[0xdb * 32 + 7] == 0xff,
       "32-byte glyphs, rows 8-31 zero (the full block)");
    static const struct {
        unsigned w, h, count;
        int result;
        const char *what;
    } sets[] = {
        { 33, 8, 256, -EINVAL, "width 33: EINVAL" },
        { 8, 8, 128, -EINVAL, "128 glyphs: EINVAL" },
        { 10, 8, 256, -ENXIO, "width 10, which the panel cannot draw: ENXIO" },
        { 8, 33, 256, -EINVAL, "height 33: EINVAL" },
        { 8, 8, 513, -EINVAL, "513 glyphs: EINVAL" },
        { 8, 8, 256, 0, "an 8x8 font of 256 glyphs" },
    };
    for (unsigned i = 0; i < sizeof sets / sizeof sets[0]; i++)
        is_int(font_op(t, KD_FONT_OP_SET, sets[i].w, sets[i].h, sets[i].count, glyphs),
               sets[i].result, "font set, %s", sets[i].what);
    is_int(font_op(t, KD_FONT_OP_SET, 8, 8, 256, (void *)16), -EFAULT, "font set from a bad address");
    is_int(font_op(t, KD_FONT_OP_SET_DEFAULT, 0, 0, 0, "VGA8x8"), 0, "default font VGA8x8");
    is_int(font_op(t, KD_FONT_OP_SET_DEFAULT, 0, 0, 0, "vga8x8"), -ENOENT,
           "default font vga8x8 (names are exact): ENOENT");
    is_int(font_op(t, KD_FONT_OP_SET_DEFAULT, 0, 0, 0, (void *)16), -EFAULT,
           "default font name at a bad address: EFAULT");
    is_int(font_op(t, KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0), 0, "default font by the screen size");
    is_int(font_op(t, KD_FONT_OP_COPY, 0, 99, 0, 0), -ENOTTY, "copy from console 99: ENOTTY");
    is_int(font_op(t, KD_FONT_OP_COPY, 0, 1, 0, 0), 0, "copy from itself");
    is_int(font_op(t, KD_FONT_OP_COPY, 0, 0, 0, 0), 0, "copy from console 0");
    font_sizes(t);
    close(t);
}

int main(void)
{
    plan(NTESTS);
    fb = open("/dev/fb0", O_RDWR, 0);
    if (fb < 0) {
        skip(NTESTS, "no frame buffer here (errno %d): not the device", errno);
        return done_testing();
    }
    fixed_info();
    variable_info();
    put_var_table();
    other_ioctls();
    colour_maps();
    read_write();
    mapping();
    proc_file();
    screen_devices();
    fonts();
    close(fb);
    return done_testing();
}
