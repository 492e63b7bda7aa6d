/* The POSIX-style call interface: the system-call stubs plus the few wrappers built on them. */
#ifndef _UNISTD_H
#define _UNISTD_H

#include <sys/types.h>
#include <tavro/cdefs.h>

#define STDIN_FILENO 0
#define STDOUT_FILENO 1
#define STDERR_FILENO 2

#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2

#define F_OK 0
#define X_OK 1
#define W_OK 2
#define R_OK 4

__BEGIN_DECLS

extern char **environ;

int pipe(int fds[2]);
int brk(void *addr);
void *sbrk(ssize_t increment);
char *getcwd(char *buf, size_t size);

/* The raw trap: number, then up to six arguments; -1 with errno set on failure. */
long syscall(long number, ...);

__END_DECLS

#include <tavro/syscalls.h>

#endif
