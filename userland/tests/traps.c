/* Processor exceptions as a program sees them: the signal and code of the break and trap
   instructions (and where the program counter stands), misaligned loads and stores with and
   without the emulation that sysmips (7, 1) asks for, also in a branch delay slot, and the
   emulated load-linked and store-conditional with the counters /proc/cpuinfo shows; traps in a
   branch delay slot (the counter on the branch with Cause.BD in the frame, or at the branch's
   target when the kernel stepped over the instruction), loads from the kernel's addresses and
   emulated accesses to unmapped memory, misaligned coprocessor-1 loads and stores (SIGBUS with
   the emulation or without), and the sysmips commands beside the emulation switch.

   Under qemu-mipsel the host answers where it agrees: where the program counter stands after a
   break or trap, and a misaligned load without emulation. Where it differs (checked only here):
   it turns every break and trap code into SIGTRAP, it has no sysmips, it does not move the
   program counter past an overflowing add or a reserved instruction before the signal, and the
   processor it emulates carries load-linked itself. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <tap.h>
#include <unistd.h>

static int here;

/* What the last trap handed the handler: the signal, the code's low half, the address and where
   the program counter stood. The probe stores the trapping instruction's address in trap_at
   before it runs; the handler steps over it when the kernel left the counter there. */
static volatile unsigned long trap_at;
static volatile unsigned long got_sig, got_code, got_addr, got_pc;
/* Where the handler resumes when a probe asks (a trap in a branch delay slot), and the Cause
   register the signal frame carried. */
static volatile unsigned long resume_at, got_target, got_cause;

static void trap_handler(int sig, siginfo_t *info, struct ucontext *uc)
{
    got_sig = sig;
    got_code = info->si_code & 0xffff;
    got_addr = (unsigned long)info->si_addr;
    got_pc = (unsigned long)uc->uc_mcontext.sc_pc;
    got_cause = uc->uc_mcontext.sc_cause;
    got_target = resume_at;
    if (resume_at) {
        uc->uc_mcontext.sc_pc = resume_at;
        resume_at = 0;
    } else if (got_pc & 3) /* a misaligned fetch: back to the caller of the jump */
        uc->uc_mcontext.sc_pc = uc->uc_mcontext.sc_regs[31];
    else if (got_pc == trap_at)
        uc->uc_mcontext.sc_pc += 4;
}

static void catch_traps(void)
{
    static const int sigs[] = { SIGFPE, SIGTRAP, SIGBUS, SIGSEGV, SIGILL };
    for (unsigned i = 0; i < sizeof sigs / sizeof sigs[0]; i++) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = (unsigned long)trap_handler;
        sa.sa_flags = SA_SIGINFO;
        rt_sigaction(sigs[i], &sa, NULL, sizeof(sigset_t));
    }
}

static void reset(void)
{
    got_sig = got_code = got_addr = got_pc = got_cause = got_target = 0;
}

/* Instructions the device lacks (ll, sc, a reserved opcode) never stand in the program's own
   code, which holds only the device's instructions: they are written at run time into an
   executable page, each probe a short routine that returns through ra. */
static unsigned *code_page;

typedef unsigned long (*routine)(unsigned long, unsigned long, unsigned long);

static routine make_routine(const unsigned *words, unsigned n)
{
    static unsigned used;
    unsigned *at = code_page + used;
    for (unsigned i = 0; i < n; i++)
        at[i] = words[i];
    at[n] = 0x03e00008; /* jr ra */
    at[n + 1] = 0;      /* nop */
    used += n + 2;
    cacheflush(at, (n + 2) * 4, 3);
    return (routine)(unsigned long)at;
}

/* Runs INSN (one instruction, operands in %1 and %2) with its address in trap_at. */
#define PROBE(insn, a, b)                                                                    \
    __asm__ volatile(".set push\n\t.set noreorder\n\t.set noat\n\t"                          \
                     "la $1, 1f\n\t"                                                         \
                     "sw $1, %0\n\t"                                                         \
                     "1: " insn "\n\t"                                                       \
                     "nop\n\t"                                                               \
                     ".set pop"                                                              \
                     : "=m"(trap_at), "+r"(a)                                                \
                     : "r"(b)                                                                \
                     : "$1", "memory")

/* --- break and trap instructions --------------------------------------------------------- */

static void break_codes(void)
{
    static const struct {
        const char *what;
        int sig, code;
    } cases[] = {
        { "break 6: SIGFPE, integer overflow", SIGFPE, 2 },
        { "break 7: SIGFPE, integer divide by zero", SIGFPE, 1 },
        { "break 0: SIGTRAP", SIGTRAP, -1 },
        { "teq zero, zero, 7: SIGFPE, integer divide by zero", SIGFPE, 1 },
        /* The compiler's divide-by-zero check names a register: the code is bits 6-15. */
        { "teq REG, zero, 7: SIGFPE, integer divide by zero", SIGFPE, 1 },
        { "teqi REG, 7 (an immediate, no code): SIGTRAP", SIGTRAP, -1 },
        /* Every register form of the trap instructions carries the code the same way. */
        { "tge zero, zero, 6: SIGFPE, integer overflow", SIGFPE, 2 },
        { "tgeu zero, zero, 7: SIGFPE, integer divide by zero", SIGFPE, 1 },
        { "tlt REG, zero, 6 (REG negative): SIGFPE, integer overflow", SIGFPE, 2 },
        { "tltu zero, REG, 7 (REG not zero): SIGFPE, integer divide by zero", SIGFPE, 1 },
        { "tne REG, zero, 6 (REG not zero): SIGFPE, integer overflow", SIGFPE, 2 },
        { "break 5: SIGTRAP", SIGTRAP, -1 },
        { "break 8: SIGTRAP", SIGTRAP, -1 },
        { "tne REG, zero, 5: SIGTRAP", SIGTRAP, -1 },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        unsigned long a = 0, b = 0;
        reset();
        switch (i) {
        case 0: PROBE("break 6", a, b); break;
        case 1: PROBE("break 7", a, b); break;
        case 2: PROBE("break 0", a, b); break;
        case 3: PROBE("teq $0, $0, 7", a, b); break;
        case 4: PROBE("teq %1, $0, 7", a, b); break;
        case 5: a = 7; PROBE("teqi %1, 7", a, b); break;
        case 6: PROBE("tge $0, $0, 6", a, b); break;
        case 7: PROBE("tgeu $0, $0, 7", a, b); break;
        case 8: a = -1; PROBE("tlt %1, $0, 6", a, b); break;
        case 9: b = 3; PROBE("tltu $0, %2, 7", a, b); break;
        case 10: a = 1; PROBE("tne %1, $0, 6", a, b); break;
        case 11: PROBE("break 5", a, b); break;
        case 12: PROBE("break 8", a, b); break;
        case 13: a = 1; PROBE("tne %1, $0, 5", a, b); break;
        }
        if (!here && cases[i].code >= 0) {
            /* qemu turns every break and trap code into SIGTRAP. */
            ok(got_sig == SIGFPE || got_sig == SIGTRAP, "%s: a signal", cases[i].what);
            skip(2, "the host's emulator sends SIGTRAP without a code");
        } else {
            is_int(got_sig, cases[i].sig, "%s", cases[i].what);
            if (cases[i].code >= 0) {
                is_int(got_code, cases[i].code, "%s: the code", cases[i].what);
                is_int(got_addr, trap_at, "%s: the address is the instruction's", cases[i].what);
            } else if (here) {
                /* A plain signal from the kernel (a modern host reports TRAP_BRKPT). */
                is_int(got_code, 0x80, "%s: sent by the kernel (0x80)", cases[i].what);
            }
        }
        is_int(got_pc, trap_at, "%s: the program counter stays on it", cases[i].what);
    }
}

/* --- other faults of the integer unit ------------------------------------------------------ */

static void overflow_and_reserved(void)
{
    unsigned long a = 0x7fffffff, b = 1;
    reset();
    PROBE("add %1, %1, %2", a, b);
    is_int(got_sig, SIGFPE, "an overflowing add: SIGFPE");
    is_int(a, 0x7fffffff, "the overflowing add leaves its destination unchanged");
    if (here) {
        is_int(got_pc, trap_at + 4, "the overflowing add: the counter already past it");
        /* A plain signal from the kernel, not a fault report: code 0x80, no address. */
        ok(got_code == 0x80 && got_addr == 0, "the overflowing add: sent by the kernel (0x80)");
    } else {
        skip(2, "the host signals with the counter on the add and a fault code");
    }

    static const unsigned reserved[] = { 0xec000000 }; /* opcode 59 */
    routine r = make_routine(reserved, 1);
    trap_at = (unsigned long)r;
    reset();
    r(0, 0, 0);
    is_int(got_sig, SIGILL, "a reserved instruction: SIGILL");
    if (here) {
        is_int(got_pc, trap_at + 4, "the reserved instruction: the counter already past it");
        ok(got_code == 0x80 && got_addr == 0, "the reserved instruction: sent by the kernel (0x80)");
    } else {
        skip(2, "the host signals with the counter on the instruction and a fault code");
    }

    /* rdhwr $3, $29 (the thread pointer of later processors): not one of the instructions the
       kernel emulates, so reserved here as any other; a modern host answers it. */
    static const unsigned rdhwr[] = { 0x7c03e83b };
    r = make_routine(rdhwr, 1);
    trap_at = (unsigned long)r;
    reset();
    r(0, 0, 0);
    if (here) {
        is_int(got_sig, SIGILL, "rdhwr: SIGILL");
        is_int(got_pc, trap_at + 4, "rdhwr: the counter already past it");
    } else {
        skip(2, "the host's processor answers rdhwr");
    }
}

/* --- misaligned accesses ------------------------------------------------------------------- */

static unsigned char bytes[16] __attribute__((aligned(4)));

static void fill(void)
{
    for (unsigned i = 0; i < sizeof bytes; i++)
        bytes[i] = 0x80 + i;
}

/* A jump to a misaligned address: the fetch itself faults, emulation or not. */
static void misaligned_fetch(const char *what)
{
    routine r = (routine)((unsigned long)code_page + 2);
    reset();
    r(0, 0, 0);
    is_int(got_sig, SIGBUS, "%s: SIGBUS", what);
    is_int(got_pc, (unsigned long)r, "%s: the counter at the misaligned address", what);
}

static void misaligned_without_emulation(void)
{
    unsigned long v = 0x5a5a5a5a, p = (unsigned long)(bytes + 1);
    fill();
    reset();
    PROBE("lw %1, 0(%2)", v, p);
    is_int(got_sig, SIGBUS, "a misaligned load word without emulation: SIGBUS");
    is_int(got_pc, trap_at, "the counter still on the load");
    is_int(v, 0x5a5a5a5a, "the register is not written");
    if (here)
        misaligned_fetch("a jump to a misaligned address");
    else
        skip(2, "qemu-mipsel aborts on a misaligned fetch");
}

static void misaligned_with_emulation(void)
{
    if (!here) {
        skip(13, "the host has no sysmips misaligned-access emulation");
        return;
    }
    is_int(sysmips(7, 1, 0, 0), 0, "sysmips (7, 1) turns the emulation on");
    fill();
    unsigned long v = 0, p = (unsigned long)(bytes + 1);
    reset();
    PROBE("lw %1, 0(%2)", v, p);
    is_int(got_sig, 0, "an emulated load word sends no signal");
    is_int(v, 0x84838281, "load word: the little-endian word at the odd address");
    p = (unsigned long)(bytes + 5);
    PROBE("lh %1, 0(%2)", v, p);
    is_int(v, 0xffff8685, "load halfword: sign-extended");
    PROBE("lhu %1, 0(%2)", v, p);
    is_int(v, 0x8685, "load halfword unsigned: zero-extended");
    v = 0x11223344;
    p = (unsigned long)(bytes + 9);
    PROBE("sw %1, 0(%2)", v, p);
    ok(bytes[8] == 0x88 && bytes[9] == 0x44 && bytes[10] == 0x33 && bytes[11] == 0x22 &&
           bytes[12] == 0x11 && bytes[13] == 0x8d,
       "store word: four bytes, low byte first, nothing around them");
    p = (unsigned long)(bytes + 3);
    PROBE("sh %1, 0(%2)", v, p);
    ok(bytes[2] == 0x82 && bytes[3] == 0x44 && bytes[4] == 0x33 && bytes[5] == 0x85,
       "store halfword: the low 16 bits, low byte first");

    /* In the delay slot of a taken branch: loaded, and on at the branch target. */
    unsigned long fell = 0;
    v = 0;
    p = (unsigned long)(bytes + 9);
    fill();
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "beq $0, $0, 2f\n\t"
                     "lw %1, 0(%2)\n\t"
                     "li %0, 1\n\t"
                     "2:\n\t"
                     ".set pop"
                     : "+r"(fell), "+r"(v)
                     : "r"(p)
                     : "memory");
    if (!ok(v == 0x8c8b8a89 && fell == 0,
            "in a taken branch's delay slot: loaded, resumed at the target"))
        diag("loaded %#lx, fell through %lu", v, fell);

    /* The emulation reaches user memory only: a kernel address is a bus error. */
    reset();
    p = 0x80000001;
    PROBE("sw %1, 0(%2)", v, p);
    is_int(got_sig, SIGBUS, "a misaligned store to a kernel address: SIGBUS");
    is_int(got_pc, trap_at + 4, "and the counter past it");

    misaligned_fetch("a jump to a misaligned address with emulation");

    is_int(sysmips(7, 0, 0, 0), 0, "sysmips (7, 0) turns it off");
}

/* --- traps in a branch delay slot ---------------------------------------------------------- */

/* Runs INSN (operands in %3 and %4) in the delay slot of a taken branch, with the branch's
   address in trap_at and the target's in resume_at; FELL becomes 1 when the instruction after
   the slot ran. */
#define SLOT_PROBE(insn, a, b, fell)                                                         \
    __asm__ volatile(".set push\n\t.set noreorder\n\t.set noat\n\t"                          \
                     "la $1, 1f\n\t"                                                         \
                     "sw $1, %0\n\t"                                                         \
                     "la $1, 2f\n\t"                                                         \
                     "sw $1, %1\n\t"                                                         \
                     "1: beq $0, $0, 2f\n\t"                                                 \
                     insn "\n\t"                                                             \
                     "li %2, 1\n\t"                                                          \
                     "2:\n\t"                                                                \
                     ".set pop"                                                              \
                     : "=m"(trap_at), "=m"(resume_at), "+r"(fell), "+r"(a)                   \
                     : "r"(b)                                                                \
                     : "$1", "memory")

#define CAUSE_BD 0x80000000ul

static void delay_slots(void)
{
    static const struct {
        const char *what;
        int sig, code;
        int advanced; /* the kernel finished the instruction: the counter at the target */
    } cases[] = {
        /* A break or trap is not stepped over: the counter and the address name the branch,
           and the frame's Cause says it stood in the delay slot. */
        { "break 6 in a delay slot", SIGFPE, 2, 0 },
        { "teq zero, zero, 7 in a delay slot", SIGFPE, 1, 0 },
        { "break 0 in a delay slot", SIGTRAP, -1, 0 },
        /* A misaligned load without emulation: SIGBUS on the branch, the register kept. */
        { "a misaligned lw in a delay slot", SIGBUS, -1, 0 },
        /* The kernel steps over these through the branch: on at its target. */
        { "an overflowing add in a delay slot", SIGFPE, -1, 1 },
        { "mfc0 (coprocessor 0 unusable) in a delay slot", SIGILL, -1, 1 },
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        unsigned long a = 0, b = 0, fell = 0;
        reset();
        switch (i) {
        case 0: SLOT_PROBE("break 6", a, b, fell); break;
        case 1: SLOT_PROBE("teq $0, $0, 7", a, b, fell); break;
        case 2: SLOT_PROBE("break 0", a, b, fell); break;
        case 3:
            a = 0x5a5a5a5a;
            b = (unsigned long)(bytes + 1);
            SLOT_PROBE("lw %3, 0(%4)", a, b, fell);
            break;
        case 4:
            a = 0x7fffffff;
            b = 1;
            SLOT_PROBE("add %3, %3, %4", a, b, fell);
            break;
        case 5: SLOT_PROBE("mfc0 %3, $12", a, b, fell); break;
        }
        if (!here && cases[i].code >= 0) /* qemu turns every break and trap code into SIGTRAP */
            ok(got_sig == SIGFPE || got_sig == SIGTRAP, "%s: a signal", cases[i].what);
        else
            is_int(got_sig, cases[i].sig, "%s: the signal", cases[i].what);
        ok(fell == 0, "%s: resumed at the branch target", cases[i].what);
        if (!here && cases[i].advanced) {
            skip(1, "the host leaves the counter on the branch");
            continue;
        }
        if (cases[i].advanced) {
            is_int(got_pc, got_target, "%s: the counter at the branch target", cases[i].what);
            if (i == 4)
                is_int(a, 0x7fffffff, "%s: the destination unchanged", cases[i].what);
            continue;
        }
        is_int(got_pc, trap_at, "%s: the counter on the branch", cases[i].what);
        if (cases[i].code >= 0 && !here) {
            skip(2, "the host's emulator sends SIGTRAP without a code");
        } else if (cases[i].code >= 0) {
            is_int(got_code, cases[i].code, "%s: the code", cases[i].what);
            is_int(got_addr, trap_at, "%s: the address is the branch's", cases[i].what);
        }
        if (here)
            ok(got_cause & CAUSE_BD, "%s: Cause.BD set in the signal frame", cases[i].what);
        if (i == 3)
            is_int(a, 0x5a5a5a5a, "%s: the register is not written", cases[i].what);
    }

    /* A reserved instruction in a taken branch's delay slot: li v0, 0; beq zero, zero, +2;
       the instruction; li v0, 1; the routine's return is the target. */
    static const unsigned slot_ri[] = { 0x24020000, 0x10000002, 0xec000000, 0x24020001 };
    routine r = make_routine(slot_ri, 4);
    reset();
    trap_at = (unsigned long)r + 4;
    resume_at = (unsigned long)r + 16; /* the host leaves the counter on the branch */
    unsigned long fell = r(0, 0, 0);
    is_int(got_sig, SIGILL, "a reserved instruction in a delay slot: SIGILL");
    ok(fell == 0, "a reserved instruction in a delay slot: resumed at the branch target");
    if (here)
        is_int(got_pc, (unsigned long)r + 16,
               "a reserved instruction in a delay slot: the counter at the branch target");
    else
        skip(1, "the host leaves the counter on the branch");
    resume_at = 0;
}

/* --- accesses to the kernel's addresses and to unmapped memory ------------------------------ */

static void kernel_and_unmapped(void)
{
    /* User code reaching the kernel segment: an address error, SIGBUS, the counter on the
       load (a modern host answers SIGSEGV). */
    unsigned long v = 0x5a5a5a5a, p = 0x80000000;
    reset();
    PROBE("lw %1, 0(%2)", v, p);
    if (here) {
        is_int(got_sig, SIGBUS, "a load word from a kernel address: SIGBUS");
        is_int(got_code, 0x80, "a load word from a kernel address: sent by the kernel (0x80)");
    } else {
        ok(got_sig == SIGBUS || got_sig == SIGSEGV, "a load word from a kernel address: a signal");
        skip(1, "the host reports the fault with its own code");
    }
    is_int(got_pc, trap_at, "a load word from a kernel address: the counter stays on it");
    is_int(v, 0x5a5a5a5a, "a load word from a kernel address: the register is not written");

    if (!here) {
        skip(9, "the host has no sysmips misaligned-access emulation");
        return;
    }
    sysmips(7, 1, 0, 0);
    /* With emulation on, a kernel address is a bus error, and the kernel steps over it. */
    reset();
    PROBE("lw %1, 0(%2)", v, p);
    is_int(got_sig, SIGBUS, "emulation on, a load word from a kernel address: SIGBUS");
    is_int(got_pc, trap_at + 4, "emulation on, a load word from a kernel address: counter past it");
    /* A misaligned load from an unmapped user page: SIGSEGV from the kernel, stepped over. */
    v = 0x5a5a5a5a;
    p = 0x00000001;
    reset();
    PROBE("lw %1, 0(%2)", v, p);
    is_int(got_sig, SIGSEGV, "emulation on, a misaligned load word from page 0: SIGSEGV");
    is_int(got_code, 0x80, "emulation on, a misaligned load word from page 0: sent by the kernel");
    is_int(got_pc, trap_at + 4, "emulation on, a misaligned load word from page 0: counter past it");
    is_int(v, 0x5a5a5a5a, "emulation on, a misaligned load word from page 0: register not written");
    p = 0x00000003;
    reset();
    PROBE("sh %1, 0(%2)", v, p);
    ok(got_sig == SIGSEGV && got_pc == trap_at + 4,
       "emulation on, a misaligned store halfword to page 0: SIGSEGV, counter past it");
    /* A child inherits the choice. */
    int child = fork();
    if (child == 0) {
        fill();
        v = 0;
        p = (unsigned long)(bytes + 1);
        reset();
        PROBE("lw %1, 0(%2)", v, p);
        _exit(got_sig == 0 && v == 0x84838281 ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    ok(child > 0 && status == 0, "a forked child inherits the emulation of misaligned accesses");
    sysmips(7, 0, 0, 0);
}

/* --- misaligned coprocessor-1 loads and stores -------------------------------------------- */

/* lwc1 $f0, 1(a0); mfc1 v0, $f0 and mtc1 a1, $f0; swc1 $f0, 1(a0); ldc1 and sdc1 at 5(a0).
   A misaligned address is a bus error, with emulation of misaligned accesses or without (the
   emulation covers the integer loads and stores only), and nothing is stored. The
   floating-point emulator steps over the instruction before the signal; the host leaves the
   counter on it. */
static void misaligned_fpu(void)
{
    static const unsigned lwc1[] = { 0xc4800001, 0x44020000 };
    static const unsigned swc1[] = { 0x44850000, 0xe4800001 };
    static const unsigned ldc1[] = { 0xd4800005 };
    static const unsigned sdc1[] = { 0xf4800005 };
    routine rl = make_routine(lwc1, 2), rs = make_routine(swc1, 2);
    routine rld = make_routine(ldc1, 1), rsd = make_routine(sdc1, 1);
    for (int fixade = 0; fixade < 2; fixade++) {
        const char *mode = fixade ? "emulation on" : "emulation off";
        if (fixade && !here) {
            skip(8, "the host has no sysmips misaligned-access emulation");
            break;
        }
        if (fixade)
            sysmips(7, 1, 0, 0);
        fill();
        reset();
        trap_at = (unsigned long)rl;
        rl((unsigned long)bytes, 0, 0);
        is_int(got_sig, SIGBUS, "%s, a misaligned lwc1: SIGBUS", mode);
        if (here)
            is_int(got_pc, trap_at + 4, "%s, a misaligned lwc1: the counter past it", mode);
        else
            is_int(got_pc, trap_at, "%s, a misaligned lwc1: the counter on it (the host)", mode);
        reset();
        trap_at = (unsigned long)rs + 4;
        rs((unsigned long)bytes, 0x11223344, 0);
        is_int(got_sig, SIGBUS, "%s, a misaligned swc1: SIGBUS", mode);
        ok(bytes[1] == 0x81 && bytes[2] == 0x82 && bytes[3] == 0x83 && bytes[4] == 0x84,
           "%s, a misaligned swc1: nothing stored", mode);
        reset();
        trap_at = (unsigned long)rld;
        rld((unsigned long)bytes, 0, 0);
        is_int(got_sig, SIGBUS, "%s, a misaligned ldc1: SIGBUS", mode);
        reset();
        trap_at = (unsigned long)rsd;
        rsd((unsigned long)bytes, 0, 0);
        is_int(got_sig, SIGBUS, "%s, a misaligned sdc1: SIGBUS", mode);
        ok(bytes[5] == 0x85 && bytes[12] == 0x8c, "%s, a misaligned sdc1: nothing stored", mode);
        if (fixade)
            sysmips(7, 0, 0, 0);
    }
}

/* --- sysmips ------------------------------------------------------------------------------- */

static void sysmips_calls(void)
{
    if (!here) {
        skip(15, "the host has no sysmips");
        return;
    }
    static volatile unsigned long word __attribute__((aligned(4))) = 5;
    errno = 0;
    ok(sysmips(2001, (long)&word, 77, 0) == 5 && errno == 0 && word == 77,
       "sysmips (2001): the old word back, the new one stored");
    unsigned long *fresh = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                -1, 0);
    ok(fresh != MAP_FAILED && sysmips(2001, (long)(fresh + 3), 9, 0) == 0 && fresh[3] == 9,
       "sysmips (2001) on a page not yet touched: faulted in, 0 back, stored");
    errno = 0;
    ok(sysmips(2001, (long)&word + 2, 1, 0) == -1 && errno == EINVAL && word == 77,
       "sysmips (2001) on a misaligned word: EINVAL");
    errno = 0;
    ok(sysmips(2001, 0x7ffffffc, 1, 0) == -1 && errno == EFAULT,
       "sysmips (2001) on 0x7ffffffc: EFAULT");
    /* A word the program may not write: the fault path signals as for the program's own store
       (SIGSEGV, SEGV_MAPERR or SEGV_ACCERR, the address), and the call fails with ENOMEM. */
    munmap(fresh, 4096);
    errno = 0;
    reset();
    ok(sysmips(2001, (long)fresh, 1, 0) == -1 && errno == ENOMEM,
       "sysmips (2001) on an unmapped page: ENOMEM");
    ok(got_sig == SIGSEGV && got_code == 1 && got_addr == (unsigned long)fresh,
       "sysmips (2001) on an unmapped page: SIGSEGV, SEGV_MAPERR, the address");
    unsigned long *ro = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    errno = 0;
    reset();
    ok(ro != MAP_FAILED && sysmips(2001, (long)ro, 1, 0) == -1 && errno == ENOMEM && ro[0] == 0,
       "sysmips (2001) on a read-only page: ENOMEM, the word unchanged");
    ok(got_sig == SIGSEGV && got_code == 2 && got_addr == (unsigned long)ro,
       "sysmips (2001) on a read-only page: SIGSEGV, SEGV_ACCERR, the address");

    /* syscall() of a call with stack arguments from a misaligned stack: EFAULT, and SIGSEGV
       from the kernel. */
    {
        register long v0 __asm__("$2") = 4000;
        register long a0 __asm__("$4") = 4021; /* mount, 5 arguments */
        register long a3 __asm__("$7") = 0;
        reset();
        __asm__ volatile(".set push\n\t.set noreorder\n\t"
                         "move $16, $sp\n\t"
                         "addiu $sp, $sp, -34\n\t"
                         "syscall\n\t"
                         "move $sp, $16\n\t"
                         ".set pop"
                         : "+r"(v0), "+r"(a0), "+r"(a3)
                         :
                         : "$3", "$5", "$6", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15",
                           "$16", "$24", "$25", "$31", "hi", "lo", "memory");
        ok(v0 == EFAULT && a3 == 1, "syscall (4000) from a misaligned stack: EFAULT");
        ok(got_sig == SIGSEGV && got_code == 0x80,
           "syscall (4000) from a misaligned stack: SIGSEGV from the kernel");
    }
    errno = 0;
    ok(sysmips(3, 0, 0, 0) == 0 && errno == 0, "sysmips (3) flushes the caches: 0");
    errno = 0;
    ok(sysmips(10, 0, 0, 0) == -1 && errno == EIO, "sysmips (10): EIO");
    errno = 0;
    ok(sysmips(4, 0, 0, 0) == -1 && errno == EINVAL, "sysmips (4), no such command: EINVAL");
    errno = 0;
    ok(cachectl((void *)&word, 4, 0) == -1 && errno == ENOSYS, "cachectl: ENOSYS");
    errno = 0;
    ok(cacheflush((void *)0x80000000, 4096, 3) == 0 && errno == 0,
       "cacheflush answers 0 whatever the range");
}

/* --- load-linked and store-conditional ----------------------------------------------------- */

/* The number after "NAME\t\t: " in /proc/cpuinfo, or -1. */
static long cpuinfo_count(const char *name)
{
    static char text[1024];
    int fd = open("/proc/cpuinfo", O_RDONLY, 0);
    if (fd < 0)
        return -1;
    int n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    char *p = strstr(text, name);
    if (!p || !(p = strchr(p, ':')))
        return -1;
    long v = 0;
    for (p++; *p == ' '; p++)
        ;
    for (; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

/* The file itself: one record whose lines come in this order, the same text however it is
   read, and nothing more at its end (a modern host describes its own processor). */
static void cpuinfo_file(void)
{
    static const char *const labels[] = {
        "system type\t\t: ", "processor\t\t: 0\n", "cpu model\t\t: NEC VR4121 V6.0\n",
        "BogoMIPS\t\t: ", "wait instruction\t: no\n", "microsecond timers\t: yes\n",
        "tlb_entries\t\t: 32\n", "extra interrupt vector\t: no\n",
        "hardware watchpoint\t: no\n", "VCED exceptions\t\t: not available\n",
        "VCEI exceptions\t\t: not available\n", "ll emulations\t\t: ", "sc emulations\t\t: ",
    };
    if (!here) {
        skip(4, "the host describes its own processor");
        return;
    }
    static char whole[1024], pieces[1024];
    int fd = open("/proc/cpuinfo", O_RDONLY, 0);
    int n = read(fd, whole, sizeof whole - 1);
    ok(n > 0 && read(fd, pieces, sizeof pieces) == 0, "/proc/cpuinfo: one read, then nothing more");
    whole[n > 0 ? n : 0] = '\0';
    lseek(fd, 0, SEEK_SET);
    int m = 0, k;
    while (m < (int)sizeof pieces - 7 && (k = read(fd, pieces + m, 7)) > 0)
        m += k;
    close(fd);
    ok(m == n && memcmp(whole, pieces, n) == 0, "/proc/cpuinfo read 7 bytes at a time: the same text");
    const char *at = whole;
    unsigned i;
    for (i = 0; i < sizeof labels / sizeof labels[0]; i++) {
        if (strncmp(at, labels[i], strlen(labels[i])) != 0)
            break;
        at = strchr(at, '\n');
        if (!at)
            break;
        at++;
    }
    if (!ok(i == sizeof labels / sizeof labels[0] && *at == '\0',
            "/proc/cpuinfo: the lines in order, and no other"))
        diag("line %u differs: %s", i, at ? at : "(end)");
    const char *bogo = strstr(whole, "BogoMIPS\t\t: ");
    int digits = 0;
    if (bogo) {
        bogo += strlen("BogoMIPS\t\t: ");
        while (*bogo >= '0' && *bogo <= '9')
            bogo++;
        if (*bogo == '.')
            for (bogo++; bogo[digits] >= '0' && bogo[digits] <= '9'; digits++)
                ;
    }
    ok(digits == 2 && bogo[2] == '\n', "/proc/cpuinfo: BogoMIPS with two decimals");
}

static void linked_pair(void)
{
    static volatile unsigned long word __attribute__((aligned(4))) = 5;
    long ll0 = cpuinfo_count("ll emulations"), sc0 = cpuinfo_count("sc emulations");
    /* ll v0, 0(a0); sc a1, 0(a0); sw a1, 0(a2): the old word back, the flag stored. */
    static const unsigned pair[] = { 0xc0820000, 0xe0850000, 0xacc50000 };
    unsigned long flag = 9;
    unsigned long old = make_routine(pair, 3)((unsigned long)&word, 12, (unsigned long)&flag);
    ok(old == 5 && flag == 1 && word == 12, "ll then sc of the same task: stored, rt = 1");
    if (!here) {
        skip(3, "the host's processor carries load-linked itself");
        return;
    }
    is_int(cpuinfo_count("ll emulations") - ll0, 1, "/proc/cpuinfo counts one ll emulation");
    is_int(cpuinfo_count("sc emulations") - sc0, 1, "and one sc emulation");

    static const unsigned ll[] = { 0xc0820000 }; /* ll v0, 0(a0) */
    routine r = make_routine(ll, 1);
    trap_at = (unsigned long)r;
    reset();
    r((unsigned long)&word + 2, 0, 0);
    if (!ok(got_sig == SIGBUS && got_pc == trap_at + 4,
            "a misaligned ll: SIGBUS, the counter past it"))
        diag("signal %lu, counter %#lx for the ll at %#lx", got_sig, got_pc, trap_at);

    /* The link is the task's: a load-linked of another task in between (here a child's, the
       parent waiting for it) makes the store-conditional fail, rt = 0 and the word unchanged.
       ll and sc stand in two routines; with nothing between them the pair still stores. */
    static const unsigned ll_only[] = { 0xc0820000 };             /* ll v0, 0(a0) */
    static const unsigned sc_only[] = { 0xe0850000, 0x00a01021 }; /* sc a1, 0(a0); move v0, a1 */
    routine rl = make_routine(ll_only, 1), rs = make_routine(sc_only, 2);
    static volatile unsigned long other __attribute__((aligned(4))) = 3;
    word = 5;
    rl((unsigned long)&word, 0, 0);
    flag = rs((unsigned long)&word, 7, 0);
    ok(flag == 1 && word == 7, "ll and sc in two routines, nothing between: stored, rt = 1");
    rl((unsigned long)&word, 0, 0);
    int child = fork();
    if (child == 0) {
        rl((unsigned long)&other, 0, 0);
        _exit(0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    flag = rs((unsigned long)&word, 9, 0);
    ok(child > 0 && status == 0 && flag == 0 && word == 7,
       "another task's ll between ll and sc: the sc fails, rt = 0, the word unchanged");
    /* The link is set only by an ll of the task that made the last one: the first pair after
       the child's ll fails too, the next one stores. */
    rl((unsigned long)&word, 0, 0);
    flag = rs((unsigned long)&word, 11, 0);
    ok(flag == 0 && word == 7, "the first ll after another task's: its sc fails as well");
    rl((unsigned long)&word, 0, 0);
    flag = rs((unsigned long)&word, 11, 0);
    ok(flag == 1 && word == 11, "the next pair stores, rt = 1");

    /* An unreadable word for ll, an unwritable one for a linked sc: SIGSEGV from the kernel,
       the counter past the instruction. */
    trap_at = (unsigned long)rl;
    reset();
    rl(0, 0, 0);
    ok(got_sig == SIGSEGV && got_code == 0x80 && got_pc == trap_at + 4,
       "ll of page 0: SIGSEGV from the kernel, the counter past it");
    unsigned long *ro = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    rl((unsigned long)ro, 0, 0);
    trap_at = (unsigned long)rs;
    reset();
    rs((unsigned long)ro, 4, 0);
    ok(ro != MAP_FAILED && got_sig == SIGSEGV && got_pc == trap_at + 4 && ro[0] == 0,
       "a linked sc to a read-only page: SIGSEGV, the counter past it, nothing stored");
}

int main(void)
{
    here = on_this_system();
    diag("%s", here ? "on this system: its own behaviour is checked too" : "on a host");
    code_page = mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (code_page == MAP_FAILED)
        bail_out("no page for the run-time probes");
    catch_traps();
    break_codes();
    overflow_and_reserved();
    misaligned_without_emulation();
    misaligned_with_emulation();
    linked_pair();
    delay_slots();
    kernel_and_unmapped();
    sysmips_calls();
    misaligned_fpu();
    cpuinfo_file();
    return done_testing();
}
