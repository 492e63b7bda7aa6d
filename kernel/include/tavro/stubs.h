// The calls into subsystems that are not in the kernel yet, for those whose owner has no header
// yet. Each is defined by a stand-in under kernel/stubs/ (one file per subsystem, named in the
// section heading) that does what the real code does when it finds nothing to act on, so the
// boot goes on. The work that builds the real code deletes the stand-in and moves the
// declaration to its own header.
//
// Stand-ins whose owner's header exists are declared there: the swap side in <tavro/swap.h>,
// the shared-memory side of mappings in <tavro/mm_file.h>, the reclaim side in
// kernel/memory/internal.h, the boot-option handlers in <tavro/bootopt.h>, the /proc/tty hooks in
// <tavro/tty_driver.h>.
#pragma once

#include <tavro/init.h>
#include <tavro/types.h>

struct task;
struct pt_regs;
struct file;
struct rusage;
struct rwsem;
struct sigset;
struct siginfo;
struct notifier_block;
struct console_switch;
struct page_mapping;
struct proc_entry;
struct sysctl_table;

#include <tavro/user.h> // capable() and the capability numbers the callers of stand-ins use

#include <tavro/cred.h> // identities, limits and notifier chains


// --- terminals and consoles (terminals.cpp) -----------------------------------------------------
struct tty_struct;
struct file;
struct console;
// The keyboard: its per-console mode flags (bit numbers of the keyboard record), the LED state,
// the shift state and the wait for a key. Nothing produces keys yet.
enum { KBD_FLAG_APP_KEYPAD = 0, KBD_FLAG_CURSOR_APP = 1, KBD_FLAG_REPEAT = 2, KBD_FLAG_CRLF = 3 };
void kbd_init();
void kbd_set_mode_flag(int console, int bit, bool on);
bool kbd_mode_flag(int console, int bit);
void kbd_reset_for_terminal(int console);
void kbd_set_translated(int console);
void kbd_set_scroll_led(int console, bool on);
void setledstate(int console, unsigned led);
void kbd_schedule_leds();
void compute_shiftstate();
void kd_mksound(unsigned hz, unsigned ticks);
extern int shift_state;
int keyboard_wait_for_keypress(console *c);
// The keyboard's VT ioctls (console n): -ENOIOCTLCMD, none answered yet.
int vt_kbd_ioctl(tty_struct *tty, int n, unsigned cmd, unsigned long arg);


// --- networking (networking.cpp) ----------------------------------------------------------------
void sock_init();
// The network devices (run by the device_init initcall).
void net_dev_init();
// fcntl on a socket's file: the commands the socket layer owns, and F_SETOWN's socket side.
long sock_fcntl(file *f, unsigned cmd, unsigned long arg);
int netlink_proto_init();
int inet_init();
int af_unix_init();
int packet_init();
// The "net" subtree of the sysctl tree.
extern sysctl_table net_table[];

// --- floating point (fpu.cpp) -------------------------------------------------------------------
// The routines of a floating-point unit (processors with one only).
void lazy_fpu_switch(task *prev);
void init_fpu();
void save_fp(task *t);
void restore_fp(task *t);


// --- system-call handlers of later work (syscalls.cpp) ------------------------------------------
// Each fails with ENOSYS, as sys_ni_syscall does, and takes no arguments: it reads none, which
// suits any argument count. The work that builds a handler deletes its entry here and declares
// the real one in its own header.
extern "C" long sys_ni_syscall();
// clang-format off
#define SYSCALL_STANDINS(X) \
	X(sys_accept) X(sys_acct) X(sys_bind) X(sys_connect) X(sys_getpeername) X(sys_getsockname) \
	X(sys_getsockopt) X(sys_listen) X(sys_recv) X(sys_recvfrom) X(sys_recvmsg) X(sys_send) \
	X(sys_sendmsg) X(sys_sendto) X(sys_setsockopt) X(sys_shutdown) X(sys_socket) X(sys_socketcall) \
	X(sys_socketpair)
// clang-format on
#define SYSCALL_STANDIN_DECLARATION(name) extern "C" long name();
SYSCALL_STANDINS(SYSCALL_STANDIN_DECLARATION)
#undef SYSCALL_STANDIN_DECLARATION
