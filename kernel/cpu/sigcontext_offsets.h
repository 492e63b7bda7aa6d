// Offsets inside the user's sigcontext for the assembly that moves the registers (sigregs.S);
// signal.cpp pins each to the record with a static_assert.
#pragma once

#define SC_STATUS   0x004
#define SC_PC       0x008
#define SC_REGS     0x010
#define SC_MDHI     0x228
#define SC_MDLO     0x230
#define SC_CAUSE    0x238
#define SC_BADVADDR 0x23c
