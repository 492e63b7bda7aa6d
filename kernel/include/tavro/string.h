// The kernel's C string and memory routines (the toolchain's C library is never linked).
#pragma once

#include <tavro/types.h>

// The compiler may itself emit calls to memcpy, memmove, memset and memcmp, so they need unmangled
// names.
KERNEL_C_BEGIN

void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);

size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strcpy(char *dst, const char *src);
// Leaves dst unterminated when src has n or more characters.
char *strncpy(char *dst, const char *src, size_t n);
char *strcat(char *dst, const char *src);
// n bounds the characters taken from src, not dst's size; the terminator comes on top.
char *strncat(char *dst, const char *src, size_t n);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *haystack, const char *needle);
char *strpbrk(const char *s, const char *accept);
size_t strspn(const char *s, const char *accept);
// Writes into the string and advances *sp; "a,,b" split at "," yields "a", "", "b".
char *strsep(char **sp, const char *delim);

KERNEL_C_END
