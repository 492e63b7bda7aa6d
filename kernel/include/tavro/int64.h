// 64-bit arithmetic helpers the compiler calls on this 32-bit processor. The kernel carries its
// own because the toolchain's libgcc is built for a newer instruction set.
#pragma once

#include <tavro/types.h>

KERNEL_C_BEGIN

u64 __udivdi3(u64 a, u64 b);
u64 __umoddi3(u64 a, u64 b);
s64 __divdi3(s64 a, s64 b);
s64 __moddi3(s64 a, s64 b);
u64 __udivmoddi4(u64 a, u64 b, u64 *rem);
s64 __muldi3(s64 a, s64 b);
s64 __ashldi3(s64 a, int shift);
s64 __lshrdi3(s64 a, int shift);
s64 __ashrdi3(s64 a, int shift);
int __clzsi2(u32 a);
int __ctzsi2(u32 a);
int __clzdi2(u64 a);
int __ctzdi2(u64 a);

KERNEL_C_END
