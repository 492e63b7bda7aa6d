// Figures of two user processes, each with its own address space, passing one byte back and
// forth through two pipes (and through a Unix stream socket pair, and two UDP sockets): the round trip (two writes, two reads that block, and the two
// switches between the processes), and the context switch itself: what a round trip costs
// beyond the same four calls made by one process that never blocks, per switch (the sleep on
// the pipe, the wake-up, schedule and the change of address space).
#include "kbench.h"
#include "user_mode.h"

#include <tavro/net/inetdevice.h>
#include <tavro/net/netdevice.h>
#include <tavro/sched.h>
#include <tavro/net/layers.h>

namespace {

// The program: stops at checkpoint 1, makes two pipes (with shared[5] = 1 a Unix stream socket
// pair instead, each process using its own end both ways; with 2 two UDP sockets bound to the
// addresses at shared + 0x120 and 0x130 and connected to each other), then runs shared[2]
// rounds. With
// shared[4] = 0 it forks: the parent writes a byte to the first pipe and reads one from the
// second, the child reads from the first and writes to the second, and the parent waits for
// the child. With shared[4] = 1 it makes the same four calls alone, each pipe written before
// it is read, so nothing blocks. shared[3] = 1 when a call failed. It closes its pipes before
// it exits: the loader starts it sharing the descriptor table of the thread that runs the
// benchmarks (init's, whose first descriptors become the console's later).
__asm__(".pushsection .text\n"
	".set push\n.set noreorder\n"
	"pipe_switch_prog:\n"
	"	move	$16, $4\n"
	"	li	$18, -1\n" // no descriptors yet (a close of -1 fails harmlessly)
	"	li	$19, -1\n"
	"	li	$20, -1\n"
	"	li	$21, -1\n"
	"	li	$8, 1\n"
	"	sw	$8, 0($16)\n"
	"1:	lw	$9, 4($16)\n"
	"	bne	$9, $8, 1b\n"
	"	nop\n"
	"	lw	$9, 20($16)\n"
	"	beqz	$9, 3f\n"
	"	li	$10, 2\n"
	"	beq	$9, $10, 7f\n"
	"	nop\n"
	"	li	$4, 1\n" // socketpair(AF_UNIX, SOCK_STREAM, 0, shared + 0x110)
	"	li	$5, 2\n"
	"	li	$6, 0\n"
	"	addiu	$7, $16, 0x110\n"
	"	li	$2, 4184\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	nop\n"
	"	lw	$19, 0x110($16)\n" // the parent's end both ways, the child's the other
	"	move	$20, $19\n"
	"	lw	$18, 0x114($16)\n"
	"	b	6f\n"
	"	move	$21, $18\n"
	"7:	li	$4, 2\n" // UDP: socket(AF_INET, SOCK_DGRAM, 0) twice
	"	li	$5, 1\n"
	"	li	$6, 0\n"
	"	li	$2, 4183\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	move	$19, $2\n"
	"	li	$4, 2\n"
	"	li	$5, 1\n"
	"	li	$6, 0\n"
	"	li	$2, 4183\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	move	$18, $2\n"
	"	move	$4, $19\n" // bind the parent's to the address at 0x120, the child's to 0x130
	"	addiu	$5, $16, 0x120\n"
	"	li	$6, 16\n"
	"	li	$2, 4169\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	move	$4, $18\n"
	"	addiu	$5, $16, 0x130\n"
	"	li	$6, 16\n"
	"	li	$2, 4169\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	move	$4, $19\n" // and connect each to the other
	"	addiu	$5, $16, 0x130\n"
	"	li	$6, 16\n"
	"	li	$2, 4170\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	move	$4, $18\n"
	"	addiu	$5, $16, 0x120\n"
	"	li	$6, 16\n"
	"	li	$2, 4170\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	move	$20, $19\n"
	"	b	6f\n"
	"	move	$21, $18\n"
	"3:	li	$2, 4042\n" // pipe: read end v0, write end v1
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	move	$18, $2\n"
	"	move	$19, $3\n"
	"	li	$2, 4042\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	move	$20, $2\n"
	"	move	$21, $3\n"
	"6:	lw	$17, 8($16)\n"
	"	lw	$30, 24($16)\n" // bytes a call; 0 means 1
	"	bnez	$30, 1f\n"
	"	nop\n"
	"	li	$30, 1\n"
	"1:	lw	$22, 16($16)\n"
	"	bnez	$22, 5f\n"
	"	nop\n"
	"	li	$2, 4002\n" // fork
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	nop\n"
	"	beqz	$2, 4f\n"
	"	move	$23, $2\n"
	"2:	move	$4, $19\n" // the parent: write(first pipe), read(second pipe)
	"	addiu	$5, $16, 0x200\n"
	"	move	$6, $30\n"
	"	li	$2, 4004\n"
	"	syscall\n"
	"	move	$4, $20\n"
	"	addiu	$5, $16, 0x200\n"
	"	move	$6, $30\n"
	"	li	$2, 4003\n"
	"	syscall\n"
	"	addiu	$17, -1\n"
	"	bnez	$17, 2b\n"
	"	nop\n"
	"	move	$4, $23\n" // wait4(child)
	"	li	$5, 0\n"
	"	li	$6, 0\n"
	"	li	$7, 0\n"
	"	li	$2, 4114\n"
	"	syscall\n"
	"	b	8f\n"
	"	nop\n"
	"4:	move	$4, $18\n" // the child: read(first pipe), write(second pipe)
	"	addiu	$5, $16, 0x200\n"
	"	move	$6, $30\n"
	"	li	$2, 4003\n"
	"	syscall\n"
	"	move	$4, $21\n"
	"	addiu	$5, $16, 0x200\n"
	"	move	$6, $30\n"
	"	li	$2, 4004\n"
	"	syscall\n"
	"	addiu	$17, -1\n"
	"	bnez	$17, 4b\n"
	"	nop\n"
	"	b	8f\n"
	"	nop\n"
	"5:	move	$4, $19\n" // alone: write and read each pipe
	"	addiu	$5, $16, 0x200\n"
	"	move	$6, $30\n"
	"	li	$2, 4004\n"
	"	syscall\n"
	"	move	$4, $18\n"
	"	addiu	$5, $16, 0x200\n"
	"	move	$6, $30\n"
	"	li	$2, 4003\n"
	"	syscall\n"
	"	move	$4, $21\n"
	"	addiu	$5, $16, 0x200\n"
	"	move	$6, $30\n"
	"	li	$2, 4004\n"
	"	syscall\n"
	"	move	$4, $20\n"
	"	addiu	$5, $16, 0x200\n"
	"	move	$6, $30\n"
	"	li	$2, 4003\n"
	"	syscall\n"
	"	addiu	$17, -1\n"
	"	bnez	$17, 5b\n"
	"	nop\n"
	"8:	move	$4, $18\n" // close the four ends: the loader's task shares the
	"	li	$2, 4006\n" // descriptor table of the thread that started it
	"	syscall\n"
	"	move	$4, $19\n"
	"	li	$2, 4006\n"
	"	syscall\n"
	"	move	$4, $20\n"
	"	li	$2, 4006\n"
	"	syscall\n"
	"	move	$4, $21\n"
	"	li	$2, 4006\n"
	"	syscall\n"
	"	li	$4, 0\n"
	"	li	$2, 4001\n" // exit
	"	syscall\n"
	"9:	li	$8, 1\n"
	"	sw	$8, 12($16)\n"
	"	b	8b\n"
	"	nop\n"
	"pipe_switch_prog_end:\n"
	".set pop\n.popsection\n");
extern "C" char pipe_switch_prog[], pipe_switch_prog_end[];

// Instructions from letting the program go to having waited for it; ~0u when it failed.
u32 pipe_run(unsigned rounds, u32 alone, u32 unix_pair, u32 size)
{
	user_image img = {pipe_switch_prog, pipe_switch_prog_end};
	user_process up;
	if (!up.start(img) || !up.wait_checkpoint(1))
		return ~0u;
	up.shared()[2] = rounds;
	up.shared()[4] = alone;
	up.shared()[5] = unix_pair;
	up.shared()[6] = size;
	// 127.0.0.1, ports 40001 and 40002, for the UDP sockets.
	volatile u8 *addr = reinterpret_cast<volatile u8 *>(up.shared()) + 0x120;
	for (int k = 0; k < 2; k++) {
		const u8 sin[16] = {2, 0, 0x9c, (u8)(0x41 + k), 127, 0, 0, 1};
		for (int i = 0; i < 16; i++)
			addr[16 * k + i] = sin[i];
	}
	u32 t0 = read_count();
	up.resume(1);
	unsigned status = up.wait_exit();
	u32 took = (read_count() - t0) * 8;
	return status == 0 && up.shared()[3] == 0 ? took : ~0u;
}

// Per round: the slope between lo and hi rounds, each the least of five runs, so that the
// fork, the exit and a timer interrupt drop out; 0 when a run failed.
u32 per_round(u32 alone, u32 unix_pair = 0, u32 size = 1)
{
	constexpr unsigned lo = 8, hi = 72;
	u32 best[2] = {~0u, ~0u};
	for (int k = 0; k < 2; k++)
		for (int i = 0; i < 5; i++) {
			u32 t = pipe_run(k ? kbench_high(lo, hi) : lo, alone, unix_pair, size);
			if (t == ~0u)
				return 0;
			if (t < best[k])
				best[k] = t;
		}
	if (best[1] < best[0])
		return 0;
	return (best[1] - best[0] + (hi - lo) / 2) / (hi - lo);
}

} // namespace

// One byte to the child process and back (goal: at most 3100).
KBENCH(pipe_round_trip_between_processes)
{
	return per_round(0);
}

// One switch between the two processes blocked on their pipes (goal: at most 1000): half of
// what the round trip costs beyond its four calls made without blocking.
KBENCH(pipe_blocked_process_switch)
{
	const u32 trip = per_round(0), calls = per_round(1);
	if (!trip || !calls || trip < calls)
		return 0;
	return (trip - calls + 1) / 2;
}

// One byte to the child process and back over a Unix stream socket pair (goal: at most the pipe
// round trip between processes plus 30%).
KBENCH(unix_stream_round_trip_between_processes)
{
	return per_round(0, 1);
}

namespace {

// The UDP figures with lo up: raised with IPv4 state, lo gets 127.0.0.1/8 as the address code
// gives it.
u32 over_lo(u32 alone, u32 size)
{
	rtnl_lock();
	const bool was_up = loopback_dev.flags & IFF_UP;
	if (!loopback_dev.ip_ptr)
		inetdev_init(&loopback_dev);
	dev_open(&loopback_dev);
	rtnl_unlock();
	const u32 cost = per_round(alone, 2, size);
	if (!was_up) {
		rtnl_lock();
		dev_close(&loopback_dev);
		rtnl_unlock();
	}
	return cost;
}

} // namespace

// One byte to the child process and back over two connected UDP sockets on the loopback device
// (goal: at most 6800).
KBENCH(udp_round_trip_between_processes)
{
	return over_lo(0, 1);
}

// Bulk UDP in datagrams of 1472 bytes (what fills an Ethernet frame), sent and received by one
// process, per KiB: a round is two datagrams, 2944 bytes.
KBENCH(udp_1472_byte_datagrams_per_kib)
{
	return (over_lo(1, 1472) * 1024 + 1472) / 2944;
}
