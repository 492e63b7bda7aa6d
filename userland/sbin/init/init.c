/* The first program of the default image. It announces itself on the console that the kernel
   opened as descriptors 0-2, writes the filesystems back and halts the machine: process 1 must
   not exit, and there is nothing more for it to do yet. Run as any other process (on the host,
   say) it exits after the line. */
#include <abi/reboot.h>
#include <stdio.h>
#include <unistd.h>

int main(void)
{
    printf("init: started\n");
    if (getpid() != 1)
        return 0;
    sync();
    reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_HALT, 0);
    printf("init: the halt failed\n");
    for (;;)
        pause();
}
