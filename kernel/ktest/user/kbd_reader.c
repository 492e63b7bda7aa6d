/* A program reading the foreground console, for the button scanner's tests: opens the terminal
   node /kbd-console (which the test made, set raw and brought to the foreground), says it is
   ready, and reads until it has the number of bytes of its argument, keeping each byte and the
   clock tick of the read that brought it.
   shared[1]: the open's result (descriptor or minus errno); [2]: 1 once it reads; [3]: the bytes
   it has; [4]: a failed read's result (minus errno); [5]: 1 when done. Bytes from offset 0x100
   (at most 256), their ticks as words from offset 0x200. Argument word 0: the count wanted. */
#include "user_sys.h"

#define ARGS 0x7f0
#define BYTES 0x100
#define STAMPS 0x200
#define MAX_BYTES 256

USER_ENTRY(volatile unsigned *shared)
{
	unsigned want = shared[ARGS / 4];
	volatile unsigned char *bytes = (volatile unsigned char *)shared + BYTES;
	volatile unsigned *stamps = shared + STAMPS / 4;
	unsigned char buf[MAX_BYTES];
	if (want > MAX_BYTES)
		want = MAX_BYTES;
	long fd = user_syscall_checked(4005, (long)"/kbd-console", 0x800 /* O_NOCTTY */, 0, 0);
	shared[1] = fd;
	if (fd < 0)
		user_exit(1);
	shared[2] = 1;
	unsigned got = 0;
	while (got < want) {
		long n = user_syscall_checked(4003, fd, (long)buf, want - got, 0);
		long now = user_syscall(4043, 0, 0, 0, 0); /* times: the clock tick */
		if (n <= 0) {
			shared[4] = n;
			user_exit(2);
		}
		for (long i = 0; i < n; i++) {
			bytes[got] = buf[i];
			stamps[got] = now;
			got++;
		}
		shared[3] = got;
	}
	shared[5] = 1;
	user_exit(0);
}
