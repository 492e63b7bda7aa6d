/* The C11 probe: every ABI header, nothing else, and the table of what they define. The same
   file is the C++20 probe through abi_probe_cxx.cpp. */
#include <abi/auxv.h>
#include <abi/errno.h>
#include <abi/fcntl.h>
#include <abi/ioctl.h>
#include <abi/ipc.h>
#include <abi/mman.h>
#include <abi/poll.h>
#include <abi/reboot.h>
#include <abi/resource.h>
#include <abi/sigaction.h>
#include <abi/sigcontext.h>
#include <abi/siginfo.h>
#include <abi/signal.h>
#include <abi/socket.h>
#include <abi/stat.h>
#include <abi/termios.h>
#include <abi/types.h>
#include <abi/un.h>
#include <abi/utsname.h>
#include <abi/vt.h>

#include "abi_probe.h"

#ifndef ABI_PROBE_TABLE
/* Default name for the table, used when this source is compiled directly as C. A file that
   includes this source can define ABI_PROBE_TABLE beforehand, and the guard then keeps that name,
   so the one list of rows can be built twice into tables with different names. The definition has
   to come before the inclusion: defined later, it would arrive after the array had already been
   named abi_facts_c11. */
#define ABI_PROBE_TABLE abi_facts_c11
#endif

/* Builds a row from a constant. The # operator takes the argument as spelled, before macro
   expansion, while the second use is expanded: N(EPERM) is labelled "EPERM" and carries the number
   behind it. Expressions work the same way, so N(CMSG_SPACE(12)) is labelled "CMSG_SPACE(12)". The
   cast brings every value to one signed 64-bit type, where a 32-bit unsigned constant with its top
   bit set stays positive and a negative int stays negative. A constant that no included header
   defines stops the build instead of dropping its row. */
#define N(x) { #x, (long long)(x) }
/* Builds a row from the size of a struct. Adjacent string literals are joined, so SZ(rlimit) is
   labelled "sizeof rlimit". The argument is the bare tag, since the macro supplies the struct
   keyword: C needs it, C++ accepts it, and it selects the type even where a function shares the
   tag's name. The type must be complete, so a mere forward declaration does not compile. The size
   includes any padding after the last member, which offset rows alone would not show. */
#define SZ(t) { "sizeof " #t, (long long)sizeof(struct t) }
/* Builds a row from a member's position. AT(rlimit, rlim_max) is labelled "rlimit.rlim_max". The
   member may be a dotted path into nested structs or unions: AT(rt_sigframe, rs_uc.uc_link) is
   labelled "rt_sigframe.rs_uc.uc_link", and its offset is asked of the outer struct rt_sigframe,
   not of the inner record. Renaming a member therefore breaks the build here, while moving it
   changes the row's number. As in SZ, the first argument is a tag without the struct keyword. */
#define AT(t, f) { #t "." #f, (long long)ABI_OFFSET(struct t, f) }

/* The rows hold what this compiler makes of the headers, with no expected values beside them, so a
   wrong number is visible only by comparison with another source. In C the initializers of a
   file-scope array must be constant expressions, so the values are settled at build time. Aliases
   such as EAGAIN and EWOULDBLOCK keep separate rows, even where their numbers agree. The closing
   row has a null name and marks the end; a value of 0 could not do that, because constants such as
   PROT_NONE are 0 themselves. New rows go before it. In the hand-written _IOR, _IOW, _IO and _IOC
   rows, the text and the expression must be changed together. */
const struct abi_fact ABI_PROBE_TABLE[] = {
	/* error numbers */
	N(EPERM), N(ENOENT), N(ESRCH), N(EINTR), N(EIO), N(ENXIO), N(E2BIG), N(ENOEXEC), N(EBADF),
	N(ECHILD), N(EAGAIN), N(EWOULDBLOCK), N(ENOMEM), N(EACCES), N(EFAULT), N(ENOTBLK),
	N(EBUSY), N(EEXIST), N(EXDEV), N(ENODEV), N(ENOTDIR), N(EISDIR), N(EINVAL), N(ENFILE),
	N(EMFILE), N(ENOTTY), N(ETXTBSY), N(EFBIG), N(ENOSPC), N(ESPIPE), N(EROFS), N(EMLINK),
	N(EPIPE), N(ERANGE), N(ENOMSG), N(EIDRM), N(EUNATCH), N(EDEADLK), N(ENOLCK), N(ENONET),
	N(ENOPKG), N(EPROTO), N(ENAMETOOLONG), N(EOVERFLOW), N(ELIBBAD), N(ENOSYS), N(ELOOP),
	N(ENOTEMPTY), N(ENOTSOCK), N(EMSGSIZE), N(EPROTOTYPE), N(ENOPROTOOPT),
	N(EPROTONOSUPPORT), N(ESOCKTNOSUPPORT), N(EOPNOTSUPP), N(EPFNOSUPPORT), N(EAFNOSUPPORT),
	N(EADDRINUSE), N(EADDRNOTAVAIL), N(ENETDOWN), N(ENETUNREACH), N(ECONNABORTED),
	N(ECONNRESET), N(ENOBUFS), N(EISCONN), N(ENOTCONN), N(ETIMEDOUT), N(ECONNREFUSED),
	N(EHOSTDOWN), N(EHOSTUNREACH), N(EALREADY), N(EINPROGRESS), N(ESTALE),

	/* limits, usage, times, priorities, the host identity */
	N(RLIMIT_CPU), N(RLIMIT_FSIZE), N(RLIMIT_DATA), N(RLIMIT_STACK), N(RLIMIT_CORE),
	N(RLIMIT_NOFILE), N(RLIMIT_AS), N(RLIMIT_RSS), N(RLIMIT_NPROC), N(RLIMIT_MEMLOCK),
	N(RLIMIT_LOCKS), N(RLIM_NLIMITS), N(RLIM_INFINITY), N(RUSAGE_SELF), N(RUSAGE_CHILDREN),
	N(PRIO_PROCESS), N(PRIO_PGRP), N(PRIO_USER), SZ(rlimit), AT(rlimit, rlim_max), SZ(rusage),
	AT(rusage, ru_stime), AT(rusage, ru_minflt), AT(rusage, ru_majflt), AT(rusage, ru_nswap),
	SZ(tms), AT(tms, tms_cstime), SZ(new_utsname), AT(new_utsname, nodename),
	AT(new_utsname, domainname), N(PR_SET_PDEATHSIG), N(PR_GET_PDEATHSIG), N(PR_GET_DUMPABLE),
	N(PR_SET_DUMPABLE), N(PR_GET_KEEPCAPS), N(PR_SET_KEEPCAPS),
	N(REBOOT_CMD_RESTART), N(REBOOT_CMD_HALT), N(REBOOT_CMD_CAD_ON), N(REBOOT_CMD_CAD_OFF),
	N(REBOOT_CMD_POWER_OFF), N(REBOOT_CMD_RESTART2),

	/* signals */
	N(SIGHUP), N(SIGINT), N(SIGQUIT), N(SIGILL), N(SIGTRAP), N(SIGABRT), N(SIGEMT), N(SIGFPE),
	N(SIGKILL), N(SIGBUS), N(SIGSEGV), N(SIGSYS), N(SIGPIPE), N(SIGALRM), N(SIGTERM),
	N(SIGUSR1), N(SIGUSR2), N(SIGCHLD), N(SIGPWR), N(SIGWINCH), N(SIGURG), N(SIGIO),
	N(SIGSTOP), N(SIGTSTP), N(SIGCONT), N(SIGTTIN), N(SIGTTOU), N(SIGVTALRM), N(SIGPROF),
	N(SIGXCPU), N(SIGXFSZ), N(SIGRTMIN), N(_NSIG),
	N(SA_NOCLDSTOP), N(SA_SIGINFO), N(SA_RESTORER), N(SA_ONSTACK), N(SA_RESTART),
	N(SA_NODEFER), N(SA_RESETHAND), N(SIG_DFL), N(SIG_IGN), N(SIG_BLOCK), N(SIG_UNBLOCK),
	N(SIG_SETMASK), N(SS_ONSTACK), N(SS_DISABLE), N(MINSIGSTKSZ),
	N(SI_USER), N(SI_KERNEL), N(SEGV_MAPERR), N(SEGV_ACCERR), N(BUS_ADRERR), N(FPE_INTDIV),
	N(FPE_INTOVF), N(CLD_EXITED), N(CLD_KILLED), N(CLD_DUMPED), N(CLD_TRAPPED), N(CLD_STOPPED),
	SZ(sigset), SZ(sigaction), AT(sigaction, sa_flags), AT(sigaction, sa_handler),
	AT(sigaction, sa_mask), AT(sigaction, sa_restorer), SZ(sigaltstack),
	AT(sigaltstack, ss_sp), AT(sigaltstack, ss_size), AT(sigaltstack, ss_flags),
	SZ(siginfo), AT(siginfo, si_signo), AT(siginfo, si_code), AT(siginfo, si_errno),
	AT(siginfo, sifields.kill.pid), AT(siginfo, sifields.kill.uid),
	AT(siginfo, sifields.sigchld.pid), AT(siginfo, sifields.sigchld.uid),
	AT(siginfo, sifields.sigchld.utime), AT(siginfo, sifields.sigchld.status),
	AT(siginfo, sifields.sigchld.stime), AT(siginfo, sifields.sigfault.addr),

	/* signal frames */
	SZ(sigcontext), AT(sigcontext, sc_regmask), AT(sigcontext, sc_status), AT(sigcontext, sc_pc),
	AT(sigcontext, sc_regs), AT(sigcontext, sc_fpregs), AT(sigcontext, sc_ownedfp),
	AT(sigcontext, sc_fpc_csr), AT(sigcontext, sc_fpc_eir), AT(sigcontext, sc_used_math),
	AT(sigcontext, sc_ssflags), AT(sigcontext, sc_mdhi), AT(sigcontext, sc_mdlo),
	AT(sigcontext, sc_cause), AT(sigcontext, sc_badvaddr), AT(sigcontext, sc_sigset),
	SZ(sigframe), AT(sigframe, sf_code), AT(sigframe, sf_sc), AT(sigframe, sf_mask),
	SZ(rt_sigframe), AT(rt_sigframe, rs_code), AT(rt_sigframe, rs_info),
	AT(rt_sigframe, rs_uc.uc_flags), AT(rt_sigframe, rs_uc.uc_link),
	AT(rt_sigframe, rs_uc.uc_stack), AT(rt_sigframe, rs_uc.uc_mcontext),
	AT(rt_sigframe, rs_uc.uc_sigmask),
	N(SIGFRAME_SIZE), N(RT_SIGFRAME_SIZE), N(SIGFRAME_CODE_SIGRETURN),
	N(SIGFRAME_CODE_RT_SIGRETURN), N(SIGFRAME_CODE_SYSCALL),

	/* memory mapping */
	N(PROT_NONE), N(PROT_READ), N(PROT_WRITE), N(PROT_EXEC), N(MAP_SHARED), N(MAP_PRIVATE),
	N(MAP_TYPE), N(MAP_FIXED), N(MAP_NORESERVE), N(MAP_ANONYMOUS), N(MAP_GROWSDOWN),
	N(MAP_DENYWRITE), N(MAP_EXECUTABLE), N(MS_ASYNC), N(MS_INVALIDATE), N(MS_SYNC),
	N(MADV_NORMAL), N(MADV_RANDOM), N(MADV_SEQUENTIAL), N(MADV_WILLNEED), N(MADV_DONTNEED),
	N(MCL_CURRENT), N(MCL_FUTURE), N(MREMAP_MAYMOVE), N(MREMAP_FIXED),

	/* files */
	N(O_ACCMODE), N(O_RDONLY), N(O_WRONLY), N(O_RDWR), N(O_APPEND), N(O_NONBLOCK), N(O_CREAT),
	N(O_TRUNC), N(O_EXCL), N(O_NOCTTY), N(FASYNC), N(O_LARGEFILE), N(O_DIRECT),
	N(O_DIRECTORY), N(O_NOFOLLOW),
	N(F_DUPFD), N(F_GETFD), N(F_SETFD), N(F_GETFL), N(F_SETFL), N(F_SETLK), N(F_SETLKW),
	N(F_SETSIG), N(F_GETSIG), N(F_GETLK), N(F_GETOWN), N(F_SETOWN), N(F_GETLK64),
	N(F_SETLK64), N(F_SETLKW64), N(F_SETLEASE), N(F_GETLEASE), N(F_NOTIFY), N(FD_CLOEXEC),
	N(F_RDLCK), N(F_WRLCK), N(F_UNLCK), N(LOCK_SH), N(LOCK_EX), N(LOCK_NB), N(LOCK_UN),
	N(LOCK_MAND), N(LOCK_READ), N(LOCK_WRITE),
	SZ(flock), AT(flock, l_type), AT(flock, l_whence), AT(flock, l_start), AT(flock, l_len),
	AT(flock, l_sysid), AT(flock, l_pid), AT(flock, pad),
	SZ(flock64), AT(flock64, l_type), AT(flock64, l_whence), AT(flock64, l_start),
	AT(flock64, l_len), AT(flock64, l_pid),
	N(S_IFMT), N(S_IFSOCK), N(S_IFLNK), N(S_IFREG), N(S_IFBLK), N(S_IFDIR), N(S_IFCHR),
	N(S_IFIFO),
	SZ(old_stat), AT(old_stat, st_dev), AT(old_stat, st_ino), AT(old_stat, st_mode),
	AT(old_stat, st_nlink), AT(old_stat, st_uid), AT(old_stat, st_gid), AT(old_stat, st_rdev),
	AT(old_stat, st_size), AT(old_stat, st_atime), AT(old_stat, st_mtime),
	AT(old_stat, st_ctime),
	SZ(stat), AT(stat, st_dev), AT(stat, st_ino), AT(stat, st_mode), AT(stat, st_nlink),
	AT(stat, st_uid), AT(stat, st_gid), AT(stat, st_rdev), AT(stat, st_size),
	AT(stat, st_atime), AT(stat, st_mtime), AT(stat, st_ctime), AT(stat, st_blksize),
	AT(stat, st_blocks), AT(stat, st_fstype), AT(stat, st_flags), AT(stat, st_gen),
	SZ(stat64), AT(stat64, st_dev), AT(stat64, st_ino), AT(stat64, st_mode),
	AT(stat64, st_nlink), AT(stat64, st_uid), AT(stat64, st_gid), AT(stat64, st_rdev),
	AT(stat64, st_size), AT(stat64, st_atime), AT(stat64, st_mtime), AT(stat64, st_ctime),
	AT(stat64, st_blksize), AT(stat64, st_blocks),
	SZ(statfs), AT(statfs, f_type), AT(statfs, f_bsize), AT(statfs, f_frsize),
	AT(statfs, f_blocks), AT(statfs, f_bfree), AT(statfs, f_files), AT(statfs, f_ffree),
	AT(statfs, f_bavail), AT(statfs, f_fsid), AT(statfs, f_namelen), AT(statfs, f_spare),

	/* terminals */
	SZ(termios), AT(termios, c_iflag), AT(termios, c_oflag), AT(termios, c_cflag),
	AT(termios, c_lflag), AT(termios, c_line), AT(termios, c_cc), N(NCCS),
	SZ(termio), AT(termio, c_oflag), AT(termio, c_cflag), AT(termio, c_lflag),
	AT(termio, c_line), AT(termio, c_cc), SZ(sgttyb), AT(sgttyb, sg_erase),
	AT(sgttyb, sg_kill), AT(sgttyb, sg_flags), SZ(ltchars), SZ(winsize),
	AT(winsize, ws_row), AT(winsize, ws_col), AT(winsize, ws_xpixel), AT(winsize, ws_ypixel),

	/* virtual consoles */
	N(KIOCSOUND), N(KDMKTONE), N(KDGETLED), N(KDSETLED), N(KDGKBTYPE), N(KDSETMODE),
	N(KDGETMODE), N(KDMAPDISP), N(KDUNMAPDISP), N(GIO_SCRNMAP), N(PIO_SCRNMAP), N(KDGKBMODE),
	N(KDSKBMODE), N(KDGKBENT), N(KDSKBENT), N(KDGKBSENT), N(KDSKBSENT), N(KDGKBDIACR),
	N(KDSKBDIACR), N(KDGETKEYCODE), N(KDSETKEYCODE), N(KDSIGACCEPT), N(KDKBDREP), N(GIO_FONT),
	N(PIO_FONT), N(KDGKBMETA), N(KDSKBMETA), N(KDGKBLED), N(KDSKBLED), N(GIO_UNIMAP),
	N(PIO_UNIMAP), N(PIO_UNIMAPCLR), N(GIO_UNISCRNMAP), N(PIO_UNISCRNMAP), N(GIO_FONTX),
	N(PIO_FONTX), N(PIO_FONTRESET), N(GIO_CMAP), N(PIO_CMAP), N(KDFONTOP), N(KD_TEXT),
	N(KD_GRAPHICS), N(VT_OPENQRY), N(VT_GETMODE), N(VT_SETMODE), N(VT_GETSTATE), N(VT_RELDISP),
	N(VT_ACTIVATE), N(VT_WAITACTIVE), N(VT_DISALLOCATE), N(VT_RESIZE), N(VT_RESIZEX),
	N(VT_LOCKSWITCH), N(VT_UNLOCKSWITCH), N(VT_AUTO), N(VT_PROCESS), N(VT_ACKACQ),
	N(KD_FONT_OP_SET), N(KD_FONT_OP_GET), N(KD_FONT_OP_SET_DEFAULT), N(KD_FONT_OP_COPY),
	SZ(vt_mode), AT(vt_mode, waitv), AT(vt_mode, relsig), AT(vt_mode, acqsig), AT(vt_mode, frsig),
	SZ(vt_stat), AT(vt_stat, v_signal), AT(vt_stat, v_state), SZ(vt_sizes), AT(vt_sizes, v_cols),
	AT(vt_sizes, v_scrollsize), SZ(vt_consize), AT(vt_consize, v_vlin), AT(vt_consize, v_clin),
	AT(vt_consize, v_vcol), AT(vt_consize, v_ccol), SZ(console_font_op),
	AT(console_font_op, flags), AT(console_font_op, width), AT(console_font_op, height),
	AT(console_font_op, charcount), AT(console_font_op, data), SZ(consolefontdesc),
	AT(consolefontdesc, charheight), AT(consolefontdesc, chardata), SZ(unipair),
	AT(unipair, fontpos), SZ(unimapdesc), AT(unimapdesc, entries),
	N(VINTR), N(VQUIT), N(VERASE), N(VKILL), N(VMIN), N(VTIME), N(VEOL2), N(VSWTC), N(VSTART),
	N(VSTOP), N(VSUSP), N(VREPRINT), N(VDISCARD), N(VWERASE), N(VLNEXT), N(VEOF), N(VEOL),
	N(IGNBRK), N(BRKINT), N(IGNPAR), N(PARMRK), N(INPCK), N(ISTRIP), N(INLCR), N(IGNCR),
	N(ICRNL), N(IUCLC), N(IXON), N(IXANY),
	N(OPOST), N(OLCUC), N(ONLCR), N(OCRNL), N(ONOCR), N(ONLRET), N(TABDLY), N(XTABS),
	N(CBAUD), N(CBAUDEX), N(B0), N(B9600), N(B38400), N(B57600), N(B115200), N(B4000000),
	N(CSIZE), N(CS8), N(CREAD), N(PARENB), N(HUPCL), N(CLOCAL),
	N(ISIG), N(ICANON), N(ECHO), N(ECHOE), N(ECHOK), N(ECHONL), N(NOFLSH), N(IEXTEN),
	N(ECHOCTL), N(ECHOPRT), N(ECHOKE), N(TOSTOP),
	N(SG_CBREAK), N(SG_ECHO), N(SG_CRMOD), N(SG_RAW),

	/* ioctl numbers */
	N(_IOC_NONE), N(_IOC_READ), N(_IOC_WRITE), N(_IOC_DIRSHIFT), N(_IOC_SIZESHIFT),
	N(_IOC_TYPESHIFT), N(_IOC_NRSHIFT),
	N(TCGETS), N(TCSETS), N(TCSETSW), N(TCSETSF), N(TCGETA), N(TCSETA), N(TCSETAW),
	N(TCSETAF), N(TIOCGETP), N(TIOCSETP), N(TIOCSETN), N(TIOCGLTC), N(TIOCSLTC),
	N(TIOCGLCKTRMIOS), N(TIOCSLCKTRMIOS), N(TIOCPKT), N(TCXONC), N(TCFLSH), N(TIOCOUTQ),
	N(TIOCGSOFTCAR), N(TIOCSSOFTCAR), N(TIOCSTI), N(TIOCGWINSZ), N(TIOCSWINSZ), N(TIOCCONS),
	N(TIOCEXCL), N(TIOCNXCL), N(TIOCNOTTY), N(TIOCSCTTY), N(TIOCGPGRP), N(TIOCSPGRP),
	N(TIOCGSID), N(TIOCGETD), N(TIOCSETD), N(TIOCTAVRO), N(TIOCSBRK), N(TIOCCBRK), N(TCSBRK),
	N(TCSBRKP), N(TIOCTTYGSTRUCT), N(FIOCLEX), N(FIONCLEX), N(FIONBIO), N(FIOASYNC),
	N(FIONREAD),
	{ "_IOR('t', 0x68, struct winsize)", (long long)_IOR('t', 0x68, struct winsize) },
	{ "_IOW('t', 0x67, struct winsize)", (long long)_IOW('t', 0x67, struct winsize) },
	{ "_IO(0x12, 0x61)", (long long)_IO(0x12, 0x61) },
	{ "_IOC_SIZE(TIOCGWINSZ)", (long long)_IOC_SIZE(TIOCGWINSZ) },
	{ "_IOC_DIR(TIOCSWINSZ)", (long long)_IOC_DIR(TIOCSWINSZ) },

	/* poll events and the poll record */
	N(POLLIN), N(POLLPRI), N(POLLOUT), N(POLLERR), N(POLLHUP), N(POLLNVAL), N(POLLRDNORM),
	N(POLLRDBAND), N(POLLWRNORM), N(POLLWRBAND), N(POLLMSG), SZ(pollfd), AT(pollfd, fd),
	AT(pollfd, events), AT(pollfd, revents),

	/* System V IPC: calls, flags, commands and records */
	N(SEMOP), N(SEMGET), N(SEMCTL), N(MSGSND), N(MSGRCV), N(MSGGET), N(MSGCTL), N(SHMAT),
	N(SHMDT), N(SHMGET), N(SHMCTL), N(IPC_PRIVATE), N(IPC_CREAT), N(IPC_EXCL), N(IPC_NOWAIT),
	N(IPC_RMID), N(IPC_SET), N(IPC_STAT), N(IPC_INFO), N(IPC_64), N(MSG_NOERROR), N(MSG_EXCEPT),
	N(MSG_STAT), N(MSG_INFO), N(SEM_UNDO), N(GETPID), N(GETVAL), N(GETALL), N(GETNCNT),
	N(GETZCNT), N(SETVAL), N(SETALL), N(SEM_STAT), N(SEM_INFO), N(SHM_RDONLY), N(SHM_RND),
	N(SHM_REMAP), N(SHM_LOCK), N(SHM_UNLOCK), N(SHM_STAT), N(SHM_INFO), N(SHM_DEST),
	N(SHM_LOCKED), N(SHMLBA),
	SZ(ipc64_perm), AT(ipc64_perm, uid), AT(ipc64_perm, cgid), AT(ipc64_perm, mode),
	AT(ipc64_perm, seq), SZ(old_ipc_perm), AT(old_ipc_perm, mode), AT(old_ipc_perm, seq),
	AT(msgbuf, mtext),
	SZ(msqid64_ds), AT(msqid64_ds, msg_stime), AT(msqid64_ds, msg_rtime),
	AT(msqid64_ds, msg_ctime), AT(msqid64_ds, msg_cbytes), AT(msqid64_ds, msg_qnum),
	AT(msqid64_ds, msg_qbytes), AT(msqid64_ds, msg_lspid), AT(msqid64_ds, msg_lrpid),
	SZ(old_msqid_ds), AT(old_msqid_ds, msg_first), AT(old_msqid_ds, msg_stime),
	AT(old_msqid_ds, msg_lcbytes), AT(old_msqid_ds, msg_lqbytes), AT(old_msqid_ds, msg_cbytes),
	AT(old_msqid_ds, msg_qnum), AT(old_msqid_ds, msg_qbytes), AT(old_msqid_ds, msg_lspid),
	AT(old_msqid_ds, msg_lrpid),
	SZ(msginfo), AT(msginfo, msgmax), AT(msginfo, msgmni), AT(msginfo, msgssz),
	AT(msginfo, msgtql), AT(msginfo, msgseg),
	SZ(sembuf), AT(sembuf, sem_op), AT(sembuf, sem_flg),
	SZ(semid64_ds), AT(semid64_ds, sem_otime), AT(semid64_ds, sem_ctime),
	AT(semid64_ds, sem_nsems), SZ(old_semid_ds), AT(old_semid_ds, sem_otime),
	AT(old_semid_ds, sem_ctime), AT(old_semid_ds, sem_nsems),
	SZ(seminfo), AT(seminfo, semmni), AT(seminfo, semusz), AT(seminfo, semaem),
	SZ(shmid64_ds), AT(shmid64_ds, shm_segsz), AT(shmid64_ds, shm_atime),
	AT(shmid64_ds, shm_ctime), AT(shmid64_ds, shm_cpid), AT(shmid64_ds, shm_lpid),
	AT(shmid64_ds, shm_nattch), SZ(old_shmid_ds), AT(old_shmid_ds, shm_segsz),
	AT(old_shmid_ds, shm_atime), AT(old_shmid_ds, shm_cpid), AT(old_shmid_ds, shm_nattch),
	SZ(shminfo64), AT(shminfo64, shmmni), AT(shminfo64, shmall), SZ(old_shminfo),
	AT(old_shminfo, shmall), SZ(shm_info), AT(shm_info, shm_tot), AT(shm_info, shm_rss),
	AT(shm_info, shm_swp),

	/* auxiliary vector */
	N(AT_NULL), N(AT_PHDR), N(AT_PHENT), N(AT_PHNUM), N(AT_PAGESZ), N(AT_BASE), N(AT_FLAGS),
	N(AT_ENTRY), N(AT_UID), N(AT_EUID), N(AT_GID), N(AT_EGID), N(AT_HWCAP), N(AT_CLKTCK),

	/* sockets */
	N(AF_UNIX), N(AF_INET), N(AF_NETLINK), N(AF_PACKET), N(AF_MAX), N(SOCK_DGRAM),
	N(SOCK_STREAM), N(SOCK_RAW), N(SOCK_SEQPACKET), N(SOCK_PACKET), N(SOL_SOCKET),
	N(SO_DEBUG), N(SO_REUSEADDR), N(SO_KEEPALIVE), N(SO_DONTROUTE), N(SO_BROADCAST),
	N(SO_LINGER), N(SO_OOBINLINE), N(SO_NO_CHECK), N(SO_PRIORITY), N(SO_BSDCOMPAT),
	N(SO_PASSCRED), N(SO_PEERCRED), N(SO_PEERNAME), N(SO_TIMESTAMP), N(SO_SNDBUF),
	N(SO_RCVBUF), N(SO_SNDLOWAT), N(SO_RCVLOWAT), N(SO_SNDTIMEO), N(SO_RCVTIMEO), N(SO_ERROR),
	N(SO_TYPE), N(SO_ACCEPTCONN), N(SCM_RIGHTS), N(SCM_CREDENTIALS), N(SCM_TIMESTAMP),
	N(MSG_OOB), N(MSG_PEEK), N(MSG_DONTROUTE), N(MSG_CTRUNC), N(MSG_PROBE), N(MSG_TRUNC),
	N(MSG_DONTWAIT), N(MSG_EOR), N(MSG_WAITALL), N(MSG_CONFIRM), N(MSG_ERRQUEUE),
	N(MSG_NOSIGNAL), N(MSG_MORE), N(SYS_SOCKET), N(SYS_RECVMSG), N(SOMAXCONN),
	N(CMSG_SPACE(12)), N(CMSG_LEN(12)),
	SZ(sockaddr), SZ(msghdr), AT(msghdr, msg_namelen), AT(msghdr, msg_iov),
	AT(msghdr, msg_iovlen), AT(msghdr, msg_control), AT(msghdr, msg_controllen),
	AT(msghdr, msg_flags), SZ(cmsghdr), AT(cmsghdr, cmsg_level), AT(cmsghdr, cmsg_type),
	SZ(ucred), AT(ucred, gid), SZ(linger), SZ(sockaddr_un), AT(sockaddr_un, sun_path),

	{ 0, 0 },
};
