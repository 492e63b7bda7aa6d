// Program execution: the executable formats execve tries in turn, the state of one execve
// (binprm) and the helpers the formats build a new program with (kernel/vfs/exec.cpp).
#pragma once

#include <tavro/types.h>

struct binfmt;
struct file;
struct module;
struct page;
struct pt_regs;
struct task;

// The string area of an execve: 32 pages, filled from its top down.
constexpr unsigned max_arg_pages = 32;
constexpr unsigned long arg_area_size = max_arg_pages * 4096; // 131072
// Where the new program's stack ends; the string area lies just below it.
constexpr unsigned long stack_top = 0x7fff8000;

// The state of one execve, on the caller's stack.
struct binprm {
	char buf[128]; // the file's first 128 bytes, zeros beyond its end
	page *pages
		[max_arg_pages]; // page i holds area offsets i * 4096 .. + 4095; null until written
	unsigned long p;         // lowest used byte of the area (an area offset; after
				 // setup_arg_pages a user address)
	int sh_bang;             // a script has been interpreted
	file *f;                 // open for reading with writers denied; null once dropped
	int e_uid, e_gid;        // identities the new program runs with
	u32 cap_inheritable, cap_permitted, cap_effective; // granted by the file
	int argc, envc;
	const char *filename;       // as given to execve
	unsigned long loader, exec; // area offsets, user addresses after setup_arg_pages
};

// An executable format, on the list `formats` (newest first). Slots:
// - load_binary (binprm, registers): called by search_binary_handler in the execve caller's
//   context. 0 when the program is loaded and the caller returns to it; -ENOEXEC when the file
//   is not of this format (the next one is tried); any other -errno ends the search. Empty:
//   the format is skipped.
// - load_library (file): called by uselib; 0 or -errno, -ENOEXEC passes the file on. Empty:
//   skipped.
// - core_dump (signal number, registers, file): called by do_coredump with the core file open;
//   1 when a dump was written. Empty: the format writes no core files.
// - min_coredump: the least core-size limit in bytes for which a dump is attempted.
struct binfmt {
	binfmt *next;  // null while not registered
	module *owner; // null for the built-in formats
	int (*load_binary)(binprm *bprm, pt_regs *regs);
	int (*load_library)(file *f);
	int (*core_dump)(long signr, pt_regs *regs, file *f);
	unsigned long min_coredump;
};

// 0; -EINVAL for null; -EBUSY when listed already or its next field is set.
int register_binfmt(binfmt *fmt);
// 0, or -EINVAL when not listed.
int unregister_binfmt(binfmt *fmt);
// The owner of a format (for the use count a task keeps on its format).
module *binfmt_owner(binfmt *fmt);

// Runs the file as the current task's new program; 0 (the new program runs when the caller
// returns to user mode with regs) or -errno with the old program intact.
int do_execve(char *filename, char **argv, char **envp, pt_regs *regs);
int search_binary_handler(binprm *bprm, pt_regs *regs);
// Computes the set-id identities and capabilities and reads the header: bytes read or -errno.
int prepare_binprm(binprm *bprm);
// Copies count strings of a user (or kernel) vector into the area, the last first.
int copy_strings(int argc, char **argv, binprm *bprm);
int copy_strings_kernel(int argc, char **argv, binprm *bprm);
// Drops the lowest string of the area (the old argv[0]).
void remove_arg_zero(binprm *bprm);
// The file of a program, open for reading with writers denied, or an error pointer.
file *open_exec(const char *name);
// Bytes read at offset into a kernel buffer, or -errno; -ENOSYS without a read operation.
int kernel_read(file *f, unsigned long offset, char *addr, unsigned long count);
// The point of no return: a new address space and a clean thread; 0 or -errno.
int flush_old_exec(binprm *bprm);
// The stack region with the argument pages mapped into it; 0 or -ENOMEM.
int setup_arg_pages(binprm *bprm);
void put_dirty_page(task *tsk, page *pg, unsigned long address);
void compute_creds(binprm *bprm);
void set_binfmt(binfmt *fmt);
// Writes a core file of the current task for signal sig: 1 when one was written.
int do_coredump(int sig, pt_regs *regs);

// Format registration at start-up (the script format first, so ELF is tried first).
int init_script_binfmt();
int init_elf_binfmt();

extern int core_uses_pid; // core files named core.<pid>
extern int cap_bset;      // the capability bounding set of program execution

extern "C" long sys_uselib(const char *library);
