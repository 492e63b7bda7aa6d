// The floating-point context hooks of the signal frames: delivery saves the task's
// floating-point state into the user's sigcontext through save_fp_context, sigreturn loads it
// back through restore_fp_context. trap_init installs the unit's routines on processors with a
// floating-point unit, else the emulator's, which keep the state in the task's fp_context.
#pragma once

#include <asm/uaccess.h>

struct sigcontext;

// Both run in the context of the task that owns the state, on a sigcontext whose 592 bytes
// the caller has checked to be user memory; 0, or nonzero when a user access faulted.
extern int (*save_fp_context)(user_ptr<sigcontext> sc);
extern int (*restore_fp_context)(user_ptr<const sigcontext> sc);

// The emulator's: the 32 registers, the control/status word and its private state word.
int fpu_emulator_save_context(user_ptr<sigcontext> sc);
int fpu_emulator_restore_context(user_ptr<const sigcontext> sc);
// A floating-point unit's (processors with one only).
int _save_fp_context(user_ptr<sigcontext> sc);
int _restore_fp_context(user_ptr<const sigcontext> sc);
