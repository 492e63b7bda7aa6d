// Fixed-width types shared by every part of the kernel, and the namespace the kernel library
// lives in when host unit tests compile it next to the host's C library.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

// The host's C library has its own snprintf, sscanf, strnlen ...: in a host test build the
// kernel's routines of the same names move into namespace kernel so both can be linked.
#ifdef TAVRO_HOST_TEST
#define KERNEL_NAMESPACE_BEGIN namespace kernel {
#define KERNEL_NAMESPACE_END }
#else
#define KERNEL_NAMESPACE_BEGIN
#define KERNEL_NAMESPACE_END
#endif

// Routines with C names that C code (zlib) and compiler-generated calls reach: C linkage in the
// kernel, namespace kernel with C++ linkage in a host test build.
#ifdef TAVRO_HOST_TEST
#define KERNEL_C_BEGIN namespace kernel {
#define KERNEL_C_END }
#else
#define KERNEL_C_BEGIN extern "C" {
#define KERNEL_C_END }
#endif
