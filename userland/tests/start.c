/* The start-up stack that execve builds: argc, argv, envp and the auxiliary vector, as crt0
   hands them on. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <tap.h>
#include <unistd.h>

/* Checks the process's start-up state from inside main, by comparing what main receives with what
   the C library and the program's own ELF header in memory report. The pointers are tested first,
   then one environment string, then the auxiliary vector through getauxval. Declaring the entry
   symbol lets its address be compared with AT_ENTRY. */
void _start(void);

int main(int argc, char **argv, char **envp)
{
    int n = 0;

    ok(argc >= 1 && argv[argc] == NULL, "argv has argc entries and a null pointer");
    ok(argv[0] && strlen(argv[0]) > 0, "argv[0] names the program");
    ok(envp == argv + argc + 1, "envp follows argv's null pointer");
    ok(environ == envp, "environ is envp");
    while (envp[n])
        n++;
    ok(n == 0 || strchr(envp[0], '=') != NULL, "environment strings have the NAME=value form");
    if (n) {
        size_t len = strchr(envp[0], '=') - envp[0];
        char name[64];
        if (len < sizeof name) {
            memcpy(name, envp[0], len);
            name[len] = '\0';
            is_str(getenv(name), envp[0] + len + 1, "getenv finds %s", name);
        } else {
            skip(1, "environment name too long");
        }
    } else {
        skip(1, "empty environment");
    }
    ok(getenv("TAVRO_SURELY_UNSET") == NULL, "getenv of an unset name: NULL");
    /* The word just below argv[0] holds argc, so argv - 1 is the initial stack pointer, the
       address that must be a multiple of 16. */
    ok(((uintptr_t)argv & 3) == 0 && ((uintptr_t)(argv - 1) & 15) == 0, "argc lies on a 16-byte boundary");

    is_int(getauxval(AT_PAGESZ), 4096, "auxiliary vector: page size");
    is_int(getauxval(AT_PHENT), 32, "auxiliary vector: program header size");
    is_int(getauxval(AT_ENTRY), (uintptr_t)_start, "auxiliary vector: entry is _start");
    const unsigned char *ehdr = (const unsigned char *)0x00400000;
    /* Header fields are little-endian halfwords put together from bytes: offset 44 is e_phnum,
       offset 28 the low half of e_phoff. */
    is_int(getauxval(AT_PHNUM), ehdr[44] | ehdr[45] << 8, "auxiliary vector: e_phnum");
    is_int(getauxval(AT_PHDR), 0x00400000 + (ehdr[28] | ehdr[29] << 8), "auxiliary vector: program headers");
    is_int(getauxval(AT_UID), getuid(), "auxiliary vector: uid");
    is_int(getauxval(0x7fff), 0, "an absent type gives 0");
    return done_testing();
}
