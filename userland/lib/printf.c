/* The printf family: one formatter writing into a sink that is either a caller's buffer
   (snprintf: truncating, always NUL-terminated when it has room) or a file descriptor (flushed in
   256-byte pieces). Conversions: d i u x X o c s p %, flags - 0 + space #, width and precision
   (also as *), length hh h l ll j z t. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Turns a format string and its arguments into bytes that go one at a time through put into a
   struct sink. format parses each conversion into a struct spec and fetches its argument,
   put_integer makes the digits, and put_field adds prefix, zeros and padding. vsnprintf gives the
   sink the caller's buffer, vdprintf a local buffer and a descriptor, and the other entry points
   end in one of these two. A descriptor sink needs a last flush after format, since put empties
   the buffer only when the next byte finds no room. */
struct sink {
    char *buf;
    size_t cap;   /* bytes buf can take, the terminating NUL included for a string sink */
    size_t len;   /* bytes in buf now */
    size_t total; /* bytes produced so far, also those that did not fit */
    int fd;       /* -1 for a string sink */
    int error;    /* a write to fd failed */
};

static void flush(struct sink *s)
{
    size_t done = 0;

    /* write may take fewer bytes than asked, so the loop goes on from done. */
    while (done < s->len && !s->error) {
        ssize_t n = write(s->fd, s->buf + done, s->len - done);
        if (n <= 0)
            s->error = 1;
        else
            done += n;
    }
    /* Emptied even after a failure, so that put has room again; a set error then keeps later
       output from being written. */
    s->len = 0;
}

static void put(struct sink *s, char c)
{
    /* Counted before the fit is known, so snprintf can return the full length: 10 characters into
       a buffer of 4 store 3 and return 10. */
    s->total++;
    if (s->fd >= 0) {
        if (s->len == s->cap)
            flush(s);
        s->buf[s->len++] = c;
    } else if (s->len + 1 < s->cap) {
        /* The test above keeps one byte free for the NUL that vsnprintf adds; with a cap of 0 or 1
           nothing is stored. */
        s->buf[s->len++] = c;
    }
}

static void put_n(struct sink *s, char c, int n)
{
    /* A negative count writes nothing, so put_field may pass a pad below zero when the text is
       wider than the field. */
    while (n-- > 0)
        put(s, c);
}

static void put_str(struct sink *s, const char *p, size_t n)
{
    while (n--)
        put(s, *p++);
}

struct spec {
    int left, zero, plus, space, alt;
    int width;
    int prec; /* -1: none */
};

/* Lay out [prefix][zeros][digits] in the field: zero padding applies only without '-' and
   without a precision, as the C standard has it. */
static void put_field(struct sink *s, const struct spec *sp, const char *prefix, const char *digits,
                      int ndigits, int nzeros)
{
    int plen = strlen(prefix);
    int pad = sp->width - plen - nzeros - ndigits;

    /* The padding turns into zeros that follow the sign: %06d of -42 has a pad of 3 and gives
       -00042. */
    if (sp->zero && !sp->left && sp->prec < 0) {
        nzeros += pad > 0 ? pad : 0;
        pad = 0;
    }
    if (!sp->left)
        put_n(s, ' ', pad);
    put_str(s, prefix, plen);
    put_n(s, '0', nzeros);
    put_str(s, digits, ndigits);
    if (sp->left)
        put_n(s, ' ', pad);
}

static void put_integer(struct sink *s, const struct spec *sp, uint64_t v, int negative, char conv)
{
    const char *lower = "0123456789abcdef", *upper = "0123456789ABCDEF";
    const char *digitset = conv == 'X' ? upper : lower;
    unsigned base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : 10;
    /* 24 places hold the longest case, a 64-bit value in octal with 22 digits. They fill backwards
       because division yields the lowest digit first. */
    char digits[24], *end = digits + sizeof digits, *p = end;
    char prefix[3] = "";
    int ndigits, nzeros;

    /* 32-bit values (almost all) avoid the 64-bit division helpers. */
    if (v >> 32) {
        for (; v; v /= base)
            *--p = digitset[v % base];
    } else {
        for (uint32_t w = (uint32_t)v; w; w /= base)
            *--p = digitset[w % base];
    }
    ndigits = end - p;
    /* Precision is a minimum number of digits: %.5d of 42 gets 3 zeros and prints 00042. The value
       0 has no digits at this point. */
    nzeros = sp->prec > ndigits ? sp->prec - ndigits : 0;
    if (ndigits == 0 && sp->prec != 0)
        nzeros = nzeros ? nzeros : 1; /* the value 0 prints as "0" unless the precision is 0 */

    if (conv == 'd' || conv == 'i') {
        if (negative)
            prefix[0] = '-';
        else if (sp->plus)
            prefix[0] = '+';
        else if (sp->space)
            prefix[0] = ' ';
    } else if (conv == 'o' && sp->alt && nzeros == 0) {
        nzeros = 1; /* '#' makes the first digit a 0 (digits never start with one) */
    } else if (conv == 'p' || ((conv == 'x' || conv == 'X') && sp->alt && ndigits)) {
        prefix[0] = '0';
        prefix[1] = conv == 'X' ? 'X' : 'x';
    }
    put_field(s, sp, prefix, p, ndigits, nzeros);
}

static void format(struct sink *s, const char *fmt, va_list ap)
{
    while (*fmt) {
        /* A fresh spec for each pass keeps the flags of one conversion from reaching the next. */
        struct spec sp = { .prec = -1 };
        int longs = 0, halves = 0;
        uint64_t v;
        int negative;
        char conv;

        if (*fmt != '%') {
            put(s, *fmt++);
            continue;
        }
        /* start keeps the place of the '%', so that the default case can print an unknown sequence
           in full. */
        const char *start = fmt++;
        /* Flags may repeat and come in any order. A leading 0 is taken here, so %08d is the zero
           flag and width 8. */
        for (;; fmt++) {
            if (*fmt == '-')
                sp.left = 1;
            else if (*fmt == '0')
                sp.zero = 1;
            else if (*fmt == '+')
                sp.plus = 1;
            else if (*fmt == ' ')
                sp.space = 1;
            else if (*fmt == '#')
                sp.alt = 1;
            else
                break;
        }
        if (*fmt == '*') {
            sp.width = va_arg(ap, int);
            /* A negative width argument means left-aligned: -6 acts like the flag '-' with width
               6. */
            if (sp.width < 0) {
                sp.left = 1;
                sp.width = -sp.width;
            }
            fmt++;
        } else {
            while (*fmt >= '0' && *fmt <= '9')
                sp.width = sp.width * 10 + (*fmt++ - '0');
        }
        if (*fmt == '.') {
            fmt++;
            /* A '.' without digits means precision 0, which differs from the -1 of no '.' at all. */
            sp.prec = 0;
            if (*fmt == '*') {
                sp.prec = va_arg(ap, int);
                if (sp.prec < 0)
                    sp.prec = -1;
                fmt++;
            } else {
                while (*fmt >= '0' && *fmt <= '9')
                    sp.prec = sp.prec * 10 + (*fmt++ - '0');
            }
        }
        /* A single l changes nothing, as only a count of 2 or more picks a 64-bit argument. */
        for (;; fmt++) {
            if (*fmt == 'l')
                longs++;
            else if (*fmt == 'h')
                halves++;
            else if (*fmt == 'j')
                longs = 2;
            else if (*fmt != 'z' && *fmt != 't') /* size_t and ptrdiff_t are int-sized */
                break;
        }

        switch (conv = *fmt++) {
        case 'd':
        case 'i': {
            int64_t x = longs >= 2 ? va_arg(ap, long long) : va_arg(ap, int);
            /* Short and char arguments arrive promoted to int, so they are narrowed after the
               fetch: %hhd of 200 prints -56. */
            if (halves == 1)
                x = (short)x;
            else if (halves >= 2)
                x = (signed char)x;
            negative = x < 0;
            /* Negating after the cast to unsigned also gives the right magnitude for the smallest
               64-bit value, where negating x itself would overflow. */
            v = negative ? -(uint64_t)x : (uint64_t)x;
            put_integer(s, &sp, v, negative, conv);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            v = longs >= 2 ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned int);
            if (halves == 1)
                v = (unsigned short)v;
            else if (halves >= 2)
                v = (unsigned char)v;
            put_integer(s, &sp, v, 0, conv);
            break;
        case 'p': {
            void *ptr = va_arg(ap, void *);
            if (ptr) {
                put_integer(s, &sp, (uintptr_t)ptr, 0, 'p');
            } else {
                /* zero is left out, so text is padded with spaces even when the 0 flag was given. */
                struct spec text = { .left = sp.left, .width = sp.width, .prec = -1 };
                put_field(s, &text, "", "(nil)", 5, 0);
            }
            break;
        }
        case 'c': {
            char c = (char)va_arg(ap, int);
            struct spec text = { .left = sp.left, .width = sp.width, .prec = -1 };
            put_field(s, &text, "", &c, 1, 0);
            break;
        }
        case 's': {
            const char *str = va_arg(ap, const char *);
            struct spec text = { .left = sp.left, .width = sp.width, .prec = -1 };
            if (!str)
                str = "(null)";
            /* With a precision, strnlen looks at no more than that many bytes, so the string needs
               no NUL within them. */
            put_field(s, &text, "", str, sp.prec < 0 ? strlen(str) : strnlen(str, sp.prec), 0);
            break;
        }
        case '%':
            put(s, '%');
            break;
        default:
            /* Not a conversion: print the text as it stands. */
            if (!conv)
                fmt--;
            /* When the format ends inside a conversion, fmt is back on its NUL here, so the outer
               loop stops. */
            put_str(s, start, fmt - start);
            break;
        }
    }
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    struct sink s = { .buf = buf, .cap = size, .fd = -1 };

    format(&s, fmt, ap);
    /* A size of 0 leaves buf untouched, so it may be null when only the length is wanted. */
    if (size)
        buf[s.len] = '\0';
    return s.total;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    int n;

    va_start(ap, fmt);
    n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int vdprintf(int fd, const char *fmt, va_list ap)
{
    char buf[256];
    struct sink s = { .buf = buf, .cap = sizeof buf, .fd = fd };

    format(&s, fmt, ap);
    flush(&s);
    /* One failed write makes the result -1, even if earlier pieces went out. */
    return s.error ? -1 : (int)s.total;
}

int dprintf(int fd, const char *fmt, ...)
{
    va_list ap;
    int n;

    va_start(ap, fmt);
    n = vdprintf(fd, fmt, ap);
    va_end(ap);
    return n;
}

static FILE files[3] = { { 0 }, { 1 }, { 2 } };
FILE *const stdin = &files[0];
FILE *const stdout = &files[1];
FILE *const stderr = &files[2];

int vfprintf(FILE *f, const char *fmt, va_list ap)
{
    return vdprintf(f->fd, fmt, ap);
}

int fprintf(FILE *f, const char *fmt, ...)
{
    va_list ap;
    int n;

    va_start(ap, fmt);
    n = vdprintf(f->fd, fmt, ap);
    va_end(ap);
    return n;
}

int vprintf(const char *fmt, va_list ap)
{
    return vdprintf(1, fmt, ap);
}

int printf(const char *fmt, ...)
{
    va_list ap;
    int n;

    va_start(ap, fmt);
    n = vdprintf(1, fmt, ap);
    va_end(ap);
    return n;
}

int fputs(const char *s, FILE *f)
{
    /* The string goes through %s, so a '%' in it is not taken as a conversion. */
    return dprintf(f->fd, "%s", s) < 0 ? EOF : 0;
}

int puts(const char *s)
{
    /* Text and newline are formatted together, so they share one write when they fit in the
       buffer. */
    return dprintf(1, "%s\n", s) < 0 ? EOF : 0;
}
