// System calls of the init thread and the "/tavrorc" thread, made through the trap as a user
// program makes them, so that a successful execve returns to user mode in the new program.
#pragma once

#include <asm/unistd.h>
#include <tavro/init.h>

// The result, or -1 with the error code in errno.
inline long init_syscall(long nr, long a = 0, long b = 0, long c = 0)
{
	register long v0 __asm__("$2") = nr;
	register long a0 __asm__("$4") = a;
	register long a1 __asm__("$5") = b;
	register long a2 __asm__("$6") = c;
	register long a3 __asm__("$7");
	__asm__ volatile("syscall"
			 : "+r"(v0), "+r"(a0), "+r"(a1), "+r"(a2), "=r"(a3)
			 :
			 : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15",
			   "$24", "$25", "hi", "lo", "memory");
	if (a3) {
		errno = (int)v0;
		return -1;
	}
	return v0;
}
