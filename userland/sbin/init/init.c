/* The first program of the default image. It announces itself on the console that the kernel
   opened as descriptors 0-2 and then waits for ever, since process 1 must not exit. Run as any
   other process (on the host, say) it exits after the line. */
#include <stdio.h>
#include <unistd.h>

int main(void)
{
    printf("init: started\n");
    if (getpid() != 1)
        return 0;
    for (;;)
        pause();
}
