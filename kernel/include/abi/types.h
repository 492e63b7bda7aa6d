/* The fixed-width types and the layout check of the records the kernel and programs exchange.
   Every ABI header builds on this one alone, so it compiles the same in the kernel (C++), the host
   unit tests (C++, 64-bit host) and the guest runtime (C, -nostdinc). */
#ifndef _ABI_TYPES_H
#define _ABI_TYPES_H

#ifndef __ASSEMBLER__

/* The same widths under o32 and a 64-bit host: char 8, short 16, int 32, long long 64 bits.
   long and pointers differ between the two and never appear in a record. */
typedef signed char __abi_s8;
typedef unsigned char __abi_u8;
typedef short __abi_s16;
typedef unsigned short __abi_u16;
typedef int __abi_s32;
typedef unsigned int __abi_u32;
typedef long long __abi_s64;
typedef unsigned long long __abi_u64;

/* A check of a record's layout: static_assert in C++, _Static_assert in C. */
#ifdef __cplusplus
#define ABI_ASSERT(cond, what) static_assert(cond, what)
#define ABI_ALIGNOF(type) alignof(type)
#else
#define ABI_ASSERT(cond, what) _Static_assert(cond, what)
#define ABI_ALIGNOF(type) _Alignof(type)
#endif
#define ABI_OFFSET(type, field) __builtin_offsetof(type, field)
/* ABI_SIZE: the record has SIZE bytes. ABI_AT: its FIELD sits at OFFSET. */
#define ABI_SIZE(type, size) ABI_ASSERT(sizeof(type) == (size), #type " size")
#define ABI_AT(type, field, offset) \
	ABI_ASSERT(ABI_OFFSET(type, field) == (offset), #type "." #field)

ABI_ASSERT(sizeof(__abi_u8) == 1 && sizeof(__abi_u16) == 2, "8- and 16-bit types");
ABI_ASSERT(sizeof(__abi_u32) == 4 && sizeof(__abi_u64) == 8, "32- and 64-bit types");
/* o32 aligns a 64-bit value on 8 bytes, as does the 64-bit host the unit tests run on. */
ABI_ASSERT(ABI_ALIGNOF(__abi_u64) == 8, "64-bit alignment");

#endif /* __ASSEMBLER__ */
#endif
