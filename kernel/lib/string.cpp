// C string and memory routines. Built with loop-to-call pattern matching off, so the compiler
// cannot turn these loops into calls to themselves.
#include <tavro/string.h>

KERNEL_C_BEGIN

// On the device memcpy and memset are the unrolled assembly routines that the user copies
// share (cpu/usercopy.S); a host test build has these plain forms instead.
#ifdef TAVRO_HOST_TEST
void *memcpy(void *dst, const void *src, size_t n)
{
	u8 *d = (u8 *)dst;
	const u8 *s = (const u8 *)src;
	while (n--)
		*d++ = *s++;
	return dst;
}

void *memset(void *dst, int c, size_t n)
{
	u8 *d = (u8 *)dst;
	while (n--)
		*d++ = (u8)c;
	return dst;
}
#endif

// Ranges that do not overlap go to memcpy; overlapping ones are copied a byte at a time, from
// the end down when the destination lies above the source.
void *memmove(void *dst, const void *src, size_t n)
{
	u8 *d = (u8 *)dst;
	const u8 *s = (const u8 *)src;
	if (d + n <= s || s + n <= d)
		return memcpy(dst, src, n);
	if (d <= s) {
		while (n--)
			*d++ = *s++;
	} else {
		d += n;
		s += n;
		while (n--)
			*--d = *--s;
	}
	return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
	const u8 *x = (const u8 *)a, *y = (const u8 *)b;
	for (; n; --n, ++x, ++y)
		if (*x != *y)
			return *x - *y;
	return 0;
}

void *memchr(const void *s, int c, size_t n)
{
	const u8 *p = (const u8 *)s;
	for (; n; --n, ++p)
		if (*p == (u8)c)
			return (void *)p;
	return nullptr;
}

size_t strlen(const char *s)
{
	const char *p = s;
	while (*p)
		++p;
	return p - s;
}

size_t strnlen(const char *s, size_t max)
{
	const char *p = s;
	while (max-- && *p)
		++p;
	return p - s;
}

int strcmp(const char *a, const char *b)
{
	for (;; ++a, ++b) {
		u8 x = *a, y = *b;
		if (x != y)
			return x - y;
		if (!x)
			return 0;
	}
}

int strncmp(const char *a, const char *b, size_t n)
{
	for (; n; --n, ++a, ++b) {
		u8 x = *a, y = *b;
		if (x != y)
			return x - y;
		if (!x)
			break;
	}
	return 0;
}

char *strcpy(char *dst, const char *src)
{
	char *d = dst;
	while ((*d++ = *src++))
		;
	return dst;
}

// Pads with NULs up to n and leaves the result unterminated when src is n bytes or longer.
char *strncpy(char *dst, const char *src, size_t n)
{
	char *d = dst;
	for (; n && *src; --n)
		*d++ = *src++;
	for (; n; --n)
		*d++ = 0;
	return dst;
}

char *strcat(char *dst, const char *src)
{
	strcpy(dst + strlen(dst), src);
	return dst;
}

// Appends at most n characters and always terminates.
char *strncat(char *dst, const char *src, size_t n)
{
	char *d = dst + strlen(dst);
	for (; n && *src; --n)
		*d++ = *src++;
	*d = 0;
	return dst;
}

char *strchr(const char *s, int c)
{
	for (;; ++s) {
		if (*s == (char)c)
			return (char *)s;
		if (!*s)
			return nullptr;
	}
}

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;
	for (;; ++s) {
		if (*s == (char)c)
			last = s;
		if (!*s)
			return (char *)last;
	}
}

char *strstr(const char *haystack, const char *needle)
{
	size_t n = strlen(needle);
	for (; *haystack; ++haystack)
		if (!strncmp(haystack, needle, n))
			return (char *)haystack;
	return n ? nullptr : (char *)haystack;
}

char *strpbrk(const char *s, const char *accept)
{
	for (; *s; ++s)
		if (strchr(accept, *s))
			return (char *)s;
	return nullptr;
}

size_t strspn(const char *s, const char *accept)
{
	size_t n = 0;
	while (s[n] && strchr(accept, s[n]))
		++n;
	return n;
}

// Cuts the next token off *sp at the first delimiter; *sp becomes null after the last token.
char *strsep(char **sp, const char *delim)
{
	char *start = *sp;
	if (!start)
		return nullptr;
	char *end = strpbrk(start, delim);
	if (end)
		*end++ = 0;
	*sp = end;
	return start;
}

KERNEL_C_END
