/* System calls for the user programs of the in-kernel tests: number in v0, arguments in a0 to
   a3, the result in v0 (a positive errno when a3 is set). */
#pragma once

static inline long user_syscall(long nr, long a, long b, long c, long d)
{
	register long v0 __asm__("$2") = nr;
	register long a0 __asm__("$4") = a;
	register long a1 __asm__("$5") = b;
	register long a2 __asm__("$6") = c;
	register long a3 __asm__("$7") = d;
	__asm__ volatile("syscall"
			 : "+r"(v0), "+r"(a3), "+r"(a0), "+r"(a1), "+r"(a2)
			 :
			 : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15",
			   "$24", "$25", "hi", "lo", "memory");
	return v0;
}

/* The same call with the kernel's own convention for the result: minus the errno on failure. */
static inline long user_syscall_checked(long nr, long a, long b, long c, long d)
{
	register long v0 __asm__("$2") = nr;
	register long a0 __asm__("$4") = a;
	register long a1 __asm__("$5") = b;
	register long a2 __asm__("$6") = c;
	register long a3 __asm__("$7") = d;
	__asm__ volatile("syscall"
			 : "+r"(v0), "+r"(a3), "+r"(a0), "+r"(a1), "+r"(a2)
			 :
			 : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15",
			   "$24", "$25", "hi", "lo", "memory");
	return a3 ? -v0 : v0;
}

/* A call of five arguments (select's time-out, for one): the fifth goes on the stack at sp + 16;
   the result is minus the errno on failure. */
static inline long user_syscall5_checked(long nr, long a, long b, long c, long d, long e)
{
	register long v0 __asm__("$2") = nr;
	register long a0 __asm__("$4") = a;
	register long a1 __asm__("$5") = b;
	register long a2 __asm__("$6") = c;
	register long a3 __asm__("$7") = d;
	__asm__ volatile("addiu	$29, $29, -32\n\t"
			 "sw	%5, 16($29)\n\t"
			 "syscall\n\t"
			 "addiu	$29, $29, 32"
			 : "+r"(v0), "+r"(a3), "+r"(a0), "+r"(a1), "+r"(a2)
			 : "r"(e)
			 : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15",
			   "$24", "$25", "hi", "lo", "memory");
	return a3 ? -v0 : v0;
}

static inline __attribute__((noreturn)) void user_exit(int code)
{
	user_syscall(4001, code, 0, 0, 0);
	for (;;)
		;
}

static inline long user_fork(void)
{
	return user_syscall(4002, 0, 0, 0, 0);
}

static inline long user_wait4(long pid)
{
	return user_syscall(4114, pid, 0, 0, 0);
}

/* mmap2: the 5th and 6th arguments go on the stack at sp + 16 and sp + 20. */
static inline long user_mmap2(long addr, long len, long prot, long flags, long fd, long pgoff)
{
	register long v0 __asm__("$2") = 4210;
	register long a0 __asm__("$4") = addr;
	register long a1 __asm__("$5") = len;
	register long a2 __asm__("$6") = prot;
	register long a3 __asm__("$7") = flags;
	__asm__ volatile("addiu	$29, $29, -32\n\t"
			 "sw	%5, 16($29)\n\t"
			 "sw	%6, 20($29)\n\t"
			 "syscall\n\t"
			 "addiu	$29, $29, 32"
			 : "+r"(v0), "+r"(a3), "+r"(a0), "+r"(a1), "+r"(a2)
			 : "r"(fd), "r"(pgoff)
			 : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15",
			   "$24", "$25", "hi", "lo", "memory");
	return v0;
}

/* The program's entry: a0 is the page shared with the test. */
#define USER_ENTRY __attribute__((section(".text.entry"), noreturn, used)) void _start
