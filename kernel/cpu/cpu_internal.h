// What the exception, system-call and fault code of this folder calls in subsystems whose
// headers do not exist yet (signals, the floating-point emulator, process tracing, files and
// names, System V IPC, the identity record). Each declaration moves to its owner's header when
// that code arrives; until then kernel/cpu/syscall_stubs.cpp holds a weak stand-in.
#pragma once

#include <asm/ptrace.h>
#include <tavro/rwsem.h>
#include <tavro/types.h>

struct task;
struct mm_struct;
struct vm_area_struct;
struct file;
struct sigset;

// Signal numbers (MIPS numbering) raised by the trap and fault paths.
#define SIGILL  4
#define SIGTRAP 5
#define SIGFPE  8
#define SIGKILL 9
#define SIGBUS  10
#define SIGSEGV 11

// Until <tavro/signal.h> declares it: the 128-byte signal information.
struct siginfo {
	int si_signo;
	int si_code;
	int si_errno;
	union {
		int pad[29];
		struct {
			u32 addr; // fault class: the faulting address
		} sigfault;
	} sifields;
};
static_assert(sizeof(siginfo) == 128);
#define SEGV_MAPERR  0x30001 // address not mapped
#define SEGV_ACCERR  0x30002 // access not permitted
#define BUS_ADRERR   0x30002
#define FPE_INTDIV   0x30001
#define FPE_INTOVF   0x30002

// Until <tavro/signal.h> declares them (signals).
int force_sig_info(int sig, siginfo *info, task *t);
void force_sig(int sig, task *t);
int send_sig(int sig, task *t, int priv);
extern "C" int do_signal(sigset *oldset, pt_regs *regs);
// Until process tracing declares it.
extern "C" void syscall_trace();

// Until the floating-point emulator declares them.
int fpu_emulator_cop1Handler(pt_regs *regs);
void fpu_emulator_init_fpu();
int do_dsemulret(pt_regs *regs);
// Until the threads code declares them (processors with a floating-point unit only).
void lazy_fpu_switch(task *prev);
void init_fpu();
void save_fp(task *t);
void restore_fp(task *t);

// Until <tavro/mm.h> declares them (demand paging and regions).
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr);
int handle_mm_fault(mm_struct *mm, vm_area_struct *vma, unsigned long address, int write);

// Until the file and name code declares them.
char *getname(unsigned long filename);
void putname(char *name);
int do_execve(char *filename, char **argv, char **envp, pt_regs *regs);
int do_pipe(int *fd);
file *fget(unsigned int fd);
void fput(file *f);
unsigned long do_mmap_pgoff(file *f, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flags, unsigned long pgoff);

// Until the identity code declares them: the 65-byte fields of system_utsname and its
// semaphore.
struct new_utsname {
	char sysname[65];
	char nodename[65];
	char release[65];
	char version[65];
	char machine[65];
	char domainname[65];
};
extern new_utsname system_utsname;
extern rwsem uts_sem;
// Capability n of the current task (declared by <tavro/stubs.h> until the identity code has
// its header).
bool capable(int cap);
#define CAP_SYS_ADMIN 21

// Until System V IPC declares them.
extern "C" {
long sys_semop(int semid, unsigned long sops, unsigned nsops);
long sys_semget(long key, int nsems, int semflg);
long sys_semctl(int semid, int semnum, int cmd, unsigned long arg);
long sys_msgsnd(int msqid, unsigned long msgp, long msgsz, int msgflg);
long sys_msgrcv(int msqid, unsigned long msgp, long msgsz, long msgtyp, int msgflg);
long sys_msgget(long key, int msgflg);
long sys_msgctl(int msqid, int cmd, unsigned long buf);
long sys_shmat(int shmid, unsigned long shmaddr, int shmflg, unsigned long *raddr);
long sys_shmdt(unsigned long shmaddr);
long sys_shmget(long key, long size, int flag);
long sys_shmctl(int shmid, int cmd, unsigned long buf);
}

// Until the time-calls header declares it: the 64-byte record of sysinfo.
struct sysinfo {
	long uptime;
	unsigned long loads[3];
	unsigned long totalram;
	unsigned long freeram;
	unsigned long sharedram;
	unsigned long bufferram;
	unsigned long totalswap;
	unsigned long freeswap;
	unsigned short procs;
	unsigned short pad;
	unsigned long totalhigh;
	unsigned long freehigh;
	unsigned int mem_unit;
	char _f[8];
};
#ifndef TAVRO_HOST_TEST
static_assert(sizeof(sysinfo) == 64);
#endif

// Until the buffer cache, the swap code, the page cache and the console declare them.
extern unsigned long buffermem_pages;
extern long nr_swap_pages;
struct page_mapping;
extern page_mapping swapper_space;
void show_buffers();
void unblank_screen();
