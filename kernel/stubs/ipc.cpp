// Stand-ins for System V IPC, which is not in the kernel yet: nothing to set up, no semaphore
// undo list to release at exit, and every call fails with ENOSYS as on a kernel built without it.
//
// Ordinary definitions: the real code's definitions clash with them at link time. The work that
// builds the real code deletes the stand-in.
#include <tavro/errno.h>
#include <tavro/stubs.h>

void ipc_init() {}

void sem_exit() {}

extern "C" {
long sys_semop(int, unsigned long, unsigned) { return -ENOSYS; }
long sys_semget(long, int, int) { return -ENOSYS; }
long sys_semctl(int, int, int, unsigned long) { return -ENOSYS; }
long sys_msgsnd(int, unsigned long, long, int) { return -ENOSYS; }
long sys_msgrcv(int, unsigned long, long, long, int) { return -ENOSYS; }
long sys_msgget(long, int) { return -ENOSYS; }
long sys_msgctl(int, int, unsigned long) { return -ENOSYS; }
long sys_shmat(int, unsigned long, int, unsigned long *) { return -ENOSYS; }
long sys_shmdt(unsigned long) { return -ENOSYS; }
long sys_shmget(long, long, int) { return -ENOSYS; }
long sys_shmctl(int, int, unsigned long) { return -ENOSYS; }
}

unsigned long shm_ctlmax = 33554432;
unsigned long shm_ctlall = 2097152;
int shm_ctlmni = 4096;
int msg_ctlmax = 8192;
int msg_ctlmni = 16;
int msg_ctlmnb = 16384;
int sem_ctls[4] = {250, 32000, 32, 128};
