// In-kernel tests of program execution: a guest program (userland/tests/exec_probe.c, carried
// as ktest_prog_exec_probe) and scripts kept as files of the page-cache test filesystem
// (pagefile_fixture.h) are executed by a child thread through the execve trap; the program
// writes what it was started with to /out. The core files it leaves are written to the serial
// line ("core" lines) for tests/boot/core_check.py to judge with readelf and gdb-multiarch.
#include "ktest.h"
#include "pagefile_fixture.h"
#include "user_mode.h"

#include <abi/fcntl.h>
#include <abi/resource.h>
#include <asm/uaccess.h>
#include <asm/unistd.h>
#include <tavro/binfmts.h>
#include <tavro/elf.h>
#include <tavro/errno.h>
#include <tavro/file.h>
#include <tavro/fs.h>
#include <tavro/kernel.h>
#include <tavro/mount.h>
#include <tavro/namei.h>
#include <tavro/printk.h>
#include <tavro/sched.h>
#include <tavro/signal.h>
#include <tavro/sigqueue.h>
#include <tavro/string.h>
#include <tavro/vmalloc.h>

extern "C" char ktest_prog_exec_probe[], ktest_prog_exec_probe_end[];
extern "C" char ktest_prog_fp_core[], ktest_prog_fp_core_end[];

namespace {

// Where the files lie on the test disk (in 1 KiB blocks); the probe takes 16.
constexpr unsigned blk_prog = 32, blk_variant = 48, blk_out = 64, blk_script = 72, blk_core = 96;
constexpr unsigned blk_fp_prog = 80; // below blk_core: fp_core takes 6

unsigned probe_size()
{
	return ktest_prog_exec_probe_end - ktest_prog_exec_probe;
}
const elf32_hdr *probe_header()
{
	return reinterpret_cast<const elf32_hdr *>(ktest_prog_exec_probe);
}
const elf32_phdr *probe_phdr(unsigned i)
{
	return reinterpret_cast<const elf32_phdr *>(ktest_prog_exec_probe +
						    probe_header()->e_phoff) +
	       i;
}

struct exec_fixture {
	page_file pf{4096};
	inode *out = nullptr;

	exec_fixture() { out = pf.make("/out", 0, blk_out); }
	// A file of the test filesystem holding n bytes.
	inode *put(const char *name, const void *bytes, unsigned n, unsigned base, u16 mode = 0755)
	{
		inode *j = pf.make(name, n, base);
		if (!j)
			return nullptr;
		memcpy(pf.disk_at(0, j), bytes, n);
		j->i_mode = S_IFREG | mode;
		return j;
	}
	inode *probe(const char *name = "/prog", unsigned base = blk_prog, u16 mode = 0755)
	{
		return put(name, ktest_prog_exec_probe, probe_size(), base, mode);
	}
	inode *script(const char *name, const char *text, unsigned base)
	{
		return put(name, text, strlen(text), base);
	}
	// What the program wrote to /out (a zero-terminated copy in buf).
	const char *output()
	{
		static char buf[8192];
		buf[0] = 0;
		long fd = sys_open("/out", O_RDONLY, 0);
		if (fd < 0)
			return buf;
		long n = sys_read(fd, buf, sizeof(buf) - 1);
		buf[n > 0 ? n : 0] = 0;
		sys_close(fd);
		return buf;
	}
};

// One execve by a child thread: its identity and descriptors first set as asked.
struct exec_call {
	const char *path;
	const char *const *argv;
	const char *const *envp;
	int uid = -1; // run as uid and gid this (no capabilities) when >= 0
	void (*prep)() = nullptr;
};

long trap_execve(const char *path, const char *const *argv, const char *const *envp)
{
	register long v0 __asm__("$2") = __NR_execve;
	register long a0 __asm__("$4") = (long)path;
	register long a1 __asm__("$5") = (long)argv;
	register long a2 __asm__("$6") = (long)envp;
	register long a3 __asm__("$7");
	__asm__ volatile("syscall"
			 : "+r"(v0), "+r"(a0), "+r"(a1), "+r"(a2), "=r"(a3)
			 :
			 : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24",
			   "$25", "hi", "lo", "memory");
	return a3 ? -v0 : v0;
}

int exec_child(void *arg)
{
	auto *c = static_cast<exec_call *>(arg);
	long fd = sys_open("/out", O_WRONLY | O_TRUNC, 0);
	if (fd < 0)
		return 200;
	if (fd != 1) {
		sys_dup2(fd, 1);
		sys_close(fd);
	}
	if (c->prep)
		c->prep();
	if (c->uid >= 0) {
		task *t = current;
		t->uid = t->euid = t->suid = t->fsuid = c->uid;
		t->gid = t->egid = t->sgid = t->fsgid = c->uid;
		t->cap_effective = t->cap_permitted = t->cap_inheritable = 0;
	}
	// Only a failed execve comes back: its error number becomes the exit code.
	return (int)-trap_execve(c->path, c->argv, c->envp);
}

// The wait status of the child: the program's (exit code << 8, or its signal), or the
// execve error number << 8.
unsigned run_exec(exec_call &c)
{
	int pid = kernel_thread(exec_child, &c, SIGCHLD);
	if (pid < 0)
		return ~0u;
	unsigned status = ~0u;
	if (sys_wait4(pid, &status, 0, nullptr) != pid)
		return ~0u;
	return status;
}

// Whether the text holds the line (a whole line).
bool has_line(const char *text, const char *line)
{
	unsigned n = strlen(line);
	for (const char *p = text; *p;) {
		const char *e = p;
		while (*e && *e != '\n')
			e++;
		if ((unsigned)(e - p) == n && !memcmp(p, line, n))
			return true;
		p = *e ? e + 1 : e;
	}
	return false;
}

const char *const no_env[] = {nullptr};

// Writes a file's bytes to the serial line: "core NAME begin SIZE", "core NAME OFFSET HEX" for
// each 256-byte part that is not all zeros, "core NAME end".
void dump_file(const char *path, const char *name)
{
	static u8 part[256];
	static char line[600];
	static const char hex[] = "0123456789abcdef";
	long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0)
		return;
	file *f = fget(fd);
	unsigned long size = f ? (unsigned long)f->f_dentry->d_inode->i_size : 0;
	if (f)
		fput(f);
	printk(KERN_INFO "core %s begin %lu\n", name, size);
	for (unsigned long off = 0;; off += sizeof(part)) {
		long n = sys_read(fd, reinterpret_cast<char *>(part), sizeof(part));
		if (n <= 0)
			break;
		bool zero = true;
		for (long k = 0; k < n; k++)
			zero = zero && !part[k];
		if (zero)
			continue;
		int m = sprintf(line, "core %s %lu ", name, off);
		for (long k = 0; k < n; k++) {
			line[m++] = hex[part[k] >> 4];
			line[m++] = hex[part[k] & 15];
		}
		line[m] = 0;
		printk(KERN_INFO "%s\n", line);
	}
	printk(KERN_INFO "core %s end\n", name);
	sys_close(fd);
}

s64 file_size(const char *path)
{
	lookup_state nd;
	if (user_path_walk(path, &nd))
		return -1;
	s64 size = nd.dentry->d_inode->i_size;
	path_release(&nd);
	return size;
}

} // namespace

KTEST(exec_program_sees_its_arguments_environment_and_auxiliary_vector)
{
	exec_fixture fx;
	KT_EXPECT(fx.probe());
	const char *argv[] = {"probe", "one", "two  words", nullptr};
	const char *envp[] = {"HOME=/", "X=1", nullptr};
	exec_call c{"/prog", argv, envp};
	KT_EXPECT_EQ(run_exec(c), 0);
	const char *out = fx.output();
	KT_EXPECT(has_line(out, "argc 3"));
	KT_EXPECT(has_line(out, "argv 0 probe"));
	KT_EXPECT(has_line(out, "argv 1 one"));
	KT_EXPECT(has_line(out, "argv 2 two  words"));
	KT_EXPECT(has_line(out, "envp 0 HOME=/"));
	KT_EXPECT(has_line(out, "envp 1 X=1"));
	KT_EXPECT(!has_line(out, "envp 2 X=1"));

	// The vector in its order, from the file's own headers: a static program has no
	// interpreter (base 0) and its own entry.
	const elf32_hdr *h = probe_header();
	unsigned long load_addr = 0;
	for (unsigned i = 0; i < h->e_phnum; i++)
		if (probe_phdr(i)->p_type == pt_load) {
			load_addr = probe_phdr(i)->p_vaddr - probe_phdr(i)->p_offset;
			break;
		}
	static char want[512];
	snprintf(want, sizeof(want),
		 "auxv 16 0\nauxv 6 1000\nauxv 17 64\nauxv 3 %lx\nauxv 4 20\nauxv 5 %x\n"
		 "auxv 7 0\nauxv 8 0\nauxv 9 %x\nauxv 11 0\nauxv 12 0\nauxv 13 0\nauxv 14 0\n"
		 "auxv 0 0\nauxwords 28\nsp16 1\nids 0 0 0 0\n",
		 load_addr + h->e_phoff, h->e_phnum, h->e_entry);
	KT_EXPECT(strstr(out, want));
	KT_EXPECT(has_line(out, "end"));
	// The host compares the vector with readelf's view of the same file
	// (tests/boot/auxv_check.py).
	for (const char *p = out; *p;) {
		const char *e = p;
		while (*e && *e != '\n')
			e++;
		printk(KERN_INFO "exec_probe %.*s\n", (int)(e - p), p);
		p = *e ? e + 1 : e;
	}
}

namespace {
void prep_descriptors_and_handlers()
{
	long fd = sys_open("/f", O_RDONLY, 0);
	sys_dup2(fd, 3);
	sys_dup2(fd, 4);
	if (fd != 3 && fd != 4)
		sys_close(fd);
	sys_fcntl(4, F_SETFD, 1);
	sigaction sa = {};
	sa.sa_handler = 0x00400100; // any user address: exec must forget it
	do_sigaction(SIGUSR1, &sa, nullptr);
	sa.sa_handler = (u32)SIG_IGN;
	do_sigaction(SIGUSR2, &sa, nullptr);
}
} // namespace

KTEST(exec_closes_close_on_exec_descriptors_and_resets_caught_signals)
{
	exec_fixture fx;
	KT_EXPECT(fx.probe());
	const char *argv[] = {"probe", nullptr};
	exec_call c{"/prog", argv, no_env};
	c.prep = prep_descriptors_and_handlers;
	KT_EXPECT_EQ(run_exec(c), 0);
	const char *out = fx.output();
	KT_EXPECT(has_line(out, "fd 3 open"));
	KT_EXPECT(has_line(out, "fd 4 closed"));
	KT_EXPECT(has_line(out, "sig 16 0")); // caught: back to the default
	KT_EXPECT(has_line(out, "sig 17 1")); // ignored: stays ignored
}

namespace {
// A copy of the probe changed by fn, as /vN (on the same blocks each time): the wait status
// of its execve.
unsigned long run_variant(exec_fixture &fx, unsigned n, void (*fn)(u8 *image))
{
	char name[12];
	snprintf(name, sizeof(name), "/v%u", n);
	inode *j = fx.pf.make(name, probe_size(), blk_variant);
	if (!j)
		return ~0ul;
	u8 *image = fx.pf.disk_at(0, j);
	memcpy(image, ktest_prog_exec_probe, probe_size());
	j->i_mode = S_IFREG | 0755;
	fn(image);
	const char *argv[] = {"variant", nullptr};
	exec_call c{name, argv, no_env};
	return run_exec(c);
}

elf32_hdr *hdr(u8 *image)
{
	return reinterpret_cast<elf32_hdr *>(image);
}
elf32_phdr *phdr(u8 *image, unsigned i)
{
	return reinterpret_cast<elf32_phdr *>(image + hdr(image)->e_phoff) + i;
}
// The first program header becomes an interpreter path of the file's bytes at offset.
void make_interp(u8 *image, u32 offset, u32 filesz)
{
	phdr(image, 0)->p_type = pt_interp;
	phdr(image, 0)->p_offset = offset;
	phdr(image, 0)->p_filesz = filesz;
}

struct variant_case {
	const char *what;
	void (*fn)(u8 *image);
	int error; // execve's error number, or with killed the signal the task gets
	bool killed = false;
};
// The first load segment's program header.
elf32_phdr *first_load(u8 *image)
{
	for (unsigned i = 0;; i++)
		if (phdr(image, i)->p_type == pt_load)
			return phdr(image, i);
}
const variant_case variants[] = {
	{"another machine", [](u8 *im) { hdr(im)->e_machine = 3; }, ENOEXEC},
	{"an unknown architecture", [](u8 *im) { hdr(im)->e_flags |= 0x20000000; }, ENOEXEC},
	{"a relocatable file", [](u8 *im) { hdr(im)->e_type = 1; }, ENOEXEC},
	{"no ELF magic", [](u8 *im) { im[1] = 'e'; }, ENOEXEC},
	{"64-byte program headers", [](u8 *im) { hdr(im)->e_phentsize = 56; }, ENOMEM},
	{"too many program headers", [](u8 *im) { hdr(im)->e_phnum = 2049; }, ENOMEM},
	{"program headers past the end", [](u8 *im) { hdr(im)->e_phoff = probe_size() - 40; },
	 ENOEXEC},
	{"an interpreter path without its zero", [](u8 *im) { make_interp(im, 0, 4); }, ENOEXEC},
	{"an interpreter path of one byte", [](u8 *im) { make_interp(im, 0, 1); }, ENOEXEC},
	{"an interpreter path longer than a page", [](u8 *im) { make_interp(im, 0, 4097); },
	 ENOMEM},
	{"an interpreter that does not exist",
	 [](u8 *im) {
		 u32 at = hdr(im)->e_phoff + hdr(im)->e_phnum * sizeof(elf32_phdr);
		 memcpy(im + at, "/none", 6);
		 make_interp(im, at, 6);
	 },
	 ENOENT},
	// Found only once the old program is gone: the task must not run half mapped.
	{"a segment whose file offset does not match its address",
	 [](u8 *im) { first_load(im)->p_offset += 4; }, SIGKILL, true},
	{"a core file", [](u8 *im) { hdr(im)->e_type = 4; }, ENOEXEC},
	// The class, data and version bytes are not examined: the program runs.
	{"a 64-bit class byte", [](u8 *im) { im[4] = 2; }, 0},
	{"a big-endian data byte and version 0", [](u8 *im) { im[5] = 2, im[6] = 0; }, 0},
	{"an architecture field of 8",
	 [](u8 *im) { hdr(im)->e_flags = (hdr(im)->e_flags & 0x0fffffff) | 0x80000000; }, 0},
};
} // namespace

KTEST(exec_refuses_files_it_cannot_run)
{
	exec_fixture fx;
	unsigned n = 0;
	for (const variant_case &v : variants) {
		unsigned long status = run_variant(fx, n++, v.fn);
		if (status != (v.killed ? (unsigned long)v.error : (unsigned long)v.error << 8))
			ktest_fail(__FILE__, __LINE__, "%s: status %#lx, want error %d", v.what,
				   status, v.error);
	}

	// Neither format knows the pattern bytes of /f; no execute bit is EACCES even for uid
	// 0, as is a directory; a missing name is ENOENT.
	const char *argv[] = {"x", nullptr};
	fx.pf.i->i_mode = S_IFREG | 0755;
	exec_call junk{"/f", argv, no_env};
	KT_EXPECT_EQ(run_exec(junk), ENOEXEC << 8);
	KT_EXPECT(fx.probe("/noexec", blk_prog, 0644));
	exec_call noexec{"/noexec", argv, no_env};
	KT_EXPECT_EQ(run_exec(noexec), EACCES << 8);
	exec_call dir{"/", argv, no_env};
	KT_EXPECT_EQ(run_exec(dir), EACCES << 8);
	// A program that runs elsewhere is refused on a mount without execution.
	KT_EXPECT(fx.probe());
	exec_call prog{"/prog", argv, no_env};
	u32 flags = fx.pf.ns.mnt->mnt_flags;
	fx.pf.ns.mnt->mnt_flags = flags | MNT_NOEXEC;
	KT_EXPECT_EQ(run_exec(prog), EACCES << 8);
	fx.pf.ns.mnt->mnt_flags = flags;
	KT_EXPECT_EQ(run_exec(prog), 0);
	exec_call missing{"/missing", argv, no_env};
	KT_EXPECT_EQ(run_exec(missing), ENOENT << 8);
}

KTEST(exec_refuses_a_file_open_for_writing)
{
	exec_fixture fx;
	KT_EXPECT(fx.probe());
	long fd = sys_open("/prog", O_WRONLY, 0);
	KT_EXPECT(fd >= 0);
	const char *argv[] = {"prog", nullptr};
	exec_call c{"/prog", argv, no_env};
	KT_EXPECT_EQ(run_exec(c), ETXTBSY << 8);
	sys_close(fd);
	// With the writer gone the same file runs, and the writers' hold is given back at the
	// end, so it can be opened for writing again.
	KT_EXPECT_EQ(run_exec(c), 0);
	fd = sys_open("/prog", O_WRONLY, 0);
	KT_EXPECT(fd >= 0);
	sys_close(fd);
}

KTEST(exec_argument_and_environment_limits)
{
	exec_fixture fx;
	KT_EXPECT(fx.probe());
	// More than 32767 entries: E2BIG before any string is copied.
	constexpr unsigned many = 32768;
	auto **vec = static_cast<const char **>(vmalloc((many + 1) * sizeof(char *)));
	KT_EXPECT(vec);
	if (!vec)
		return;
	for (unsigned k = 0; k < many; k++)
		vec[k] = "";
	vec[many] = nullptr;
	exec_call c{"/prog", vec, no_env};
	KT_EXPECT_EQ(run_exec(c), E2BIG << 8);
	exec_call e{"/prog", no_env, vec};
	KT_EXPECT_EQ(run_exec(e), E2BIG << 8);

	// Strings beyond 131068 bytes with the file name: E2BIG, whether in the arguments or
	// in the environment.
	static char big[50001];
	memset(big, 'a', sizeof(big) - 1);
	const char *three[] = {big, big, big, nullptr};
	exec_call b{"/prog", three, no_env};
	KT_EXPECT_EQ(run_exec(b), E2BIG << 8);
	const char *one[] = {big, nullptr};
	const char *two[] = {big, big, nullptr};
	exec_call m{"/prog", one, two};
	KT_EXPECT_EQ(run_exec(m), E2BIG << 8);
	// An unreadable vector slot or string: EFAULT.
	const char *bad[] = {"x", reinterpret_cast<const char *>(0x7fff0000), nullptr};
	exec_call f{"/prog", bad, no_env};
	KT_EXPECT_EQ(run_exec(f), EFAULT << 8);
	vfree(vec);
}

namespace {
// The start-up stack case: the strings fill the stack's top page but for 48 bytes (the slot
// kept at the top, the file name, the environment string and argv[0]), so that the auxiliary
// vector must go into the page below, which the stack limit may refuse.
constexpr unsigned tight_env_len = 4096 - 48 - 4 - 6 - 6 - 1;
char tight_env[tight_env_len + 1];
unsigned long tight_stack_limit;

// Executes the probe with the tight strings under the stack limit asked; comes back only when
// execve failed (and the pending SIGKILL should not let it get that far): 77 when it failed
// with EFAULT and SIGKILL pending, else the error number.
int tight_exec_child(void *)
{
	long fd = sys_open("/out", O_WRONLY | O_TRUNC, 0);
	if (fd < 0)
		return 200;
	if (fd != 1) {
		sys_dup2(fd, 1);
		sys_close(fd);
	}
	current->rlim[RLIMIT_STACK].rlim_cur = tight_stack_limit;
	const char *argv[] = {"/prog", nullptr};
	const char *envp[] = {tight_env, nullptr};
	long r = trap_execve("/prog", argv, envp);
	if (r == -EFAULT && sigismember(&current->pending.signal, SIGKILL))
		return 77;
	return (int)-r;
}
} // namespace

// A start-up stack that cannot be written after the old program is gone (the stack limit
// refuses the page the auxiliary vector needs) ends the task with SIGKILL; with room to grow
// the same call runs the program.
KTEST(exec_stack_set_up_failure_kills_the_task)
{
	exec_fixture fx;
	KT_EXPECT(fx.probe());
	memset(tight_env, 'e', tight_env_len);
	tight_env[0] = 'E';
	tight_env[1] = '=';
	tight_stack_limit = RLIM_INFINITY;
	int pid = kernel_thread(tight_exec_child, nullptr, SIGCHLD);
	unsigned status = ~0u;
	KT_EXPECT(pid > 0 && sys_wait4(pid, &status, 0, nullptr) == pid);
	KT_EXPECT_EQ(status, 0);
	KT_EXPECT(has_line(fx.output(), "argv 0 /prog"));
	tight_stack_limit = 4096;
	pid = kernel_thread(tight_exec_child, nullptr, SIGCHLD);
	status = ~0u;
	KT_EXPECT(pid > 0 && sys_wait4(pid, &status, 0, nullptr) == pid);
	KT_EXPECT_EQ(status, SIGKILL);
	KT_EXPECT(!has_line(fx.output(), "argv 0 /prog"));
}

KTEST(exec_interpreter_scripts)
{
	exec_fixture fx;
	KT_EXPECT(fx.probe());
	fx.script("/s1", "#! /prog -f -v x=1 \nrest\n", blk_script);
	fx.script("/s2", "#!/prog\n", blk_script + 1);
	fx.script("/s3", "#!   \t \n", blk_script + 2);
	fx.script("/s4", "#!/s2 a\n", blk_script + 3);
	static char longline[200];
	memcpy(longline, "#!/prog ", 8);
	memset(longline + 8, 'b', 150);
	longline[158] = '\n';
	fx.script("/s5", longline, blk_script + 4);
	const char *argv[] = {"ignored", "one", nullptr};

	// The interpreter, its one argument with inner blanks kept, the script's path, then the
	// caller's arguments from argv[1].
	exec_call c1{"/s1", argv, no_env};
	KT_EXPECT_EQ(run_exec(c1), 0);
	const char *out = fx.output();
	KT_EXPECT(has_line(out, "argc 4"));
	KT_EXPECT(has_line(out, "argv 0 /prog"));
	KT_EXPECT(has_line(out, "argv 1 -f -v x=1"));
	KT_EXPECT(has_line(out, "argv 2 /s1"));
	KT_EXPECT(has_line(out, "argv 3 one"));

	exec_call c2{"/s2", argv, no_env};
	KT_EXPECT_EQ(run_exec(c2), 0);
	out = fx.output();
	KT_EXPECT(has_line(out, "argc 3"));
	KT_EXPECT(has_line(out, "argv 0 /prog"));
	KT_EXPECT(has_line(out, "argv 1 /s2"));
	KT_EXPECT(has_line(out, "argv 2 one"));

	// Only blanks after the marker names no interpreter; a script cannot interpret one.
	exec_call c3{"/s3", argv, no_env};
	KT_EXPECT_EQ(run_exec(c3), ENOEXEC << 8);
	exec_call c4{"/s4", argv, no_env};
	KT_EXPECT_EQ(run_exec(c4), ENOEXEC << 8);

	// The line is cut after its 127th byte: 119 of the argument's 150 bytes remain.
	exec_call c5{"/s5", argv, no_env};
	KT_EXPECT_EQ(run_exec(c5), 0);
	static char want[140];
	memcpy(want, "argv 1 ", 7);
	memset(want + 7, 'b', 119);
	want[126] = 0;
	KT_EXPECT(has_line(fx.output(), want));
}

namespace {
struct id_case {
	u16 mode;
	u32 owner, group;
	bool nosuid;
	const char *ids; // what the program reports: uid, euid, gid, egid
};
const id_case id_cases[] = {
	{04755, 1234, 0, false, "ids 1000 1234 1000 1000"},
	{02755, 0, 77, false, "ids 1000 1000 1000 77"},
	{02745, 0, 77, false, "ids 1000 1000 1000 1000"},   // mandatory locking, not set-gid
	{06755, 1234, 77, true, "ids 1000 1000 1000 1000"}, // a no-set-id mount
	{00755, 1234, 77, false, "ids 1000 1000 1000 1000"},
};
} // namespace

KTEST(exec_set_id_bits_honoured_and_dropped)
{
	exec_fixture fx;
	inode *j = fx.probe();
	KT_EXPECT(j);
	if (!j)
		return;
	const char *argv[] = {"prog", nullptr};
	u32 flags = fx.pf.ns.mnt->mnt_flags;
	for (const id_case &k : id_cases) {
		j->i_mode = S_IFREG | k.mode;
		j->i_uid = k.owner;
		j->i_gid = k.group;
		fx.pf.ns.mnt->mnt_flags = k.nosuid ? flags | MNT_NOSUID : flags;
		exec_call c{"/prog", argv, no_env};
		c.uid = 1000;
		unsigned status = run_exec(c);
		const char *out = fx.output();
		if (status || !has_line(out, k.ids))
			ktest_fail(__FILE__, __LINE__, "mode %o: status %#x, want \"%s\"", k.mode,
				   status, k.ids);
	}
	fx.pf.ns.mnt->mnt_flags = flags;

	// Through a script the interpreter's set-id bits count and the script's own do not.
	inode *s = fx.script("/sid", "#!/prog\n", blk_script + 5);
	KT_EXPECT(s);
	if (!s)
		return;
	static const struct {
		u16 script_mode, prog_mode;
		const char *ids;
	} through[] = {
		{06755, 00755, "ids 1000 1000 1000 1000"},
		{00755, 06755, "ids 1000 1234 1000 77"},
	};
	for (const auto &k : through) {
		s->i_mode = S_IFREG | k.script_mode;
		j->i_mode = S_IFREG | k.prog_mode;
		s->i_uid = j->i_uid = 1234;
		s->i_gid = j->i_gid = 77;
		exec_call c{"/sid", argv, no_env};
		c.uid = 1000;
		unsigned status = run_exec(c);
		if (status || !has_line(fx.output(), k.ids))
			ktest_fail(__FILE__, __LINE__, "script %o, interpreter %o: status %#x, want \"%s\"",
				   k.script_mode, k.prog_mode, status, k.ids);
	}
}

namespace {
void unlimited_core()
{
	current->rlim[RLIMIT_CORE].rlim_cur = RLIM_INFINITY;
}
void page_core()
{
	current->rlim[RLIMIT_CORE].rlim_cur = 4096;
}
void small_core()
{
	current->rlim[RLIMIT_CORE].rlim_cur = 4095;
}
void no_core()
{
	current->rlim[RLIMIT_CORE].rlim_cur = 0;
}
void failing_core()
{
	current->rlim[RLIMIT_CORE].rlim_cur = RLIM_INFINITY;
	current->rlim[RLIMIT_FSIZE].rlim_cur = 100;
}
} // namespace

KTEST(exec_fatal_signal_writes_a_core_file)
{
	exec_fixture fx;
	KT_EXPECT(fx.probe());
	KT_EXPECT(fx.pf.make("/core", 0, blk_core));
	const char *argv[] = {"prog", "segv", nullptr};
	exec_call c{"/prog", argv, no_env};
	c.prep = unlimited_core;
	// SIGSEGV with the dump bit.
	KT_EXPECT_EQ(run_exec(c), 0x80 | SIGSEGV);
	s64 size = file_size("/core");
	KT_EXPECT(size > 4096 && size % 4096 == 0);
	dump_file("/core", "segv");

	// A limit of one page: the headers and notes, no data page; below the format's minimum,
	// no dump at all (the old file stays as it was).
	c.prep = page_core;
	KT_EXPECT_EQ(run_exec(c), 0x80 | SIGSEGV);
	size = file_size("/core");
	KT_EXPECT(size > 52 && size < 4096);
	dump_file("/core", "page");
	c.prep = small_core;
	KT_EXPECT_EQ(run_exec(c), SIGSEGV);
	KT_EXPECT_EQ(file_size("/core"), size);

	// A limit of 0 (the default) gives no dump either.
	c.prep = no_core;
	KT_EXPECT_EQ(run_exec(c), SIGSEGV);

	// A dump whose writes fail (the file-size limit refuses them) is no dump.
	c.prep = failing_core;
	KT_EXPECT_EQ(run_exec(c), SIGSEGV);
}

// The floating-point state of a hard-float program is part of its core file (the
// floating-point note; tests/boot/core_check.py reads the registers back with gdb-multiarch).
KTEST(exec_core_file_carries_the_floating_point_state)
{
	exec_fixture fx;
	unsigned size = ktest_prog_fp_core_end - ktest_prog_fp_core;
	KT_EXPECT(size <= (blk_core - blk_fp_prog) * 1024);
	KT_EXPECT(fx.put("/fpprog", ktest_prog_fp_core, size, blk_fp_prog));
	KT_EXPECT(fx.pf.make("/core", 0, blk_core));
	const char *argv[] = {"fpprog", nullptr};
	exec_call c{"/fpprog", argv, no_env};
	c.prep = unlimited_core;
	KT_EXPECT_EQ(run_exec(c), 0x80 | SIGSEGV);
	dump_file("/core", "fp");
}

namespace {
// A floating-point state that the program execve starts must not see: enables, flags and a
// rounding mode, and register 0 not the initial signalling NaN. The exec'ing thread counts as
// the state's owner, as a program that had just run floating-point instructions would.
void used_floating_point()
{
	task *t = current;
	t->used_math = 1;
	t->thread.fpu.fcr31 = 0x00000f7f;
	t->thread.fpu.fpregs[0] = 0x400921fb54442d18ull;
	last_task_used_math = t;
}
} // namespace

KTEST(exec_starts_the_program_with_the_initial_floating_point_state)
{
	exec_fixture fx;
	KT_EXPECT(fx.put("/fpprog", ktest_prog_fp_core, ktest_prog_fp_core_end - ktest_prog_fp_core,
			 blk_fp_prog));
	const char *argv[] = {"fpprog", "state", nullptr};
	exec_call c{"/fpprog", argv, no_env};
	c.prep = used_floating_point;
	KT_EXPECT_EQ(run_exec(c), 0);
	// FCSR 0 and both words of register 0 the emulator's 0x7ff80000.
	KT_EXPECT(has_line(fx.output(), "00000000 7ff80000 7ff80000"));
}

KTEST(exec_core_file_refused_for_set_id_programs_and_links)
{
	exec_fixture fx;
	inode *j = fx.probe();
	KT_EXPECT(j);
	if (!j)
		return;
	inode *core = fx.pf.make("/core", 0, blk_core);
	KT_EXPECT(core);
	if (!core)
		return;
	core->i_mode = S_IFREG | 0666; // the program runs as uid 1000
	const char *argv[] = {"prog", "segv", nullptr};

	// A set-user-id program is not dumpable.
	j->i_mode = S_IFREG | 04755;
	j->i_uid = 1234;
	exec_call c{"/prog", argv, no_env};
	c.prep = unlimited_core;
	c.uid = 1000;
	KT_EXPECT_EQ(run_exec(c), SIGSEGV);
	KT_EXPECT_EQ(file_size("/core"), 0);

	// The same program without the bit is (its caller's ids agree and it can read it)...
	j->i_mode = S_IFREG | 0755;
	KT_EXPECT_EQ(run_exec(c), 0x80 | SIGSEGV);

	// ... but not into a core file with a second link (the test disk's files cannot be
	// linked across to the name filesystem, so the count says it).
	KT_EXPECT_EQ(sys_truncate("/core", 0), 0);
	core->i_nlink = 2;
	KT_EXPECT_EQ(run_exec(c), SIGSEGV);
	KT_EXPECT_EQ(file_size("/core"), 0);
	core->i_nlink = 1;
}

KTEST(exec_format_list_registration)
{
	static binfmt fmt = {};
	KT_EXPECT_EQ(register_binfmt(nullptr), -EINVAL);
	KT_EXPECT_EQ(register_binfmt(&fmt), 0);
	KT_EXPECT_EQ(register_binfmt(&fmt), -EBUSY);
	KT_EXPECT_EQ(unregister_binfmt(&fmt), 0);
	KT_EXPECT_EQ(unregister_binfmt(&fmt), -EINVAL);
	static binfmt linked = {};
	linked.next = &fmt;
	KT_EXPECT_EQ(register_binfmt(&linked), -EBUSY);
}

namespace {
void make_shared_object(u8 *image);

// An a.out interpreter of magic 0x107 whose text (at address 0, entered there) checks its
// start-up stack and exits with the result (see exec_loads_the_program_interpreter).
void make_aout_interpreter(u8 *image)
{
	static const u32 code[] = {
		0x8fa40000, 0x8fa80004, 0x27a9000c, 0x15090002, 0x00000000, 0x24840010,
		0x8faa0008, 0x8fa50000, 0x24ab0001, 0x000b5880, 0x01695821, 0x154b0002,
		0x00000000, 0x24840020, 0x8d0d0000, 0x91ac0000, 0x258cffd0, 0x2d8c000a,
		0x11800002, 0x00000000, 0x24840040, 0x24020fa1, 0x0000000c, 0x00000000,
	};
	memset(image, 0, 4096);
	aout_exec *ex = reinterpret_cast<aout_exec *>(image);
	ex->a_info = aout_omagic;
	ex->a_text = sizeof(code);
	ex->a_entry = 0;
	memcpy(image + sizeof(aout_exec), code, sizeof(code));
}

// The probe's copy /vN whose first program header names an interpreter path, written after
// the program headers.
void name_interp(u8 *image, const char *path)
{
	u32 at = hdr(image)->e_phoff + hdr(image)->e_phnum * sizeof(elf32_phdr);
	u32 n = strlen(path) + 1;
	memcpy(image + at, path, n);
	make_interp(image, at, n);
}
} // namespace

KTEST(exec_loads_the_program_interpreter)
{
	exec_fixture fx;
	// The probe as its own interpreter: a fixed executable mapped over itself, entered at
	// the interpreter's entry, the program's own entry still in the vector.
	KT_EXPECT(fx.probe());
	KT_EXPECT_EQ(run_variant(fx, 0, [](u8 *im) { name_interp(im, "/prog"); }), 0);
	const char *out = fx.output();
	KT_EXPECT(has_line(out, "argv 0 variant"));
	static char entry[32];
	snprintf(entry, sizeof(entry), "auxv 9 %x", probe_header()->e_entry);
	KT_EXPECT(has_line(out, entry));
	KT_EXPECT(has_line(out, "end"));

	// An interpreter of neither kind is refused while the caller still runs; one whose
	// header the ELF rules refuse is found only after the point of no return: SIGSEGV.
	fx.pf.i->i_mode = S_IFREG | 0755;
	KT_EXPECT_EQ(run_variant(fx, 1, [](u8 *im) { name_interp(im, "/f"); }), ELIBBAD << 8);
	inode *bad = fx.probe("/badinterp", blk_script, 0755);
	KT_EXPECT(bad);
	if (bad)
		reinterpret_cast<elf32_hdr *>(fx.pf.disk_at(0, bad))->e_machine = 3;
	KT_EXPECT_EQ(run_variant(fx, 2, [](u8 *im) { name_interp(im, "/badinterp"); }), SIGSEGV);

	// A shared object as the interpreter is placed where the first free area begins
	// (0x2aaa8000) and entered there: it exits with bits 16-23 of where it runs.
	inode *so = fx.pf.make("/so", 4096, blk_script);
	KT_EXPECT(so);
	if (!so)
		return;
	make_shared_object(fx.pf.disk_at(0, so));
	so->i_mode = S_IFREG | 0755;
	KT_EXPECT_EQ(run_variant(fx, 3, [](u8 *im) { name_interp(im, "/so"); }), 0xaa << 8);

	// An a.out interpreter (0x107: its text from file offset 32 at address 0) starts with
	// the program's descriptor number as an extra first argument and pointers to argv and
	// envp above argc. Its code exits with argc, plus 0x10 when argv lies just above the two
	// pointers, 0x20 when envp follows argv's null and 0x40 when argv[0] begins with a digit.
	inode *aout = fx.pf.make("/aout", 4096, blk_script);
	KT_EXPECT(aout);
	if (!aout)
		return;
	make_aout_interpreter(fx.pf.disk_at(0, aout));
	aout->i_mode = S_IFREG | 0755;
	KT_EXPECT_EQ(run_variant(fx, 4, [](u8 *im) { name_interp(im, "/aout"); }), 0x72 << 8);
}

namespace {
exec_fixture *core_pid_fixture;
// The core file the program will write, named after the child's pid.
void core_by_pid()
{
	current->rlim[RLIMIT_CORE].rlim_cur = RLIM_INFINITY;
	char name[16];
	snprintf(name, sizeof(name), "/core.%d", current->pid);
	core_pid_fixture->pf.make(name, 0, blk_core);
}
} // namespace

KTEST(exec_core_file_named_by_pid_when_asked)
{
	exec_fixture fx;
	KT_EXPECT(fx.probe());
	core_pid_fixture = &fx;
	int saved = core_uses_pid;
	core_uses_pid = 1;
	const char *argv[] = {"prog", "segv", nullptr};
	exec_call c{"/prog", argv, no_env};
	c.prep = core_by_pid;
	int pid = kernel_thread(exec_child, &c, SIGCHLD);
	unsigned status = 0;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	core_uses_pid = saved;
	KT_EXPECT_EQ(status, 0x80 | SIGSEGV);
	char name[16];
	snprintf(name, sizeof(name), "/core.%d", pid);
	KT_EXPECT(file_size(name) > 4096);
	KT_EXPECT_EQ(file_size("/core"), -1);
}

namespace {
// The process information note of the core file at path (its first page holds the notes),
// or null.
const elf_prpsinfo *core_psinfo(const char *path)
{
	static u8 head[4096];
	memset(head, 0, sizeof(head));
	long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0)
		return nullptr;
	long n = sys_read(fd, reinterpret_cast<char *>(head), sizeof(head));
	sys_close(fd);
	const elf32_hdr *h = hdr(head);
	// The notes: the process status (16 + 256 bytes), then the process information.
	unsigned at = sizeof(elf32_hdr) + h->e_phnum * sizeof(elf32_phdr) + 16 + 256;
	if (n < (long)(at + 16 + sizeof(elf_prpsinfo)) ||
	    *reinterpret_cast<const u32 *>(head + at + 8) != nt_prpsinfo)
		return nullptr;
	return reinterpret_cast<const elf_prpsinfo *>(head + at + 16);
}

unsigned long core_limit;
void limited_core()
{
	current->rlim[RLIMIT_CORE].rlim_cur = core_limit;
}
} // namespace

// The core-size limit counts the written headers and pages, not the notes nor the seek to
// the first page: a limit of exactly the headers and one page holds the first dumped page,
// a byte less none.
KTEST(exec_core_file_limit_counts_headers_and_pages)
{
	exec_fixture fx;
	KT_EXPECT(fx.probe());
	KT_EXPECT(fx.pf.make("/core", 0, blk_core));
	const char *argv[] = {"prog", "segv", nullptr};
	exec_call c{"/prog", argv, no_env};
	c.prep = unlimited_core;
	KT_EXPECT_EQ(run_exec(c), 0x80 | SIGSEGV);
	s64 whole = file_size("/core");
	KT_EXPECT(core_psinfo("/core"));
	static u8 head[sizeof(elf32_hdr)];
	long fd = sys_open("/core", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_read(fd, reinterpret_cast<char *>(head), sizeof(head)),
		     (long)sizeof(head));
	sys_close(fd);
	const unsigned headers = sizeof(elf32_hdr) + hdr(head)->e_phnum * sizeof(elf32_phdr);
	// Two dumped pages at least (the data and the stack), so that the limit cuts it.
	KT_EXPECT(whole >= 3 * 4096);

	c.prep = limited_core;
	core_limit = headers + 4096;
	KT_EXPECT_EQ(run_exec(c), 0x80 | SIGSEGV);
	KT_EXPECT_EQ(file_size("/core"), 2 * 4096);
	core_limit = headers + 4095;
	KT_EXPECT_EQ(run_exec(c), 0x80 | SIGSEGV);
	s64 size = file_size("/core");
	KT_EXPECT(size > (s64)headers && size < 4096);
}

// The argument text of the process information is read from the dying program's memory: its
// zero bytes become spaces; when the memory cannot be read it stays all zeros.
KTEST(exec_core_file_argument_text)
{
	exec_fixture fx;
	KT_EXPECT(fx.probe());
	KT_EXPECT(fx.pf.make("/core", 0, blk_core));
	const char *argv[] = {"prog", "segv", nullptr};
	exec_call c{"/prog", argv, no_env};
	c.prep = unlimited_core;
	KT_EXPECT_EQ(run_exec(c), 0x80 | SIGSEGV);
	const elf_prpsinfo *ps = core_psinfo("/core");
	KT_EXPECT(ps);
	if (ps) {
		KT_EXPECT(!memcmp(ps->pr_psargs, "prog segv ", 11));
		KT_EXPECT(!memcmp(ps->pr_fname, "prog", 5));
	}

	const char *lost[] = {"prog", "lost-args", nullptr};
	exec_call l{"/prog", lost, no_env};
	l.prep = unlimited_core;
	KT_EXPECT_EQ(run_exec(l), 0x80 | SIGSEGV);
	ps = core_psinfo("/core");
	KT_EXPECT(ps);
	if (ps) {
		static const char zeros[sizeof(ps->pr_psargs)] = {};
		if (memcmp(ps->pr_psargs, zeros, sizeof(zeros)))
			ktest_fail(__FILE__, __LINE__, "argument text \"%.79s\", want all zeros",
				   ps->pr_psargs);
		KT_EXPECT(!memcmp(ps->pr_fname, "prog", 5));
	}
}

namespace {
// A library of one load segment: a page of file bytes at 0x20000000 and two pages of bss.
constexpr unsigned long lib_addr = 0x20000000;
void make_library(u8 *image)
{
	memset(image, 0, 8192);
	elf32_hdr *h = hdr(image);
	memcpy(h->e_ident, "\177ELF\1\1\1", 7);
	h->e_type = et_exec;
	h->e_machine = em_mips;
	h->e_phoff = sizeof(elf32_hdr);
	h->e_phentsize = sizeof(elf32_phdr);
	h->e_phnum = 1;
	elf32_phdr *ph = phdr(image, 0);
	ph->p_type = pt_load;
	ph->p_offset = 4096 + 0x10;
	ph->p_vaddr = lib_addr + 0x10;
	ph->p_filesz = 0xff0 - 0x100;
	ph->p_memsz = 0x2ff0;
	for (unsigned k = 4096; k < 8192; k++)
		image[k] = (u8)(k * 7);
}

int use_library(void *)
{
	set_fs(KERNEL_DS);
	if (sys_uselib("/lib"))
		return 1;
	vm_area_struct *v = find_vma(current->mm, lib_addr);
	if (!v || v->vm_start != lib_addr || v->vm_end != lib_addr + 4096 || !v->vm_file)
		return 2;
	vm_area_struct *bss = find_vma(current->mm, lib_addr + 4096);
	if (!bss || bss->vm_start != lib_addr + 4096 || bss->vm_end != lib_addr + 0x3000)
		return 3;
	static u8 got[4096];
	if (copy_from_user(got, user_ptr<const void>(lib_addr), 4096))
		return 4;
	// The file's bytes up to p_vaddr + p_filesz, zeros after them.
	for (unsigned k = 0; k < 4096; k++)
		if (got[k] != (k < 0xf00 ? (u8)((k + 4096) * 7) : 0))
			return 5;
	return 0;
}
} // namespace

KTEST(uselib_maps_a_library_and_its_bss)
{
	exec_fixture fx;
	inode *j = fx.pf.make("/lib", 8192, blk_variant);
	KT_EXPECT(j);
	if (!j)
		return;
	make_library(fx.pf.disk_at(0, j));
	j->i_mode = S_IFREG | 0755;
	KT_EXPECT_EQ(run_in_new_space(use_library, nullptr), 0);

	// The probe has more than two program headers; a directory is no library; a file must
	// be readable and executable.
	KT_EXPECT(fx.probe());
	KT_EXPECT_EQ(sys_uselib("/prog"), -ENOEXEC);
	KT_EXPECT_EQ(sys_uselib("/"), -EINVAL);
	KT_EXPECT_EQ(sys_uselib("/missing"), -ENOENT);
	{
		as_user u(0);
		j->i_mode = S_IFREG | 0700;
		KT_EXPECT_EQ(sys_uselib("/lib"), -EACCES);
	}
}

namespace {
int fill_dump(void *)
{
	mm_struct *mm = current->mm;
	mm->start_code = 0x400000;
	mm->end_code = 0x403000;
	mm->start_data = 0x410000;
	mm->brk = 0x412001;
	mm->start_stack = 0x7fff7e00;
	pt_regs regs = {};
	for (int r = 0; r < 32; r++)
		regs.regs[r] = 0x100 + r;
	regs.regs[29] = 0x7fff5ff0;
	regs.cp0_epc = 0x400123;
	static user_dump d;
	memset(&d, 0xff, sizeof(d));
	dump_thread(&regs, &d);
	// Sizes in pages, the data and the stack rounded up.
	int bad = 0;
	bad |= (d.u_magic != 0x111) << 0;
	bad |= (d.start_code != 0x400000 || d.start_data != 0x410000) << 1;
	bad |= (d.start_stack != 0x7fff5000) << 2;
	bad |= (d.u_tsize != 3 || d.u_dsize != 3 || d.u_ssize != 3) << 3;
	bad |= (d.regs[6 + 29] != 0x7fff5ff0 || d.regs[6 + 5] != 0x105 || d.regs[40] != 0x400123)
	       << 4;
	return bad;
}
} // namespace

KTEST(dump_thread_fills_the_old_core_record)
{
	KT_EXPECT_EQ(run_in_new_space(fill_dump, nullptr), 0);
}

KTEST(exec_from_a_program_replaces_its_address_space)
{
	exec_fixture fx;
	KT_EXPECT(fx.probe());
	// The program executes the probe again: its own address space is emptied and reused.
	const char *argv[] = {"prog", "exec", "/prog", "second", nullptr};
	const char *envp[] = {"K=v", nullptr};
	exec_call c{"/prog", argv, envp};
	KT_EXPECT_EQ(run_exec(c), 0);
	const char *out = fx.output();
	KT_EXPECT(has_line(out, "argc 2"));
	KT_EXPECT(has_line(out, "argv 0 /prog"));
	KT_EXPECT(has_line(out, "argv 1 second"));
	KT_EXPECT(has_line(out, "envp 0 K=v"));
	KT_EXPECT(has_line(out, "sp16 1"));
	KT_EXPECT(has_line(out, "end"));
}

namespace {
// A shared object of one segment at address 0 whose code exits with bits 16-23 of where it
// runs: bal; nop; srl a0, ra, 16; li v0, 4001 (exit); syscall.
void make_shared_object(u8 *image)
{
	static const u32 code[] = {0x04110001, 0x00000000, 0x001f2402, 0x24020fa1, 0x0000000c};
	memset(image, 0, 4096);
	elf32_hdr *h = hdr(image);
	memcpy(h->e_ident, "\177ELF\1\1\1", 7);
	h->e_type = et_dyn;
	h->e_machine = em_mips;
	h->e_version = 1;
	h->e_phoff = sizeof(elf32_hdr);
	h->e_phentsize = sizeof(elf32_phdr);
	h->e_phnum = 1;
	unsigned at = sizeof(elf32_hdr) + sizeof(elf32_phdr);
	h->e_entry = at;
	memcpy(image + at, code, sizeof(code));
	elf32_phdr *ph = phdr(image, 0);
	ph->p_type = pt_load;
	ph->p_flags = pf_r | pf_x;
	ph->p_filesz = ph->p_memsz = at + sizeof(code);
	ph->p_align = 4096;
}
} // namespace

KTEST(exec_places_a_shared_object_at_its_base)
{
	exec_fixture fx;
	inode *j = fx.pf.make("/so", 4096, blk_variant);
	KT_EXPECT(j);
	if (!j)
		return;
	make_shared_object(fx.pf.disk_at(0, j));
	j->i_mode = S_IFREG | 0755;
	const char *argv[] = {"so", nullptr};
	exec_call c{"/so", argv, no_env};
	// Its first segment (at 0) lands at 0x55550000.
	KT_EXPECT_EQ(run_exec(c), 0x55 << 8);
}
