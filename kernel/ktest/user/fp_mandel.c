/* A small numeric program in double precision: a character picture of the Mandelbrot set and
   a checksum of the last orbit values, the same text from the same instructions wherever it
   runs. As a program of the kernel tests' loader it leaves the text in the shared page (word 2
   its length, the bytes from word 3); built with FP_NUMERIC_STANDALONE it writes it to
   standard output, for qemu-mipsel on the host. */
#include "user_sys.h"

#define WIDTH 64
#define HEIGHT 24
#define MAX_ITER 60

static char text[HEIGHT * (WIDTH + 1) + 64];

static int hex(char *at, unsigned v)
{
	for (int i = 0; i < 8; i++)
		at[i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
	return 8;
}

static int render(void)
{
	static const char shades[] = ".,:-=+*#%@";
	union {
		double d;
		unsigned w[2];
	} sum = {0.0};
	int n = 0;
	unsigned total = 0;
	for (int y = 0; y < HEIGHT; y++) {
		double ci = -1.2 + y * (2.4 / HEIGHT);
		for (int x = 0; x < WIDTH; x++) {
			double cr = -2.1 + x * (3.0 / WIDTH);
			double zr = 0.0, zi = 0.0;
			int it = 0;
			while (it < MAX_ITER && zr * zr + zi * zi <= 4.0) {
				double t = zr * zr - zi * zi + cr;
				zi = 2.0 * zr * zi + ci;
				zr = t;
				it++;
			}
			sum.d += zr / (1.0 + zi * zi);
			total += it;
			text[n++] = shades[it % 10];
		}
		text[n++] = '\n';
	}
	n += hex(text + n, total);
	text[n++] = ' ';
	n += hex(text + n, sum.w[1]);
	n += hex(text + n, sum.w[0]);
	text[n++] = '\n';
	return n;
}

USER_ENTRY(volatile unsigned *shared)
{
	int n = render();
#ifdef FP_NUMERIC_STANDALONE
	(void)shared;
	user_syscall(4004, 1, (long)text, n, 0);
#else
	shared[2] = n;
	volatile char *to = (volatile char *)(shared + 3);
	for (int i = 0; i < n; i++)
		to[i] = text[i];
#endif
	user_exit(0);
}
