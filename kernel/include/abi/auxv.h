/* The auxiliary-vector tags execve leaves above the environment on the start-up stack. */
#ifndef _ABI_AUXV_H
#define _ABI_AUXV_H

#define AT_NULL   0  /* end of the vector */
#define AT_PHDR   3  /* program headers' address */
#define AT_PHENT  4  /* program header entry size */
#define AT_PHNUM  5  /* number of program headers */
#define AT_PAGESZ 6
#define AT_BASE   7  /* interpreter base, 0 without one */
#define AT_FLAGS  8
#define AT_ENTRY  9  /* the program's own entry */
#define AT_UID    11
#define AT_EUID   12
#define AT_GID    13
#define AT_EGID   14
#define AT_HWCAP  16
#define AT_CLKTCK 17

#endif
