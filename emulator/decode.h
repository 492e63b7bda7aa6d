// The instruction decoder: one 32-bit word to an operation and its fields, as the processor
// defines them (no knowledge of where the word lies), and a one-line disassembly for traces.
#pragma once
#include <cstdint>
#include <string>

#include "ops.h"

namespace emu {

struct Decoded {
  Op op = Op::RI;
  uint8_t rs = 0, rt = 0, rd = 0;
  // Shifts: the shift amount. Conditional branches: the signed byte offset from the delay slot.
  // J/JAL: the 28-bit region offset. I-type: the immediate extended as the operation uses it
  // (LUI: already shifted). Loads, stores, CACHE: the signed offset. SYSCALL/BREAK: the code.
  uint32_t imm = 0;
};

// CPU: rt holds the coprocessor number. CACHE: rt holds the cache operation (bits 16-20).
// MFC0/MTC0: rd is the CP0 register. CP0_RI: a coprocessor-0 encoding the device lacks
// (reserved in kernel mode, coprocessor-unusable in user mode).
Decoded decode(uint32_t word);

std::string disassemble(uint32_t word, uint32_t pc);

}  // namespace emu
