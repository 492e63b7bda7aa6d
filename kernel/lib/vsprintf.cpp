// Formatted output (vsnprintf and its wrappers), the string-to-number converters and vsscanf.
#include <tavro/ctype.h>
#include <tavro/kernel.h>
#include <tavro/string.h>

KERNEL_NAMESPACE_BEGIN

namespace {
// Flags handed to number().
enum : unsigned {
	ZEROPAD = 0x01,
	SIGN = 0x02,
	PLUS = 0x04,
	SPACE = 0x08,
	LEFT = 0x10,
	SPECIAL = 0x20, // alternate form: 0 or 0x prefix
	LARGE = 0x40,   // upper-case digits
};

const char lower_digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
const char upper_digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The output cursor always advances so that the caller learns the full length; a character is
// stored only while the cursor is at or before the last byte of the buffer.
struct sink {
	char *cur;
	uintptr_t end;
	bool room; // false for a size of 0, whatever the buffer address (null included)

	void put(char c)
	{
		if (room && (uintptr_t)cur <= end)
			*cur = c;
		++cur;
	}
	void pad(char c, int n)
	{
		while (n-- > 0)
			put(c);
	}
};

int skip_atoi(const char **s)
{
	int i = 0;
	while (isdigit(**s))
		i = i * 10 + *((*s)++) - '0';
	return i;
}

// Digits of num in base, least significant first; returns their count. Values that fit in 32
// bits avoid the 64-bit division helper, and bases 8 and 16 are plain shifts.
int to_digits(char *tmp, u64 num, unsigned base, const char *digits)
{
	int i = 0;
	if (base == 16 || base == 8) {
		unsigned bits = base == 16 ? 4 : 3;
		do {
			tmp[i++] = digits[num & (base - 1)];
			num >>= bits;
		} while (num);
		return i;
	}
	while (num >> 32) {
		tmp[i++] = digits[num % base];
		num /= base;
	}
	u32 n = (u32)num;
	do {
		tmp[i++] = digits[n % base];
		n /= base;
	} while (n);
	return i;
}

void number(sink &out, u64 num, unsigned base, int size, int precision, unsigned type)
{
	const char *digits = (type & LARGE) ? upper_digits : lower_digits;
	if (type & LEFT)
		type &= ~ZEROPAD;
	if (base < 2 || base > 36)
		return;
	char c = (type & ZEROPAD) ? '0' : ' ';
	char sign = 0;
	if (type & SIGN) {
		if ((s64)num < 0) {
			sign = '-';
			num = -num;
			size--;
		} else if (type & PLUS) {
			sign = '+';
			size--;
		} else if (type & SPACE) {
			sign = ' ';
			size--;
		}
	}
	if (type & SPECIAL) {
		if (base == 16)
			size -= 2;
		else if (base == 8)
			size--;
	}
	char tmp[66];
	int i = to_digits(tmp, num, base, digits);
	if (i > precision)
		precision = i;
	size -= precision;
	if (!(type & (ZEROPAD | LEFT))) {
		out.pad(' ', size);
		size = 0;
	}
	if (sign)
		out.put(sign);
	if (type & SPECIAL) {
		if (base == 8) {
			out.put('0');
		} else if (base == 16) {
			out.put('0');
			out.put(digits[33]);
		}
	}
	if (!(type & LEFT)) {
		out.pad(c, size);
		size = 0;
	}
	out.pad('0', precision - i);
	while (i-- > 0)
		out.put(tmp[i]);
	out.pad(' ', size);
}
} // namespace

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	// The last byte that may be written; a size reaching past the top of the address space is
	// cut to end there.
	uintptr_t end = (uintptr_t)buf + size - 1;
	if (end < (uintptr_t)buf - 1) {
		end = ~(uintptr_t)0;
		size = end - (uintptr_t)buf + 1;
	}
	sink out{buf, end, size != 0};

	for (; *fmt; ++fmt) {
		if (*fmt != '%') {
			out.put(*fmt);
			continue;
		}

		unsigned flags = 0;
		for (;;) {
			++fmt; // the first time this skips the '%'
			if (*fmt == '-')
				flags |= LEFT;
			else if (*fmt == '+')
				flags |= PLUS;
			else if (*fmt == ' ')
				flags |= SPACE;
			else if (*fmt == '#')
				flags |= SPECIAL;
			else if (*fmt == '0')
				flags |= ZEROPAD;
			else
				break;
		}

		int field_width = -1;
		if (isdigit(*fmt)) {
			field_width = skip_atoi(&fmt);
		} else if (*fmt == '*') {
			++fmt;
			field_width = va_arg(args, int);
			if (field_width < 0) {
				field_width = -field_width;
				flags |= LEFT;
			}
		}

		int precision = -1;
		if (*fmt == '.') {
			++fmt;
			if (isdigit(*fmt)) {
				precision = skip_atoi(&fmt);
			} else if (*fmt == '*') {
				++fmt;
				precision = va_arg(args, int);
			}
			if (precision < 0)
				precision = 0;
		}

		int qualifier = -1;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'Z') {
			qualifier = *fmt++;
			if (qualifier == 'l' && *fmt == 'l') {
				qualifier = 'L';
				++fmt;
			}
		}

		unsigned base = 10;
		switch (*fmt) {
		case 'c':
			if (!(flags & LEFT))
				out.pad(' ', field_width - 1);
			out.put((char)(u8)va_arg(args, int));
			if (flags & LEFT)
				out.pad(' ', field_width - 1);
			continue;

		case 's': {
			const char *s = va_arg(args, const char *);
			if (!s)
				s = "<NULL>";
			// An absent precision (-1) becomes the largest size: no limit.
			int len = (int)strnlen(s, (size_t)(s64)precision);
			if (!(flags & LEFT))
				out.pad(' ', field_width - len);
			for (int i = 0; i < len; ++i)
				out.put(s[i]);
			if (flags & LEFT)
				out.pad(' ', field_width - len);
			continue;
		}

		case 'p':
			if (field_width == -1) {
				field_width = 8;
				flags |= ZEROPAD;
			}
			number(out, (uintptr_t)va_arg(args, void *), 16, field_width, precision, flags);
			continue;

		case 'n':
			*va_arg(args, int *) = (int)(out.cur - buf);
			continue;

		case '%':
			out.put('%');
			continue;

		case 'o':
			base = 8;
			break;
		case 'X':
			flags |= LARGE;
			[[fallthrough]];
		case 'x':
			base = 16;
			break;
		case 'd':
		case 'i':
			flags |= SIGN;
			[[fallthrough]];
		case 'u':
			break;

		default:
			out.put('%');
			if (*fmt)
				out.put(*fmt);
			else
				--fmt; // a lone '%' ends the format
			continue;
		}

		u64 num;
		if (qualifier == 'L') {
			num = va_arg(args, u64);
		} else if (qualifier == 'Z') {
			num = va_arg(args, u32);
		} else if (qualifier == 'h') {
			u16 v = (u16)va_arg(args, int);
			num = (flags & SIGN) ? (u64)(s64)(s16)v : v;
		} else {
			u32 v = va_arg(args, u32);
			num = (flags & SIGN) ? (u64)(s64)(s32)v : v;
		}
		number(out, num, base, field_width, precision, flags);
	}

	if (size == 0)
		return (int)(out.cur - buf);
	if ((uintptr_t)out.cur <= end)
		*out.cur = 0;
	else
		*(char *)end = 0;
	return (int)(out.cur - buf);
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
	return vsnprintf(buf, ~(size_t)0, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vsprintf(buf, fmt, args);
	va_end(args);
	return n;
}

namespace {
// Base 0: a leading 0 selects octal, and "0x" with a hexadecimal digit after it hexadecimal;
// an explicit base never skips a prefix.
unsigned pick_base(const char *&cp, unsigned base)
{
	if (base)
		return base;
	if (*cp != '0')
		return 10;
	++cp;
	if (cp[0] == 'x' && isxdigit(cp[1])) {
		++cp;
		return 16;
	}
	return 8;
}

template <typename U> U parse_unsigned(const char *cp, char **endp, unsigned base)
{
	base = pick_base(cp, base);
	U result = 0;
	while (isxdigit(*cp)) {
		unsigned value = isdigit(*cp) ? *cp - '0' : toupper(*cp) - 'A' + 10;
		if (value >= base)
			break;
		result = result * base + value;
		++cp;
	}
	if (endp)
		*endp = (char *)cp;
	return result;
}
} // namespace

u32 simple_strtoul(const char *cp, char **endp, unsigned base)
{
	return parse_unsigned<u32>(cp, endp, base);
}

u64 simple_strtoull(const char *cp, char **endp, unsigned base)
{
	return parse_unsigned<u64>(cp, endp, base);
}

// Only '-' is taken as a sign; "+5" converts nothing.
// Negated while unsigned: the magnitude of the most negative value does not fit the signed type.
s32 simple_strtol(const char *cp, char **endp, unsigned base)
{
	if (*cp == '-')
		return (s32)(0u - simple_strtoul(cp + 1, endp, base));
	return (s32)simple_strtoul(cp, endp, base);
}

s64 simple_strtoll(const char *cp, char **endp, unsigned base)
{
	if (*cp == '-')
		return (s64)(0ull - simple_strtoull(cp + 1, endp, base));
	return (s64)simple_strtoull(cp, endp, base);
}

namespace {
const char *skip_spaces(const char *s)
{
	while (isspace(*s))
		++s;
	return s;
}
} // namespace

// Each conversion has its own width: a width given to one does not carry over to the next.
int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	int num = 0;

	while (*fmt && *str) {
		if (isspace(*fmt)) {
			fmt = skip_spaces(fmt);
			str = skip_spaces(str);
			continue;
		}
		if (*fmt != '%') {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		if (!*++fmt)
			break;

		// "%*..." skips a field of the input without storing or counting it.
		if (*fmt == '*') {
			while (*fmt && !isspace(*fmt))
				++fmt;
			while (*str && !isspace(*str))
				++str;
			continue;
		}

		int field_width = -1;
		if (isdigit(*fmt))
			field_width = skip_atoi(&fmt);

		int qualifier = -1;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'Z')
			qualifier = *fmt++;

		if (!*fmt || !*str)
			break;

		unsigned base = 10;
		bool is_sign = false;
		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = 1;
			while (field_width-- > 0 && *str)
				*s++ = *str++;
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);
			str = skip_spaces(str);
			while (*str && !isspace(*str) && field_width-- != 0)
				*s++ = *str++;
			*s = 0;
			num++;
			continue;
		}
		case 'n':
			*va_arg(args, int *) = (int)(str - buf);
			continue;
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'd':
		case 'i':
			is_sign = true;
			break;
		case 'u':
			break;
		default:
			return num;
		}

		// The field must start with a decimal digit, in every base: neither a sign nor a
		// hexadecimal letter starts one.
		str = skip_spaces(str);
		if (!isdigit(*str))
			break;

		char *next;
		if (qualifier == 'L') {
			u64 v = is_sign ? (u64)simple_strtoll(str, &next, base) : simple_strtoull(str, &next, base);
			*va_arg(args, u64 *) = v;
		} else {
			u32 v = is_sign ? (u32)simple_strtol(str, &next, base) : simple_strtoul(str, &next, base);
			if (qualifier == 'h')
				*va_arg(args, u16 *) = (u16)v;
			else
				*va_arg(args, u32 *) = v;
		}
		num++;
		str = next;
	}
	return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vsscanf(buf, fmt, args);
	va_end(args);
	return n;
}

KERNEL_NAMESPACE_END
