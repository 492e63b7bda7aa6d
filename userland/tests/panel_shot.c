/* Puts one known screen on the panel for a screenshot, then halts the machine: run as process 1
   (init=/bin/panel_shot CASE) with the serial line as the console. The foreground console's
   cells are printed on the serial line ("panel-vcsa" lines: the /dev/vcsa image in hex), so that
   tests/console/panel.py can render what the panel must show and compare it with the
   emulator's picture at the halt. The cursor is shown then: the last write re-arms it and the
   program waits 0.1 s, within the blink's first 0.4 s on.

   Cases: colours (every colour and the reverse, underline and bold renditions), scroll (a
   full-screen scroll by redrawing, 60 lines of changing attributes), lastcell (a character in
   the last cell, the cursor on it), userfont (a loaded font: the built-in glyphs mirrored),
   switch (console 2 shown after VT_ACTIVATE), blank (the screen blanked by its timer), unblank
   (blanked, written to, then unblanked by ESC [ 13 ]: the whole text comes back), scrollback
   (the view scrolled back half a screen by a button press: /dev/vcsa reads what it shows, and
   the cursor, below the view, is not drawn), scrollback_write (the same, then a write: the
   live screen comes back with it). */
#include <abi/reboot.h>
#include <abi/vt.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

struct timespec {
    long tv_sec;
    long tv_nsec;
};

static void nap(long ms)
{
    struct timespec t = { ms / 1000, (ms % 1000) * 1000000 };
    nanosleep(&t, 0);
}

static void put(int fd, const char *s)
{
    write(fd, s, strlen(s));
}

static void activate(int fd, int n)
{
    ioctl(fd, VT_ACTIVATE, (void *)(long)n);
    ioctl(fd, VT_WAITACTIVE, (void *)(long)n);
}

static void dump_screen(void)
{
    static unsigned char img[4 + 2 * 256 * 64];
    int a = open("/dev/vcsa", O_RDONLY, 0);
    int n = read(a, img, sizeof img);
    close(a);
    for (int off = 0; off < n; off += 64) {
        char line[16 + 128 + 2];
        int k = snprintf(line, sizeof line, "panel-vcsa ");
        for (int i = off; i < n && i < off + 64; i++)
            k += snprintf(line + k, sizeof line - k, "%02x", img[i]);
        line[k++] = '\n';
        write(1, line, k);
    }
    /* Everything out on the serial line before the halt. */
    ioctl(1, TCSBRK, (void *)1);
}

static void colours(int t)
{
    char buf[64];
    for (int i = 0; i < 8; i++) {
        snprintf(buf, sizeof buf, "\033[3%dmfg%d \033[1mbold%d\033[0m \033[4%dmbg%d\033[0m\r\n", i, i, i, i, i);
        put(t, buf);
    }
    put(t, "\033[7mreverse\033[0m \033[4munderline\033[0m \033[1mbold\033[0m\r\n");
    put(t, "\033[1;4;7mall three\033[0m \033[2mhalf\033[0m \033[5mblink\033[0m\r\n");
    put(t, "\033[33;44mX\033[7mY\033[0m \033[1;37;41m white on red \033[0m");
}

static void scroll(int t)
{
    char buf[64];
    for (int i = 0; i < 60; i++) {
        snprintf(buf, sizeof buf, "%sline %02d %s\033[0m %c%c%c\r\n", i % 3 ? "" : "\033[32m", i,
                i % 5 ? "same text" : "\033[7mreverse", 'a' + i % 26, 'a' + (i * 7) % 26,
                'a' + (i * 3) % 26);
        put(t, buf);
    }
    put(t, "end");
}

static void lastcell(int t)
{
    put(t, "top left\033[20;10Hmiddle\033[40;30HX");
}

static unsigned char mirror(unsigned char b)
{
    unsigned char r = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1 << i))
            r |= 0x80 >> i;
    return r;
}

static void userfont(int t)
{
    static unsigned char glyphs[256 * 32];
    struct console_font_op f = { KD_FONT_OP_GET, 0, 8, 32, 256, (unsigned)glyphs };
    ioctl(t, KDFONTOP, &f);
    for (unsigned i = 0; i < sizeof glyphs; i++)
        glyphs[i] = mirror(glyphs[i]);
    f.op = KD_FONT_OP_SET;
    f.height = 8;
    if (ioctl(t, KDFONTOP, &f))
        put(t, "font set failed\r\n");
    put(t, "Mirrored glyphs: ABC abc 0123\r\n\033[1;35m+-*/<>[]{}\033[0m\r\n");
}

static void switched(int t)
{
    int u = open("/dev/tty2", O_RDWR | O_NOCTTY, 0);
    put(u, "\033cthis is console 2\r\n\033[36mcyan on the second console");
    activate(t, 2);
    close(u);
}

/* 70 lines, every fourth in colour, then the buttons' cursor-up key (mapped to the scroll-back
   function here) is pressed once by the emulator's button script: the view goes back half a
   screen (20 rows), the ring's last 20 rows above the live screen's first 20. */
static void scrollback(int t)
{
    char buf[64];
    for (int i = 0; i < 70; i++) {
        snprintf(buf, sizeof buf, "%sline %02d%s %c%c\r\n", i % 4 ? "" : "\033[33;44m", i,
                 i % 4 ? "" : "\033[0m", 'a' + i % 26, 'a' + (i * 5) % 26);
        put(t, buf);
    }
    put(t, "live");
    struct kbentry e = { 0, 103, 0x020b }; /* plain map, cursor up: scroll back */
    ioctl(t, KDSKBENT, &e);
    dprintf(1, "panel-shot ready: scrollback\n");
    ioctl(1, TCSBRK, (void *)1);
    nap(1000);
}

static void blank(int t)
{
    put(t, "\033[44mblue text to be blanked\033[0m\r\n\033[9;1]");
}

int main(int argc, char **argv)
{
    const char *c = argc > 1 ? argv[1] : "colours";
    int t = open("/dev/tty1", O_RDWR | O_NOCTTY, 0);
    /* Console 0 without the boot logo: the first switch removes it. */
    activate(t, 2);
    activate(t, 1);
    put(t, "\033c");
    int shown = t;
    if (!strcmp(c, "colours"))
        colours(t);
    else if (!strcmp(c, "scroll"))
        scroll(t);
    else if (!strcmp(c, "lastcell"))
        lastcell(t);
    else if (!strcmp(c, "userfont"))
        userfont(t);
    else if (!strcmp(c, "switch")) {
        switched(t);
        shown = open("/dev/tty2", O_RDWR | O_NOCTTY, 0);
    } else if (!strcmp(c, "scrollback")) {
        scrollback(t);
    } else if (!strcmp(c, "scrollback_write")) {
        scrollback(t);
        put(t, "X");
    } else if (!strcmp(c, "blank") || !strcmp(c, "unblank")) {
        blank(t);
    }
    if (!strcmp(c, "unblank")) {
        nap(62000);
        /* A write alone leaves the screen blanked; ESC [ 13 ] unblanks it. */
        put(t, "\033[32mwritten while blanked\033[0m\r\n\033[13]\033[33mthen unblanked\033[0m");
        nap(100);
    }
    dprintf(1, "panel-case %s\n", c);
    dump_screen();
    if (!strcmp(c, "blank")) {
        nap(62000);
    } else if (!strcmp(c, "scrollback")) {
        /* No write: one would bring the view back to the live screen. */
        nap(100);
    } else {
        put(shown, "\033[?25h");
        nap(100);
    }
    reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_HALT, 0);
    return 0;
}
