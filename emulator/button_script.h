// Scripted button presses: "AT_INSN press BUTTON[+BUTTON...] HOLD_INSNS" or
// "AT_INSN tap BUTTON[+BUTTON...]", one per line, '#' starts a comment. A line "after TEXT"
// makes the counts of the lines below it count from the end of the first serial line that
// contains TEXT, looked for once the marker before it (if any) was seen.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

// One scan period of the kernel's button scanner: 20 ticks of 100 Hz at one instruction per
// PClock cycle.
constexpr uint64_t button_tap_insns = 26214400;

struct ButtonPress {
  uint64_t at = 0;
  uint64_t hold = 0;
  uint8_t a = 0, b = 0;  // register bits held
  int after = -1;        // the marker `at` counts from; -1: the start of the run
};

struct ButtonScript {
  std::vector<std::string> markers;  // in the order they are looked for
  std::vector<ButtonPress> presses;
};

// Maps a button name to its register bit; false for an unknown name.
bool button_bits(const std::string& name, uint8_t& a, uint8_t& b);

bool parse_button_script(const std::string& text, ButtonScript& out, std::string& err);
// A script without markers.
bool parse_button_script(const std::string& text, std::vector<ButtonPress>& out, std::string& err);

}  // namespace emu
