// Figures of TCP between two user processes over lo: one byte there and back on an established
// connection, a whole connection's life (socket, connect, accept and both closes), and a bulk
// transfer per KiB, all through the system calls a program makes.
#include "kbench.h"
#include "user_mode.h"

#include <abi/if.h>
#include <abi/in.h>
#include <asm/uaccess.h>
#include <tavro/mm.h>
#include <tavro/net/byteorder.h>
#include <tavro/net/inetdevice.h>
#include <tavro/net/netdevice.h>
#include <tavro/net/sock.h>
#include <tavro/sched.h>
#include <tavro/string.h>
#include <tavro/net/layers.h>

namespace {

// The program. Its arguments: the mode, then a sockaddr_in of 127.0.0.1 and the port (the
// address at user_args_offset + 4). A listener bound to that address (listen backlog 8), then by
// the mode:
// 0: a connection to it, accepted; checkpoint 1; fork: shared[2] rounds of the parent writing
//    one byte and reading one, the child reading one and writing it back;
// 1: checkpoint 1; shared[2] rounds of socket, connect, accept, close of the accepted socket,
//    close of the connecting one;
// 2: a connection as in 0; checkpoint 1; fork: the parent writes shared[2] blocks of 4 KiB
//    from bulk_base, the child reads them all back into its own copy of that buffer.
// shared[3] = 1 when a call failed. Every descriptor is closed before exit: the program shares
// the descriptor table of the thread that runs the benchmarks.
constexpr unsigned long bulk_base = 0x10800000;

USER_BLOB(tcp_bench_prog,
	"	move	$16, $4\n"
	"	li	$18, -1\n" // listener, connecting socket, accepted socket
	"	li	$19, -1\n"
	"	li	$20, -1\n"
	"	lw	$22, 0x7f0($16)\n" // mode
	"	li	$4, 2\n" // socket(AF_INET, SOCK_STREAM, 0)
	"	li	$5, 2\n"
	"	li	$6, 0\n"
	"	li	$2, 4183\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	move	$18, $2\n"
	"	move	$4, $18\n" // bind
	"	addiu	$5, $16, 0x7f4\n"
	"	li	$6, 16\n"
	"	li	$2, 4169\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	move	$4, $18\n" // listen
	"	li	$5, 8\n"
	"	li	$2, 4174\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	li	$8, 1\n"
	"	beq	$22, $8, 6f\n"
	"	nop\n"
	"	li	$4, 2\n" // the connection of modes 0 and 2
	"	li	$5, 2\n"
	"	li	$6, 0\n"
	"	li	$2, 4183\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	move	$19, $2\n"
	"	move	$4, $19\n" // connect
	"	addiu	$5, $16, 0x7f4\n"
	"	li	$6, 16\n"
	"	li	$2, 4170\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	move	$4, $18\n" // accept
	"	li	$5, 0\n"
	"	li	$6, 0\n"
	"	li	$2, 4168\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	move	$20, $2\n"
	"6:	li	$8, 1\n" // checkpoint 1
	"	sw	$8, 0($16)\n"
	"1:	lw	$9, 4($16)\n"
	"	bne	$9, $8, 1b\n"
	"	nop\n"
	"	lw	$17, 8($16)\n"
	"	li	$8, 1\n"
	"	beq	$22, $8, 7f\n"
	"	nop\n"
	"	li	$2, 4002\n" // fork
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	nop\n"
	"	move	$23, $2\n"
	"	li	$8, 2\n"
	"	beq	$22, $8, 10f\n"
	"	nop\n"
	"	beqz	$23, 4f\n"
	"	nop\n"
	"2:	move	$4, $19\n" // the parent: write one byte, read one
	"	addiu	$5, $16, 0x100\n"
	"	li	$6, 1\n"
	"	li	$2, 4004\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	move	$4, $19\n"
	"	addiu	$5, $16, 0x104\n"
	"	li	$6, 1\n"
	"	li	$2, 4003\n"
	"	syscall\n"
	"	li	$8, 1\n"
	"	bne	$2, $8, 9f\n"
	"	addiu	$17, -1\n"
	"	bnez	$17, 2b\n"
	"	nop\n"
	"	b	5f\n"
	"	nop\n"
	"4:	move	$4, $20\n" // the child: read one byte, write it back
	"	addiu	$5, $16, 0x108\n"
	"	li	$6, 1\n"
	"	li	$2, 4003\n"
	"	syscall\n"
	"	li	$8, 1\n"
	"	bne	$2, $8, 9f\n"
	"	move	$4, $20\n"
	"	addiu	$5, $16, 0x108\n"
	"	li	$6, 1\n"
	"	li	$2, 4004\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	addiu	$17, -1\n"
	"	bnez	$17, 4b\n"
	"	nop\n"
	"	b	8f\n"
	"	nop\n"
	"5:	move	$4, $23\n" // the parent waits for the child
	"	li	$5, 0\n"
	"	li	$6, 0\n"
	"	li	$7, 0\n"
	"	li	$2, 4114\n"
	"	syscall\n"
	"	b	8f\n"
	"	nop\n"
	"7:	li	$4, 2\n" // mode 1: a whole connection per round
	"	li	$5, 2\n"
	"	li	$6, 0\n"
	"	li	$2, 4183\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	move	$19, $2\n"
	"	move	$4, $19\n"
	"	addiu	$5, $16, 0x7f4\n"
	"	li	$6, 16\n"
	"	li	$2, 4170\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	move	$4, $18\n"
	"	li	$5, 0\n"
	"	li	$6, 0\n"
	"	li	$2, 4168\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	move	$20, $2\n"
	"	move	$4, $20\n"
	"	li	$2, 4006\n"
	"	syscall\n"
	"	li	$20, -1\n"
	"	move	$4, $19\n"
	"	li	$2, 4006\n"
	"	syscall\n"
	"	li	$19, -1\n"
	"	addiu	$17, -1\n"
	"	bnez	$17, 7b\n"
	"	nop\n"
	"	b	8f\n"
	"	nop\n"
	"10:	beqz	$23, 12f\n" // mode 2: the parent writes the blocks
	"	nop\n"
	"11:	move	$4, $19\n"
	"	li	$5, 0x10800000\n"
	"	li	$6, 4096\n"
	"	li	$2, 4004\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	li	$8, 4096\n"
	"	bne	$2, $8, 9f\n"
	"	addiu	$17, -1\n"
	"	bnez	$17, 11b\n"
	"	nop\n"
	"	b	5b\n"
	"	nop\n"
	"12:	sll	$17, $17, 12\n" // the child reads every byte
	"13:	move	$4, $20\n"
	"	li	$5, 0x10800000\n"
	"	li	$6, 4096\n"
	"	li	$2, 4003\n"
	"	syscall\n"
	"	bnez	$7, 9f\n"
	"	blez	$2, 9f\n"
	"	subu	$17, $17, $2\n"
	"	bgtz	$17, 13b\n"
	"	nop\n"
	"8:	move	$4, $18\n" // close what is open, exit
	"	li	$2, 4006\n"
	"	syscall\n"
	"	move	$4, $19\n"
	"	li	$2, 4006\n"
	"	syscall\n"
	"	move	$4, $20\n"
	"	li	$2, 4006\n"
	"	syscall\n"
	"	li	$4, 0\n"
	"	li	$2, 4001\n"
	"	syscall\n"
	"9:	li	$8, 1\n"
	"	sw	$8, 12($16)\n"
	"	b	8b\n"
	"	nop\n")

// lo up with 127.0.0.1, as the programs' own set-up would leave it.
bool lo_ready()
{
	rtnl_lock();
	if (!(loopback_dev.flags & IFF_UP))
		dev_change_flags(&loopback_dev, loopback_dev.flags | IFF_UP);
	rtnl_unlock();
	auto *idev = static_cast<in_device *>(loopback_dev.ip_ptr);
	if (idev && idev->ifa_list)
		return true;
	ifreq req;
	memset(&req, 0, sizeof req);
	strcpy(req.ifr_name, "lo");
	sockaddr_in a;
	memset(&a, 0, sizeof a);
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	memcpy(&req.u.addr, &a, sizeof a);
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	int err = devinet_ioctl(SIOCSIFADDR, user_ptr<void>(&req));
	set_fs(old);
	return err == 0;
}

// Each run listens on a port of its own: earlier runs leave TIME-WAIT pairs on theirs.
u16 next_port = 45000;

// Instructions from letting the program go to having waited for it; ~0u when it failed.
u32 tcp_run(unsigned rounds, u32 mode)
{
	static const user_region regions[] = {
		{bulk_base, 4096, prot_read | prot_write, map_private}};
	u16 port = htons(next_port++);
	const u32 args[] = {mode, AF_INET | (u32)port << 16, htonl(INADDR_LOOPBACK), 0};
	user_image img = {tcp_bench_prog, tcp_bench_prog_end, regions, 1, nullptr, args, 4};
	user_process up;
	if (!up.start(img) || !up.wait_checkpoint(1))
		return ~0u;
	volatile u32 *sh = up.shared();
	sh[2] = rounds;
	u32 t0 = read_count();
	up.resume(1);
	unsigned status = up.wait_exit();
	u32 took = (read_count() - t0) * 8;
	return status == 0 && sh[3] == 0 ? took : ~0u;
}

// Per round: the slope between lo and hi rounds, each the least of five runs; 0 when a run
// failed.
u32 per_round(u32 mode, unsigned lo, unsigned hi)
{
	if (!lo_ready())
		return 0;
	u32 best[2] = {~0u, ~0u};
	for (int k = 0; k < 2; k++)
		for (int i = 0; i < 5; i++) {
			u32 t = tcp_run(k ? kbench_high(lo, hi) : lo, mode);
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

// One byte to the other process and back over an established connection (goal: at most 7300).
KBENCH(tcp_round_trip_between_processes)
{
	return per_round(0, 8, 72);
}

// socket, connect, accept and the two closes of one connection (goal: at most 12300).
KBENCH(tcp_connect_accept_close)
{
	return per_round(1, 8, 40);
}

// A KiB of a bulk transfer between the two processes, in blocks of 4 KiB (against the floor of
// two copies, from the sender and to the reader).
KBENCH(tcp_transfer_per_kib)
{
	// 16 and 272 blocks: 64 KiB and 1088 KiB; the slope is per 4 KiB block.
	u32 block = per_round(2, 16, 272);
	return (block + 2) / 4;
}
