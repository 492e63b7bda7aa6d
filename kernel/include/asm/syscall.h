// The dispatcher's checks, as rules the C++ side and the tests share with scall.S.
#pragma once

#include <tavro/types.h>

// The rule handle_sys (scall.S) applies before it reads the 5th and 6th arguments of a call
// with `count` argument words from the user stack: a word-aligned sp, and every byte read,
// up to sp + 16 + 4 * (count - 4) - 1, below 0x80000000 (so no kernel word becomes an
// argument). A stack that fails it makes the call fail with EFAULT.
constexpr bool o32_stack_args_ok(u32 sp, unsigned count)
{
	if (count < 5)
		return true;
	if (sp & 3)
		return false;
	u32 last = sp + 16 + 4 * (count - 4) - 1;
	return (s32)(last | sp) >= 0;
}
