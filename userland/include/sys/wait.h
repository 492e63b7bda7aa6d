/* How waitpid's status word reads: the exit code in bits 8-15 when bits 0-6 are zero, otherwise
   the number of the signal that ended the process (bit 7: a core was written). */
#ifndef _SYS_WAIT_H
#define _SYS_WAIT_H

#define WNOHANG 1
#define WUNTRACED 2

#define WTERMSIG(s) ((s) & 0x7f)
#define WEXITSTATUS(s) (((s) >> 8) & 0xff)
#define WIFEXITED(s) (WTERMSIG(s) == 0)
#define WIFSIGNALED(s) (WTERMSIG(s) != 0 && WTERMSIG(s) != 0x7f)
#define WCOREDUMP(s) ((s) & 0x80)

#endif
