// Identities and credentials, the host identity, resource limits and usage, notifier chains and
// the reboot policy.
#pragma once

#include <abi/resource.h>
#include <abi/utsname.h>
#include <tavro/types.h>

struct task;
struct rwsem;

// 1 when `gid` is the current task's filesystem gid or one of its supplementary groups, else 0.
int in_group_p(int gid);
// 1 when `gid` is the current task's effective gid or one of its supplementary groups, else 0.
int in_egroup_p(int gid);

// The system's identity; its strings change under uts_sem held for writing and are read under it
// held for reading.
extern new_utsname system_utsname;
extern rwsem uts_sem;

// Resource usage of `p` (who: RUSAGE_SELF, RUSAGE_CHILDREN, or any other value for both) into a
// kernel record; always 0.
int getrusage(task *p, int who, rusage *ru);

// An event list: blocks in descending priority; a result with NOTIFY_STOP_MASK ends the walk.
struct notifier_block {
	int (*notifier_call)(notifier_block *self, unsigned long event, void *data);
	notifier_block *next;
	int priority;
};
#define NOTIFY_DONE 0
#define NOTIFY_OK 1
#define NOTIFY_STOP_MASK 0x8000
// Reboot notifier events.
#define SYS_RESTART 1
#define SYS_HALT 2
#define SYS_POWER_OFF 3

int notifier_chain_register(notifier_block **list, notifier_block *n);
int notifier_chain_unregister(notifier_block **list, notifier_block *n);
int notifier_call_chain(notifier_block **list, unsigned long event, void *data);
int register_reboot_notifier(notifier_block *n);
int unregister_reboot_notifier(notifier_block *n);
extern notifier_block *reboot_notifier_list;
extern notifier_block *panic_notifier_list;

// The ctrl-alt-del policy: C_A_D set restarts (through keventd), else process cad_pid gets
// SIGINT. Called by the keyboard layer.
extern int C_A_D, cad_pid;
void ctrl_alt_del();

// The ids shown for ids that do not fit 16 bits.
extern int overflowuid, overflowgid;
// The ids a filesystem with 16-bit ids stores for ids above 65535 (sysctl fs.overflowuid/gid;
// defined with the superblocks).
extern int fs_overflowuid, fs_overflowgid;

extern "C" {
long sys_reboot(int magic1, int magic2, unsigned cmd, unsigned long arg);
long sys_setpriority(int which, int who, int niceval);
long sys_getpriority(int which, int who);
long sys_setreuid(int ruid, int euid);
long sys_setuid(int uid);
long sys_setresuid(int ruid, int euid, int suid);
long sys_getresuid(unsigned long ruid, unsigned long euid, unsigned long suid);
long sys_setfsuid(int uid);
long sys_setregid(int rgid, int egid);
long sys_setgid(int gid);
long sys_setresgid(int rgid, int egid, int sgid);
long sys_getresgid(unsigned long rgid, unsigned long egid, unsigned long sgid);
long sys_setfsgid(int gid);
long sys_times(unsigned long tbuf);
long sys_setpgid(int pid, int pgid);
long sys_getpgid(int pid);
long sys_getpgrp();
long sys_getsid(int pid);
long sys_setsid();
long sys_getgroups(int size, unsigned long list);
long sys_setgroups(int size, unsigned long list);
long sys_newuname(unsigned long name);
long sys_sethostname(unsigned long name, int len);
long sys_setdomainname(unsigned long name, int len);
long sys_getrlimit(unsigned resource, unsigned long rlim);
long sys_setrlimit(unsigned resource, unsigned long rlim);
long sys_getrusage(int who, unsigned long ru);
long sys_umask(int mask);
long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
	       unsigned long arg5);
}
