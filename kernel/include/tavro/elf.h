// The ELF32 records the program loader reads (file header, program headers) and the core file
// writes (its notes: process status and process information), and the a.out header of the
// old interpreters. All little-endian, laid out as the published formats are.
#pragma once

#include <asm/ptrace.h>
#include <tavro/types.h>

constexpr u16 et_exec = 2;
constexpr u16 et_dyn = 3;
constexpr u16 et_core = 4;
constexpr u16 em_mips = 8;
constexpr u32 pt_load = 1;
constexpr u32 pt_interp = 3;
constexpr u32 pt_note = 4;
constexpr u32 pf_x = 1;
constexpr u32 pf_w = 2;
constexpr u32 pf_r = 4;
constexpr u32 nt_prstatus = 1;
constexpr u32 nt_prfpreg = 2;
constexpr u32 nt_prpsinfo = 3;
constexpr u32 nt_taskstruct = 4;

struct elf32_hdr {
	u8 e_ident[16];
	u16 e_type;
	u16 e_machine;
	u32 e_version;
	u32 e_entry;
	u32 e_phoff;
	u32 e_shoff;
	u32 e_flags;
	u16 e_ehsize;
	u16 e_phentsize;
	u16 e_phnum;
	u16 e_shentsize;
	u16 e_shnum;
	u16 e_shstrndx;
};
static_assert(sizeof(elf32_hdr) == 52);
static_assert(__builtin_offsetof(elf32_hdr, e_phoff) == 28);
static_assert(__builtin_offsetof(elf32_hdr, e_phentsize) == 42);

struct elf32_phdr {
	u32 p_type;
	u32 p_offset;
	u32 p_vaddr;
	u32 p_paddr;
	u32 p_filesz;
	u32 p_memsz;
	u32 p_flags;
	u32 p_align;
};
static_assert(sizeof(elf32_phdr) == 32);

struct elf32_note {
	u32 n_namesz;
	u32 n_descsz;
	u32 n_type;
};
static_assert(sizeof(elf32_note) == 12);

// The a.out header of an old interpreter; the magic is the low 16 bits of a_info.
struct aout_exec {
	u32 a_info, a_text, a_data, a_bss, a_syms, a_entry, a_trsize, a_drsize;
};
static_assert(sizeof(aout_exec) == 32);
constexpr u16 aout_omagic = 0x107, aout_zmagic = 0x10b, aout_qmagic = 0xcc;

// A time in a core note: seconds and microseconds.
struct elf_timeval {
	s32 tv_sec, tv_usec;
};

// The registers of a core file's process status: the dying task's pt_regs frame in the first
// 176 bytes (the layout debuggers read: six words, the 32 general registers, lo, hi, epc,
// badvaddr, status, cause), the rest zero.
constexpr unsigned elf_ngreg = 45;
static_assert(sizeof(pt_regs) == 176 && sizeof(pt_regs) <= elf_ngreg * 4);

// Note type 1, the process status.
struct elf_prstatus {
	s32 si_signo, si_code, si_errno; // the signal, 0, 0
	s16 pr_cursig;
	u32 pr_sigpend; // the first word of the pending set
	u32 pr_sighold; // the first word of the blocked set
	s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
	elf_timeval pr_utime, pr_stime, pr_cutime, pr_cstime;
	u32 pr_reg[elf_ngreg];
	s32 pr_fpvalid;
};
static_assert(sizeof(elf_prstatus) == 256);
static_assert(__builtin_offsetof(elf_prstatus, pr_cursig) == 12);
static_assert(__builtin_offsetof(elf_prstatus, pr_sigpend) == 16);
static_assert(__builtin_offsetof(elf_prstatus, pr_pid) == 24);
static_assert(__builtin_offsetof(elf_prstatus, pr_reg) == 72);
static_assert(__builtin_offsetof(elf_prstatus, pr_fpvalid) == 252);

// Note type 3, the process information.
struct elf_prpsinfo {
	s8 pr_state;   // 0 running, else 1 + the lowest set state bit
	char pr_sname; // "RSDZTD"[pr_state], '.' beyond
	s8 pr_zomb;
	s8 pr_nice;
	u32 pr_flag;
	u32 pr_uid, pr_gid;
	s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
	char pr_fname[16];
	char pr_psargs[80];
};
static_assert(sizeof(elf_prpsinfo) == 128);
static_assert(__builtin_offsetof(elf_prpsinfo, pr_fname) == 32);

// Note type 2, the floating-point registers (when the task has used them).
constexpr unsigned elf_fpregset_size = 264;
