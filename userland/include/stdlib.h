/* Memory allocation, process exit and the environment. */
#ifndef _STDLIB_H
#define _STDLIB_H

#include <stddef.h>
#include <tavro/cdefs.h>

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1

__BEGIN_DECLS

void *malloc(size_t size);
void free(void *p);
void *calloc(size_t count, size_t size);
/* A null p acts as malloc; size 0 frees p and returns null; on failure p stays allocated and
   unchanged. */
void *realloc(void *p, size_t size);

__noreturn void exit(int status);
__noreturn void abort(void);
char *getenv(const char *name);

__END_DECLS

#endif
