/* The action record of sigaction and rt_sigaction, and the alternate signal stack. */
#ifndef _ABI_SIGACTION_H
#define _ABI_SIGACTION_H

#include <abi/signal.h>
#include <abi/types.h>

/* Alternate-stack flags (ss_flags). */
#define SS_ONSTACK 1 /* the interrupted stack pointer lies inside it */
#define SS_DISABLE 2 /* no alternate stack */
/* The smallest alternate stack sigaltstack accepts. */
#define MINSIGSTKSZ 2048

#ifndef __ASSEMBLER__

/* sigaction and rt_sigaction both copy this record. sa_handler is SIG_DFL, SIG_IGN or the user
   address of the handler; the old call uses only the first mask word. */
struct sigaction {
	__abi_u32 sa_flags;
	__abi_u32 sa_handler;
	struct sigset sa_mask;
	__abi_u32 sa_restorer;
	__abi_u32 sa_reserved;
};
ABI_SIZE(struct sigaction, 32);
ABI_AT(struct sigaction, sa_handler, 4);
ABI_AT(struct sigaction, sa_mask, 8);
ABI_AT(struct sigaction, sa_restorer, 24);

/* The alternate signal stack of sigaltstack. */
struct sigaltstack {
	__abi_u32 ss_sp;
	__abi_u32 ss_size;
	__abi_s32 ss_flags;
};
ABI_SIZE(struct sigaltstack, 12);

#endif /* __ASSEMBLER__ */
#endif
