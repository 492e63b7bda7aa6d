// The ABI headers against the interface as documented: every number, record size and field
// offset below is written out by hand from the interface description, not from the headers, and
// each must be what both probes (the headers compiled as C11 and as C++20) report.
#include "abi_probe.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

namespace {

// One row written by hand from the interface description, the expected side of each comparison. It
// has the same two fields as abi_fact but stays a separate type, so a reported table can't be
// passed where a documented one belongs.
struct documented {
	// The lookup key, compared character by character with the name the probe reports. Spelling
	// and spacing count: "sizeof stat" needs its single space, and a macro call such as "_IO(0x12,
	// 0x61)" is matched as plain text.
	const char *name;
	// Wide enough for values above the signed 32-bit range as well as for negative ones.
	// SA_RESETHAND must arrive as 2147483648; a probe that reported it sign-extended, as
	// -2147483648, would fail the comparison. RUSAGE_CHILDREN really is -1.
	long long value;
};

// The numbers part from the x86 ones after ERANGE: ENOSYS is 89 here and 38 there, so values can't
// be copied from another architecture's list. Rows may stand in any order. NumbersAreDistinct also
// reads this table directly, so a second name for an existing number needs an exception there, as
// EWOULDBLOCK has for 11.
const documented errors[] = {
	{"EPERM", 1}, {"ENOENT", 2}, {"ESRCH", 3}, {"EINTR", 4}, {"EIO", 5}, {"ENXIO", 6},
	{"E2BIG", 7}, {"ENOEXEC", 8}, {"EBADF", 9}, {"ECHILD", 10}, {"EAGAIN", 11},
	{"EWOULDBLOCK", 11}, {"ENOMEM", 12}, {"EACCES", 13}, {"EFAULT", 14}, {"ENOTBLK", 15},
	{"EBUSY", 16}, {"EEXIST", 17}, {"EXDEV", 18}, {"ENODEV", 19}, {"ENOTDIR", 20},
	{"EISDIR", 21}, {"EINVAL", 22}, {"ENFILE", 23}, {"EMFILE", 24}, {"ENOTTY", 25},
	{"ETXTBSY", 26}, {"EFBIG", 27}, {"ENOSPC", 28}, {"ESPIPE", 29}, {"EROFS", 30},
	{"EMLINK", 31}, {"EPIPE", 32}, {"ERANGE", 34}, {"ENOMSG", 35}, {"EIDRM", 36},
	{"EUNATCH", 42}, {"EDEADLK", 45}, {"ENOLCK", 46}, {"ENONET", 64}, {"ENOPKG", 65},
	{"EPROTO", 71}, {"ENAMETOOLONG", 78}, {"EOVERFLOW", 79}, {"ELIBBAD", 84}, {"ENOSYS", 89},
	{"ELOOP", 90}, {"ENOTEMPTY", 93}, {"ENOTSOCK", 95}, {"EMSGSIZE", 97}, {"EPROTOTYPE", 98},
	{"ENOPROTOOPT", 99}, {"EPROTONOSUPPORT", 120}, {"ESOCKTNOSUPPORT", 121},
	{"EOPNOTSUPP", 122}, {"EPFNOSUPPORT", 123}, {"EAFNOSUPPORT", 124}, {"EADDRINUSE", 125},
	{"EADDRNOTAVAIL", 126}, {"ENETDOWN", 127}, {"ENETUNREACH", 128}, {"ECONNABORTED", 130},
	{"ECONNRESET", 131}, {"ENOBUFS", 132}, {"EISCONN", 133}, {"ENOTCONN", 134},
	{"ETIMEDOUT", 145}, {"ECONNREFUSED", 146}, {"EHOSTDOWN", 147}, {"EHOSTUNREACH", 148},
	{"EALREADY", 149}, {"EINPROGRESS", 150}, {"ESTALE", 151},
};

// The sizes depend on each other. A set of 16 bytes is 128 bits, which matches _NSIG. An action is
// flags (4), handler (4), mask (16) and restorer at 24, and the reserved word brings it to 32.
// Equal values under different names are fine: kill.pid, sigchld.pid and sigfault.addr all sit at
// 12 because they share a union, and SEGV_ACCERR and BUS_ADRERR are both 0x30002.
const documented signals[] = {
	{"SIGHUP", 1}, {"SIGINT", 2}, {"SIGQUIT", 3}, {"SIGILL", 4}, {"SIGTRAP", 5},
	{"SIGABRT", 6}, {"SIGEMT", 7}, {"SIGFPE", 8}, {"SIGKILL", 9}, {"SIGBUS", 10},
	{"SIGSEGV", 11}, {"SIGSYS", 12}, {"SIGPIPE", 13}, {"SIGALRM", 14}, {"SIGTERM", 15},
	{"SIGUSR1", 16}, {"SIGUSR2", 17}, {"SIGCHLD", 18}, {"SIGPWR", 19}, {"SIGWINCH", 20},
	{"SIGURG", 21}, {"SIGIO", 22}, {"SIGSTOP", 23}, {"SIGTSTP", 24}, {"SIGCONT", 25},
	{"SIGTTIN", 26}, {"SIGTTOU", 27}, {"SIGVTALRM", 28}, {"SIGPROF", 29}, {"SIGXCPU", 30},
	{"SIGXFSZ", 31}, {"SIGRTMIN", 32}, {"_NSIG", 128},
	// sigaction flags and handler values, sigprocmask's how, alternate-stack flags
	{"SA_NOCLDSTOP", 0x1}, {"SA_SIGINFO", 0x8}, {"SA_RESTORER", 0x04000000},
	{"SA_ONSTACK", 0x08000000}, {"SA_RESTART", 0x10000000}, {"SA_NODEFER", 0x40000000},
	{"SA_RESETHAND", 0x80000000}, {"SIG_DFL", 0}, {"SIG_IGN", 1}, {"SIG_BLOCK", 1},
	{"SIG_UNBLOCK", 2}, {"SIG_SETMASK", 3}, {"SS_ONSTACK", 1}, {"SS_DISABLE", 2},
	{"MINSIGSTKSZ", 2048},
	// information codes
	{"SI_USER", 0}, {"SI_KERNEL", 0x80}, {"SEGV_MAPERR", 0x30001}, {"SEGV_ACCERR", 0x30002},
	{"BUS_ADRERR", 0x30002}, {"FPE_INTDIV", 0x30001}, {"FPE_INTOVF", 0x30002},
	{"CLD_EXITED", 0x40001}, {"CLD_KILLED", 0x40002}, {"CLD_DUMPED", 0x40003},
	{"CLD_TRAPPED", 0x40004}, {"CLD_STOPPED", 0x40005},
	// records: set, action (flags, handler, mask, restorer, reserved), alternate stack,
	// information (number, code, error, then the class's union from offset 12)
	{"sizeof sigset", 16}, {"sizeof sigaction", 32}, {"sigaction.sa_flags", 0},
	{"sigaction.sa_handler", 4}, {"sigaction.sa_mask", 8}, {"sigaction.sa_restorer", 24},
	{"sizeof sigaltstack", 12}, {"sigaltstack.ss_sp", 0}, {"sigaltstack.ss_size", 4},
	{"sigaltstack.ss_flags", 8}, {"sizeof siginfo", 128}, {"siginfo.si_signo", 0},
	{"siginfo.si_code", 4}, {"siginfo.si_errno", 8}, {"siginfo.sifields.kill.pid", 12},
	{"siginfo.sifields.kill.uid", 16}, {"siginfo.sifields.sigchld.pid", 12},
	{"siginfo.sifields.sigchld.uid", 16}, {"siginfo.sifields.sigchld.utime", 20},
	{"siginfo.sifields.sigchld.status", 24}, {"siginfo.sifields.sigchld.stime", 28},
	{"siginfo.sifields.sigfault.addr", 12},
};

// The frames nest, so a change in sigcontext moves what follows it. In sigframe the context starts
// at 0x018 and takes 592 (0x250) bytes, which puts sf_mask at 0x268, and 16 bytes of mask end the
// frame at 632. In rt_sigframe 128 bytes of information from 0x018 lead to uc_flags at 0x098, and
// the context from 0x0b0 leads to uc_sigmask at 0x300 and a size of 784. The two SIZE constants
// must equal the matching sizeof rows.
const documented frames[] = {
	{"sizeof sigcontext", 592}, {"sigcontext.sc_regmask", 0x000},
	{"sigcontext.sc_status", 0x004}, {"sigcontext.sc_pc", 0x008},
	{"sigcontext.sc_regs", 0x010}, {"sigcontext.sc_fpregs", 0x110},
	{"sigcontext.sc_ownedfp", 0x210}, {"sigcontext.sc_fpc_csr", 0x214},
	{"sigcontext.sc_fpc_eir", 0x218}, {"sigcontext.sc_used_math", 0x21c},
	{"sigcontext.sc_ssflags", 0x220}, {"sigcontext.sc_mdhi", 0x228},
	{"sigcontext.sc_mdlo", 0x230}, {"sigcontext.sc_cause", 0x238},
	{"sigcontext.sc_badvaddr", 0x23c}, {"sigcontext.sc_sigset", 0x240},
	{"sizeof sigframe", 632}, {"sigframe.sf_code", 0x010}, {"sigframe.sf_sc", 0x018},
	{"sigframe.sf_mask", 0x268}, {"sizeof rt_sigframe", 784}, {"rt_sigframe.rs_code", 0x010},
	{"rt_sigframe.rs_info", 0x018}, {"rt_sigframe.rs_uc.uc_flags", 0x098},
	{"rt_sigframe.rs_uc.uc_link", 0x09c}, {"rt_sigframe.rs_uc.uc_stack", 0x0a0},
	{"rt_sigframe.rs_uc.uc_mcontext", 0x0b0}, {"rt_sigframe.rs_uc.uc_sigmask", 0x300},
	{"SIGFRAME_SIZE", 632}, {"RT_SIGFRAME_SIZE", 784},
	{"SIGFRAME_CODE_SIGRETURN", 0x24021017}, {"SIGFRAME_CODE_RT_SIGRETURN", 0x24021061},
	{"SIGFRAME_CODE_SYSCALL", 0x0000000c},
};

// MAP_TYPE is a mask over the low four bits, and the other MAP flags begin above it at 0x10. A
// private anonymous mapping is 0x802, and 0x802 & 0xf gives 2, MAP_PRIVATE. The PROT and MS values
// are single bits to be combined, while the MADV values count up from 0 and are not.
const documented mapping[] = {
	{"PROT_NONE", 0}, {"PROT_READ", 1}, {"PROT_WRITE", 2}, {"PROT_EXEC", 4},
	{"MAP_SHARED", 0x1}, {"MAP_PRIVATE", 0x2}, {"MAP_TYPE", 0xf}, {"MAP_FIXED", 0x10},
	{"MAP_NORESERVE", 0x400}, {"MAP_ANONYMOUS", 0x800}, {"MAP_GROWSDOWN", 0x1000},
	{"MAP_DENYWRITE", 0x2000}, {"MAP_EXECUTABLE", 0x4000}, {"MS_ASYNC", 1},
	{"MS_INVALIDATE", 2}, {"MS_SYNC", 4}, {"MADV_NORMAL", 0}, {"MADV_RANDOM", 1},
	{"MADV_SEQUENTIAL", 2}, {"MADV_WILLNEED", 3}, {"MADV_DONTNEED", 4}, {"MCL_CURRENT", 1},
	{"MCL_FUTURE", 2}, {"MREMAP_MAYMOVE", 1}, {"MREMAP_FIXED", 2},
};

// Holes in the records are part of the interface. In flock64 the two 16-bit fields end at 4 but
// l_start waits for 8, and l_pid at 24 ends at 28 while the size rounds up to 32. In stat64
// st_blksize ends at 92 and st_blocks starts at 96. The S_IF values are not separate bits:
// S_IFSOCK 0xc000 contains both S_IFREG 0x8000 and S_IFDIR 0x4000, so a file type is compared
// whole after masking with S_IFMT.
const documented files[] = {
	{"O_ACCMODE", 3}, {"O_RDONLY", 0}, {"O_WRONLY", 1}, {"O_RDWR", 2}, {"O_APPEND", 0x8},
	{"O_NONBLOCK", 0x80}, {"O_CREAT", 0x100}, {"O_TRUNC", 0x200}, {"O_EXCL", 0x400},
	{"O_NOCTTY", 0x800}, {"FASYNC", 0x1000}, {"O_LARGEFILE", 0x2000}, {"O_DIRECT", 0x8000},
	{"O_DIRECTORY", 0x10000}, {"O_NOFOLLOW", 0x20000},
	{"F_DUPFD", 0}, {"F_GETFD", 1}, {"F_SETFD", 2}, {"F_GETFL", 3}, {"F_SETFL", 4},
	{"F_SETLK", 6}, {"F_SETLKW", 7}, {"F_SETSIG", 10}, {"F_GETSIG", 11}, {"F_GETLK", 14},
	{"F_GETOWN", 23}, {"F_SETOWN", 24}, {"F_GETLK64", 33}, {"F_SETLK64", 34},
	{"F_SETLKW64", 35}, {"F_SETLEASE", 1024}, {"F_GETLEASE", 1025}, {"F_NOTIFY", 1026},
	{"FD_CLOEXEC", 1}, {"F_RDLCK", 0}, {"F_WRLCK", 1}, {"F_UNLCK", 2}, {"LOCK_SH", 1},
	{"LOCK_EX", 2}, {"LOCK_NB", 4}, {"LOCK_UN", 8}, {"LOCK_MAND", 0x20}, {"LOCK_READ", 0x40},
	{"LOCK_WRITE", 0x80},
	{"sizeof flock", 36}, {"flock.l_type", 0}, {"flock.l_whence", 2}, {"flock.l_start", 4},
	{"flock.l_len", 8}, {"flock.l_sysid", 12}, {"flock.l_pid", 16}, {"flock.pad", 20},
	{"sizeof flock64", 32}, {"flock64.l_type", 0}, {"flock64.l_whence", 2},
	{"flock64.l_start", 8}, {"flock64.l_len", 16}, {"flock64.l_pid", 24},
	{"S_IFMT", 0xf000}, {"S_IFSOCK", 0xc000}, {"S_IFLNK", 0xa000}, {"S_IFREG", 0x8000},
	{"S_IFBLK", 0x6000}, {"S_IFDIR", 0x4000}, {"S_IFCHR", 0x2000}, {"S_IFIFO", 0x1000},
	{"sizeof old_stat", 72}, {"old_stat.st_dev", 0}, {"old_stat.st_ino", 4},
	{"old_stat.st_mode", 8}, {"old_stat.st_nlink", 12}, {"old_stat.st_uid", 16},
	{"old_stat.st_gid", 20}, {"old_stat.st_rdev", 24}, {"old_stat.st_size", 28},
	{"old_stat.st_atime", 32}, {"old_stat.st_mtime", 40}, {"old_stat.st_ctime", 48},
	{"sizeof stat", 144}, {"stat.st_dev", 0}, {"stat.st_ino", 16}, {"stat.st_mode", 20},
	{"stat.st_nlink", 24}, {"stat.st_uid", 28}, {"stat.st_gid", 32}, {"stat.st_rdev", 36},
	{"stat.st_size", 48}, {"stat.st_atime", 56}, {"stat.st_mtime", 64},
	{"stat.st_ctime", 72}, {"stat.st_blksize", 80}, {"stat.st_blocks", 84},
	{"stat.st_fstype", 88}, {"stat.st_flags", 136}, {"stat.st_gen", 140},
	{"sizeof stat64", 104}, {"stat64.st_dev", 0}, {"stat64.st_ino", 16},
	{"stat64.st_mode", 24}, {"stat64.st_nlink", 28}, {"stat64.st_uid", 32},
	{"stat64.st_gid", 36}, {"stat64.st_rdev", 40}, {"stat64.st_size", 56},
	{"stat64.st_atime", 64}, {"stat64.st_mtime", 72}, {"stat64.st_ctime", 80},
	{"stat64.st_blksize", 88}, {"stat64.st_blocks", 96},
	// statfs: 17 words in order; the file-system id is two of them, then six reserved
	{"sizeof statfs", 68}, {"statfs.f_type", 0}, {"statfs.f_bsize", 4},
	{"statfs.f_frsize", 8}, {"statfs.f_blocks", 12}, {"statfs.f_bfree", 16},
	{"statfs.f_files", 20}, {"statfs.f_ffree", 24}, {"statfs.f_bavail", 28},
	{"statfs.f_fsid", 32}, {"statfs.f_namelen", 40}, {"statfs.f_spare", 44},
};

// The control characters of termios start at 17, right after the one-byte c_line, and NCCS of them
// (23) end the record at 40 without padding. A V index must therefore stay below 23; the highest
// here is VEOL, 17. Speeds above B38400 set CBAUDEX as well: B57600 is 0x1000 + 1. Some masks
// equal one of their own values, as CSIZE does CS8, TABDLY does XTABS and CBAUD does B4000000.
// IGNBRK, OPOST and ISIG are all 1 because they belong to different flag words.
const documented terminals[] = {
	{"sizeof termios", 40}, {"termios.c_iflag", 0}, {"termios.c_oflag", 4},
	{"termios.c_cflag", 8}, {"termios.c_lflag", 12}, {"termios.c_line", 16},
	{"termios.c_cc", 17}, {"NCCS", 23}, {"sizeof termio", 18}, {"termio.c_oflag", 2},
	{"termio.c_cflag", 4}, {"termio.c_lflag", 6}, {"termio.c_line", 8}, {"termio.c_cc", 9},
	{"sizeof sgttyb", 8}, {"sgttyb.sg_erase", 2}, {"sgttyb.sg_kill", 3},
	{"sgttyb.sg_flags", 4}, {"sizeof ltchars", 6}, {"sizeof winsize", 8},
	{"winsize.ws_row", 0}, {"winsize.ws_col", 2}, {"winsize.ws_xpixel", 4},
	{"winsize.ws_ypixel", 6},
	{"VINTR", 0}, {"VQUIT", 1}, {"VERASE", 2}, {"VKILL", 3}, {"VMIN", 4}, {"VTIME", 5},
	{"VEOL2", 6}, {"VSWTC", 7}, {"VSTART", 8}, {"VSTOP", 9}, {"VSUSP", 10}, {"VREPRINT", 12},
	{"VDISCARD", 13}, {"VWERASE", 14}, {"VLNEXT", 15}, {"VEOF", 16}, {"VEOL", 17},
	{"IGNBRK", 0x1}, {"BRKINT", 0x2}, {"IGNPAR", 0x4}, {"PARMRK", 0x8}, {"INPCK", 0x10},
	{"ISTRIP", 0x20}, {"INLCR", 0x40}, {"IGNCR", 0x80}, {"ICRNL", 0x100}, {"IUCLC", 0x200},
	{"IXON", 0x400}, {"IXANY", 0x800},
	{"OPOST", 0x1}, {"OLCUC", 0x2}, {"ONLCR", 0x4}, {"OCRNL", 0x8}, {"ONOCR", 0x10},
	{"ONLRET", 0x20}, {"TABDLY", 0x1800}, {"XTABS", 0x1800},
	{"CBAUD", 0x100f}, {"CBAUDEX", 0x1000}, {"B0", 0}, {"B9600", 13}, {"B38400", 15},
	{"B57600", 0x1001}, {"B115200", 0x1002}, {"B4000000", 0x100f}, {"CSIZE", 0x30},
	{"CS8", 0x30}, {"CREAD", 0x80}, {"PARENB", 0x100}, {"HUPCL", 0x400}, {"CLOCAL", 0x800},
	{"ISIG", 0x1}, {"ICANON", 0x2}, {"ECHO", 0x8}, {"ECHOE", 0x10}, {"ECHOK", 0x20},
	{"ECHONL", 0x40}, {"NOFLSH", 0x80}, {"IEXTEN", 0x100}, {"ECHOCTL", 0x200},
	{"ECHOPRT", 0x400}, {"ECHOKE", 0x800}, {"TOSTOP", 0x8000},
	{"SG_CBREAK", 0x02}, {"SG_ECHO", 0x08}, {"SG_CRMOD", 0x10}, {"SG_RAW", 0x20},
};

// The encoded requests can be checked by hand. _IOR('t', 0x68, struct winsize) is 2 << 29 =
// 0x40000000, size 8 << 16 = 0x80000, 't' (0x74) << 8 = 0x7400 and number 0x68, together
// 0x40087468, the same as TIOCGWINSZ. A change in the size of winsize would thus change the
// request number too. Requests such as TCGETS, 0x540d, carry no direction or size at all.
const documented ioctls[] = {
	// direction in bits 29-31 (1 none, 2 read, 4 write), size in 16-28, type 8-15, number 0-7
	{"_IOC_NONE", 1}, {"_IOC_READ", 2}, {"_IOC_WRITE", 4}, {"_IOC_DIRSHIFT", 29},
	{"_IOC_SIZESHIFT", 16}, {"_IOC_TYPESHIFT", 8}, {"_IOC_NRSHIFT", 0},
	{"_IOR('t', 0x68, struct winsize)", 0x40087468}, {"_IOW('t', 0x67, struct winsize)", 0x80087467},
	{"_IO(0x12, 0x61)", 0x20001261}, {"_IOC_SIZE(TIOCGWINSZ)", 8}, {"_IOC_DIR(TIOCSWINSZ)", 4},
	{"TCGETS", 0x540d}, {"TCSETS", 0x540e}, {"TCSETSW", 0x540f}, {"TCSETSF", 0x5410},
	{"TCGETA", 0x5401}, {"TCSETA", 0x5402}, {"TCSETAW", 0x5403}, {"TCSETAF", 0x5404},
	{"TIOCGETP", 0x7408}, {"TIOCSETP", 0x7409}, {"TIOCSETN", 0x740a}, {"TIOCGLTC", 0x7474},
	{"TIOCSLTC", 0x7475}, {"TIOCGLCKTRMIOS", 0x548b}, {"TIOCSLCKTRMIOS", 0x548c},
	{"TIOCPKT", 0x5470}, {"TCXONC", 0x5406}, {"TCFLSH", 0x5407}, {"TIOCOUTQ", 0x7472},
	{"TIOCGSOFTCAR", 0x5481}, {"TIOCSSOFTCAR", 0x5482}, {"TIOCSTI", 0x5472},
	{"TIOCGWINSZ", 0x40087468}, {"TIOCSWINSZ", 0x80087467}, {"TIOCCONS", 0x80047478},
	{"TIOCEXCL", 0x740d}, {"TIOCNXCL", 0x740e}, {"TIOCNOTTY", 0x5471}, {"TIOCSCTTY", 0x5480},
	{"TIOCGPGRP", 0x40047477}, {"TIOCSPGRP", 0x80047476}, {"TIOCGSID", 0x7416},
	{"TIOCGETD", 0x7400}, {"TIOCSETD", 0x7401}, {"TIOCTAVRO", 0x5483}, {"TIOCSBRK", 0x5427},
	{"TIOCCBRK", 0x5428}, {"TCSBRK", 0x5405}, {"TCSBRKP", 0x5486}, {"TIOCTTYGSTRUCT", 0x5487},
	{"FIOCLEX", 0x6601}, {"FIONCLEX", 0x6602}, {"FIONBIO", 0x667e}, {"FIOASYNC", 0x667d},
	{"FIONREAD", 0x467f},
};

// The offsets follow from the counts. In rusage the two times take 16 bytes and 14 counters of 4
// bring it to 72; the 5th counter is at 16 + 4 * 4 = 32. In new_utsname the sixth text starts at 5
// * 65 = 325 and ends at 390, with no padding since the record holds only characters. Several of
// the reboot commands exceed the signed 32-bit range and are written as positive values.
const documented process[] = {
	{"RLIMIT_CPU", 0}, {"RLIMIT_FSIZE", 1}, {"RLIMIT_DATA", 2}, {"RLIMIT_STACK", 3},
	{"RLIMIT_CORE", 4}, {"RLIMIT_NOFILE", 5}, {"RLIMIT_AS", 6}, {"RLIMIT_RSS", 7},
	{"RLIMIT_NPROC", 8}, {"RLIMIT_MEMLOCK", 9}, {"RLIMIT_LOCKS", 10}, {"RLIM_NLIMITS", 11},
	{"RLIM_INFINITY", 0x7fffffff}, {"RUSAGE_SELF", 0}, {"RUSAGE_CHILDREN", -1},
	{"PRIO_PROCESS", 0}, {"PRIO_PGRP", 1}, {"PRIO_USER", 2},
	{"sizeof rlimit", 8}, {"rlimit.rlim_max", 4},
	// two {seconds, microseconds} times, then 14 counters: minor faults, major faults and
	// swaps are the 5th, 6th and 7th
	{"sizeof rusage", 72}, {"rusage.ru_stime", 8}, {"rusage.ru_minflt", 32},
	{"rusage.ru_majflt", 36}, {"rusage.ru_nswap", 40},
	{"sizeof tms", 16}, {"tms.tms_cstime", 12},
	// six 65-byte texts
	{"sizeof new_utsname", 390}, {"new_utsname.nodename", 65}, {"new_utsname.domainname", 325},
	{"PR_SET_PDEATHSIG", 1}, {"PR_GET_PDEATHSIG", 2}, {"PR_GET_DUMPABLE", 3},
	{"PR_SET_DUMPABLE", 4}, {"PR_GET_KEEPCAPS", 7}, {"PR_SET_KEEPCAPS", 8},
	{"REBOOT_CMD_RESTART", 0x01234567}, {"REBOOT_CMD_HALT", 0xCDEF0123},
	{"REBOOT_CMD_CAD_ON", 0x89ABCDEF}, {"REBOOT_CMD_CAD_OFF", 0}, {"REBOOT_CMD_POWER_OFF", 0x4321FEDC},
	{"REBOOT_CMD_RESTART2", 0xA1B2C3D4},
};

// The tags have gaps, for example at 10 and 15. A tag left out here goes unnoticed only as long as
// the probe doesn't report it; once it does, EveryValueTheHeadersGiveIsDocumented fails until a
// row is added.
const documented auxv[] = {
	{"AT_NULL", 0}, {"AT_PHDR", 3}, {"AT_PHENT", 4}, {"AT_PHNUM", 5}, {"AT_PAGESZ", 6},
	{"AT_BASE", 7}, {"AT_FLAGS", 8}, {"AT_ENTRY", 9}, {"AT_UID", 11}, {"AT_EUID", 12},
	{"AT_GID", 13}, {"AT_EGID", 14}, {"AT_HWCAP", 16}, {"AT_CLKTCK", 17},
};

// POLLWRNORM is the same bit as POLLOUT, which no test rejects, since outside the error table only
// names have to be unique. In pollfd the 4-byte descriptor is followed by two 16-bit masks, 8
// bytes in all.
const documented polling[] = {
	{"POLLIN", 0x1}, {"POLLPRI", 0x2}, {"POLLOUT", 0x4}, {"POLLWRNORM", 0x4}, {"POLLERR", 0x8},
	{"POLLHUP", 0x10}, {"POLLNVAL", 0x20}, {"POLLRDNORM", 0x40}, {"POLLRDBAND", 0x80},
	{"POLLWRBAND", 0x100}, {"POLLMSG", 0x400},
	{"sizeof pollfd", 8}, {"pollfd.fd", 0}, {"pollfd.events", 4}, {"pollfd.revents", 6},
};

// Each status record begins with its permissions, so the first field after them tells which layout
// is in use: msg_stime, sem_otime and shm_segsz are at 36 in the new records, and msg_first,
// sem_otime and shm_segsz at 28 in the old. A resized permission record would shift all of them.
// Command numbers repeat between the three facilities (MSG_STAT, GETPID and SHM_LOCK are all 11),
// and IPC_64 is a bit added to a command: IPC_STAT with it is 0x102.
const documented ipc[] = {
	{"SEMOP", 1}, {"SEMGET", 2}, {"SEMCTL", 3}, {"MSGSND", 11}, {"MSGRCV", 12}, {"MSGGET", 13},
	{"MSGCTL", 14}, {"SHMAT", 21}, {"SHMDT", 22}, {"SHMGET", 23}, {"SHMCTL", 24},
	{"IPC_PRIVATE", 0}, {"IPC_CREAT", 0x200}, {"IPC_EXCL", 0x400}, {"IPC_NOWAIT", 0x800},
	{"IPC_RMID", 0}, {"IPC_SET", 1}, {"IPC_STAT", 2}, {"IPC_INFO", 3}, {"IPC_64", 0x100},
	{"MSG_NOERROR", 0x1000}, {"MSG_EXCEPT", 0x2000}, {"MSG_STAT", 11}, {"MSG_INFO", 12},
	{"SEM_UNDO", 0x1000}, {"GETPID", 11}, {"GETVAL", 12}, {"GETALL", 13}, {"GETNCNT", 14},
	{"GETZCNT", 15}, {"SETVAL", 16}, {"SETALL", 17}, {"SEM_STAT", 18}, {"SEM_INFO", 19},
	{"SHM_RDONLY", 0x1000}, {"SHM_RND", 0x2000}, {"SHM_REMAP", 0x4000}, {"SHM_LOCK", 11},
	{"SHM_UNLOCK", 12}, {"SHM_STAT", 13}, {"SHM_INFO", 14}, {"SHM_DEST", 0x200},
	{"SHM_LOCKED", 0x400}, {"SHMLBA", 0x40000},
	// permissions: new layout 36 bytes, old 28
	{"sizeof ipc64_perm", 36}, {"ipc64_perm.uid", 4}, {"ipc64_perm.cgid", 16},
	{"ipc64_perm.mode", 20}, {"ipc64_perm.seq", 24}, {"sizeof old_ipc_perm", 28},
	{"old_ipc_perm.mode", 20}, {"old_ipc_perm.seq", 24},
	{"msgbuf.mtext", 4},
	// message queue status: new 76, old 72; limits 32
	{"sizeof msqid64_ds", 76}, {"msqid64_ds.msg_stime", 36}, {"msqid64_ds.msg_rtime", 40},
	{"msqid64_ds.msg_ctime", 44}, {"msqid64_ds.msg_cbytes", 48}, {"msqid64_ds.msg_qnum", 52},
	{"msqid64_ds.msg_qbytes", 56}, {"msqid64_ds.msg_lspid", 60}, {"msqid64_ds.msg_lrpid", 64},
	{"sizeof old_msqid_ds", 72}, {"old_msqid_ds.msg_first", 28}, {"old_msqid_ds.msg_stime", 36},
	{"old_msqid_ds.msg_lcbytes", 48}, {"old_msqid_ds.msg_lqbytes", 52},
	{"old_msqid_ds.msg_cbytes", 56}, {"old_msqid_ds.msg_qnum", 58},
	{"old_msqid_ds.msg_qbytes", 60}, {"old_msqid_ds.msg_lspid", 64},
	{"old_msqid_ds.msg_lrpid", 68},
	{"sizeof msginfo", 32}, {"msginfo.msgmax", 8}, {"msginfo.msgmni", 16},
	{"msginfo.msgssz", 20}, {"msginfo.msgtql", 24}, {"msginfo.msgseg", 28},
	// semaphores: the operation 6 bytes, status 56 in both layouts, limits ten words
	{"sizeof sembuf", 6}, {"sembuf.sem_op", 2}, {"sembuf.sem_flg", 4},
	{"sizeof semid64_ds", 56}, {"semid64_ds.sem_otime", 36}, {"semid64_ds.sem_ctime", 40},
	{"semid64_ds.sem_nsems", 44}, {"sizeof old_semid_ds", 56}, {"old_semid_ds.sem_otime", 28},
	{"old_semid_ds.sem_ctime", 32}, {"old_semid_ds.sem_nsems", 52},
	{"sizeof seminfo", 40}, {"seminfo.semmni", 4}, {"seminfo.semusz", 28},
	{"seminfo.semaem", 36},
	// segments: status new 72, old 64; limits new 36, old 20; usage 24
	{"sizeof shmid64_ds", 72}, {"shmid64_ds.shm_segsz", 36}, {"shmid64_ds.shm_atime", 40},
	{"shmid64_ds.shm_ctime", 48}, {"shmid64_ds.shm_cpid", 52}, {"shmid64_ds.shm_lpid", 56},
	{"shmid64_ds.shm_nattch", 60}, {"sizeof old_shmid_ds", 64}, {"old_shmid_ds.shm_segsz", 28},
	{"old_shmid_ds.shm_atime", 32}, {"old_shmid_ds.shm_cpid", 44},
	{"old_shmid_ds.shm_nattch", 52}, {"sizeof shminfo64", 36}, {"shminfo64.shmmni", 8},
	{"shminfo64.shmall", 16}, {"sizeof old_shminfo", 20}, {"old_shminfo.shmall", 16},
	{"sizeof shm_info", 24}, {"shm_info.shm_tot", 4}, {"shm_info.shm_rss", 8},
	{"shm_info.shm_swp", 12},
};

// The records with an address in them count it as 4 bytes: console_font_op.data at 20 ends the
// record at 24, and unimapdesc.entries at 4 ends it at 8. An 8-byte pointer in unimapdesc would
// move entries to 8 and the size to 16, so these rows also catch a header that takes on the
// pointer size of a 64-bit build.
const documented consoles[] = {
	{"KIOCSOUND", 0x4b2f}, {"KDMKTONE", 0x4b30}, {"KDGETLED", 0x4b31}, {"KDSETLED", 0x4b32},
	{"KDGKBTYPE", 0x4b33}, {"KDSETMODE", 0x4b3a}, {"KDGETMODE", 0x4b3b}, {"KDMAPDISP", 0x4b3c},
	{"KDUNMAPDISP", 0x4b3d}, {"GIO_SCRNMAP", 0x4b40}, {"PIO_SCRNMAP", 0x4b41},
	{"KDGKBMODE", 0x4b44}, {"KDSKBMODE", 0x4b45}, {"KDGKBENT", 0x4b46}, {"KDSKBENT", 0x4b47},
	{"KDGKBSENT", 0x4b48}, {"KDSKBSENT", 0x4b49}, {"KDGKBDIACR", 0x4b4a},
	{"KDSKBDIACR", 0x4b4b}, {"KDGETKEYCODE", 0x4b4c}, {"KDSETKEYCODE", 0x4b4d},
	{"KDSIGACCEPT", 0x4b4e}, {"KDKBDREP", 0x4b52}, {"GIO_FONT", 0x4b60}, {"PIO_FONT", 0x4b61},
	{"KDGKBMETA", 0x4b62}, {"KDSKBMETA", 0x4b63}, {"KDGKBLED", 0x4b64}, {"KDSKBLED", 0x4b65},
	{"GIO_UNIMAP", 0x4b66}, {"PIO_UNIMAP", 0x4b67}, {"PIO_UNIMAPCLR", 0x4b68},
	{"GIO_UNISCRNMAP", 0x4b69}, {"PIO_UNISCRNMAP", 0x4b6a}, {"GIO_FONTX", 0x4b6b},
	{"PIO_FONTX", 0x4b6c}, {"PIO_FONTRESET", 0x4b6d}, {"GIO_CMAP", 0x4b70},
	{"PIO_CMAP", 0x4b71}, {"KDFONTOP", 0x4b72}, {"KD_TEXT", 0}, {"KD_GRAPHICS", 1},
	{"VT_OPENQRY", 0x5600}, {"VT_GETMODE", 0x5601}, {"VT_SETMODE", 0x5602},
	{"VT_GETSTATE", 0x5603}, {"VT_RELDISP", 0x5605}, {"VT_ACTIVATE", 0x5606},
	{"VT_WAITACTIVE", 0x5607}, {"VT_DISALLOCATE", 0x5608}, {"VT_RESIZE", 0x5609},
	{"VT_RESIZEX", 0x560a}, {"VT_LOCKSWITCH", 0x560b}, {"VT_UNLOCKSWITCH", 0x560c},
	{"VT_AUTO", 0}, {"VT_PROCESS", 1}, {"VT_ACKACQ", 2}, {"KD_FONT_OP_SET", 0},
	{"KD_FONT_OP_GET", 1}, {"KD_FONT_OP_SET_DEFAULT", 2}, {"KD_FONT_OP_COPY", 3},
	// the switching mode: mode and wait bytes, then the three signals as 16-bit values
	{"sizeof vt_mode", 8}, {"vt_mode.waitv", 1}, {"vt_mode.relsig", 2}, {"vt_mode.acqsig", 4},
	{"vt_mode.frsig", 6}, {"sizeof vt_stat", 6}, {"vt_stat.v_signal", 2},
	{"vt_stat.v_state", 4}, {"sizeof vt_sizes", 6}, {"vt_sizes.v_cols", 2},
	{"vt_sizes.v_scrollsize", 4}, {"sizeof vt_consize", 12}, {"vt_consize.v_vlin", 4},
	{"vt_consize.v_clin", 6}, {"vt_consize.v_vcol", 8}, {"vt_consize.v_ccol", 10},
	{"sizeof console_font_op", 24}, {"console_font_op.flags", 4},
	{"console_font_op.width", 8}, {"console_font_op.height", 12},
	{"console_font_op.charcount", 16}, {"console_font_op.data", 20},
	{"sizeof consolefontdesc", 8}, {"consolefontdesc.charheight", 2},
	{"consolefontdesc.chardata", 4}, {"sizeof unipair", 4}, {"unipair.fontpos", 2},
	{"sizeof unimapdesc", 8}, {"unimapdesc.entries", 4},
};

// SOCK_DGRAM is 1 and SOCK_STREAM 2, the reverse of x86. For 12 bytes of data CMSG_LEN is 12 + 12
// = 24, and CMSG_SPACE adds nothing because 24 is already a multiple of 4. The size of
// sockaddr_un, 110, is the 2-byte family and 108 bytes of path, with no rounding beyond 2.
const documented sockets[] = {
	{"AF_UNIX", 1}, {"AF_INET", 2}, {"AF_NETLINK", 16}, {"AF_PACKET", 17}, {"AF_MAX", 32},
	{"SOCK_DGRAM", 1}, {"SOCK_STREAM", 2}, {"SOCK_RAW", 3}, {"SOCK_SEQPACKET", 5},
	{"SOCK_PACKET", 10}, {"SOL_SOCKET", 0xffff},
	{"SO_DEBUG", 1}, {"SO_REUSEADDR", 4}, {"SO_KEEPALIVE", 8}, {"SO_DONTROUTE", 16},
	{"SO_BROADCAST", 32}, {"SO_LINGER", 128}, {"SO_OOBINLINE", 256}, {"SO_NO_CHECK", 11},
	{"SO_PRIORITY", 12}, {"SO_BSDCOMPAT", 14}, {"SO_PASSCRED", 17}, {"SO_PEERCRED", 18},
	{"SO_PEERNAME", 28}, {"SO_TIMESTAMP", 29}, {"SO_SNDBUF", 0x1001}, {"SO_RCVBUF", 0x1002},
	{"SO_SNDLOWAT", 0x1003}, {"SO_RCVLOWAT", 0x1004}, {"SO_SNDTIMEO", 0x1005},
	{"SO_RCVTIMEO", 0x1006}, {"SO_ERROR", 0x1007}, {"SO_TYPE", 0x1008},
	{"SO_ACCEPTCONN", 0x1009}, {"SCM_RIGHTS", 1}, {"SCM_CREDENTIALS", 2},
	{"SCM_TIMESTAMP", 29},
	{"MSG_OOB", 0x1}, {"MSG_PEEK", 0x2}, {"MSG_DONTROUTE", 0x4}, {"MSG_CTRUNC", 0x8},
	{"MSG_PROBE", 0x10}, {"MSG_TRUNC", 0x20}, {"MSG_DONTWAIT", 0x40}, {"MSG_EOR", 0x80},
	{"MSG_WAITALL", 0x100}, {"MSG_CONFIRM", 0x800}, {"MSG_ERRQUEUE", 0x2000},
	{"MSG_NOSIGNAL", 0x4000}, {"MSG_MORE", 0x8000},
	{"SYS_SOCKET", 1}, {"SYS_RECVMSG", 17}, {"SOMAXCONN", 128},
	// a control message: 12-byte header, data padded to 4
	{"CMSG_SPACE(12)", 24}, {"CMSG_LEN(12)", 24},
	{"sizeof sockaddr", 16}, {"sizeof msghdr", 28}, {"msghdr.msg_namelen", 4},
	{"msghdr.msg_iov", 8}, {"msghdr.msg_iovlen", 12}, {"msghdr.msg_control", 16},
	{"msghdr.msg_controllen", 20}, {"msghdr.msg_flags", 24}, {"sizeof cmsghdr", 12},
	{"cmsghdr.cmsg_level", 4}, {"cmsghdr.cmsg_type", 8}, {"sizeof ucred", 12},
	{"ucred.gid", 8}, {"sizeof linger", 8}, {"sizeof sockaddr_un", 110},
	{"sockaddr_un.sun_path", 2},
};

// Lets the tests walk tables of different lengths in one loop. It only points into the arrays
// above and owns nothing.
struct area {
	// Appears only in failure messages, to show which table holds the row.
	const char *name;
	// A half-open range: end is one past the last row. The documented tables have no null name to
	// stop at, unlike the probes' tables.
	const documented *begin, *end;
};
// The argument must be the array itself, because std::begin and std::end take the length from its
// type and don't accept a plain pointer. AREA(auxv) gives the name "auxv" and the range of its 14
// rows.
#define AREA(a) area{#a, std::begin(a), std::end(a)}
// Both parameterized tests see only the tables listed here. A table that is left out is never
// compared, and whatever the probe reports of it fails as undocumented. The order affects nothing
// but the order of the messages.
const area areas[] = {AREA(errors), AREA(signals), AREA(frames), AREA(mapping),
		      AREA(files),  AREA(terminals), AREA(ioctls), AREA(auxv),
		      AREA(process), AREA(polling), AREA(ipc), AREA(consoles),
		      AREA(sockets)};

// The parameter of the Abi tests: one compilation of the headers and the label it goes by.
struct probe {
	// Becomes part of the test's name, where GoogleTest takes only letters, digits and underscores
	// and wants each one unique; hence "Cxx20" and not "C++20".
	const char *language;
	// Must point to a table that ends with a null name, since table() has no other way to find the
	// end.
	const abi_fact *facts;
};
// Each Abi test runs once per entry, so a value that differs between the two languages fails under
// the label of the wrong one only.
const probe probes[] = {{"C11", abi_facts_c11}, {"Cxx20", abi_facts_cxx}};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of probe.
// Without it a failing parameter would be printed as the raw bytes of the struct.
void PrintTo(const probe &p, std::ostream *os)
{
	*os << p.language;
}

// Turns a probe's null-terminated list into a map for lookup by name, and checks on the way that
// no name is reported twice.
std::map<std::string, long long> table(const abi_fact *facts)
{
	std::map<std::string, long long> t;
	// emplace leaves an existing entry alone and returns false in second, so of two facts with one
	// name the first value is kept and the test fails but goes on. The loop tests the name before
	// using it, because a std::string can't be built from null. EXPECT is needed here: the ASSERT
	// macros return without a value and don't compile in a function that returns one.
	for (const abi_fact *f = facts; f->name; f++)
		EXPECT_TRUE(t.emplace(f->name, f->value).second) << "reported twice: " << f->name;
	return t;
}

// Holds no state; it only ties the tests below to their probe parameter.
class Abi : public testing::TestWithParam<probe> {};

// Goes from the documents to the headers: it finds wrong values and names the probe lacks. Names
// that only the probe has are left to the next test.
TEST_P(Abi, EveryDocumentedValueIsWhatTheHeadersGive)
{
	// Built once per run, before the loops, so a name reported twice is recorded once here and not
	// for every row.
	const auto given = table(GetParam().facts);
	for (const area &a : areas)
		for (const documented *d = a.begin; d != a.end; d++) {
			auto it = given.find(d->name);
			// A missing name has no value to compare, and reading through end() would be
			// undefined, so the row is reported and skipped. The failure doesn't stop the test,
			// and one run lists every missing name.
			if (it == given.end()) {
				ADD_FAILURE() << a.name << ": the probe does not report " << d->name;
				continue;
			}
			// Also non-fatal, so all wrong values show up together. The message gives the table
			// and the name, such as "signals: SIGCHLD", as the two numbers alone wouldn't tell
			// which row failed.
			EXPECT_EQ(it->second, d->value) << a.name << ": " << d->name;
		}
}

// Nothing the probe reports goes unchecked: a new name needs its documented value here.
TEST_P(Abi, EveryValueTheHeadersGiveIsDocumented)
{
	// Gathers the rows of all tables in one map, so a name must be unique across the tables and
	// not just within its own.
	std::map<std::string, long long> doc;
	// A repeated name fails even if both rows give the same value. The other test would compare
	// each copy separately and say nothing about the repetition.
	for (const area &a : areas)
		for (const documented *d = a.begin; d != a.end; d++)
			EXPECT_TRUE(doc.emplace(d->name, d->value).second) << "written twice: " << d->name;
	// The map returned by table() is a temporary, but the range-for binds it and keeps it alive
	// until the loop ends. Only the presence of the name is checked here, as the values are
	// compared in the other test. The message prints the value in decimal: an undocumented 0x540d
	// would read 21517.
	for (const auto &[name, value] : table(GetParam().facts))
		EXPECT_TRUE(doc.count(name)) << name << " = " << value << " has no documented value";
}

// The error numbers are distinct, but for the one documented alias.
TEST(AbiErrors, NumbersAreDistinct)
{
	// Keyed by number and holding the name, the reverse of the other maps, so that a clash can
	// name the earlier owner.
	std::map<long long, std::string> by_number;
	for (const documented &d : errors) {
		// The conversion to std::string makes this a comparison of text; == on two const char
		// pointers would compare addresses. Only this name is exempt, so any further alias fails
		// until it is added.
		if (std::string(d.name) == "EWOULDBLOCK")
			continue;
		// When the number is taken, fresh is false and the iterator points to the entry already
		// there. Without the exception above, EWOULDBLOCK would meet EAGAIN's entry and give
		// "EWOULDBLOCK and EAGAIN share 11".
		auto [it, fresh] = by_number.emplace(d.value, d.name);
		EXPECT_TRUE(fresh) << d.name << " and " << it->second << " share " << d.value;
	}
}

// Creates the actual tests from the two patterns, with names like
// Probes/Abi.EveryValueTheHeadersGiveIsDocumented/C11.
INSTANTIATE_TEST_SUITE_P(Probes, Abi, testing::ValuesIn(probes),
			 [](const testing::TestParamInfo<probe> &info) {
				 // Without this generator the tests would end in the index, /0 and /1, which
				 // doesn't show the language.
				 return std::string(info.param.language);
			 });

} // namespace
