// Button script parsing.
#include "button_script.h"

#include <cstdint>
#include <sstream>
#include <utility>

#include "options.h"

namespace emu {

// Turns script text into a list of markers and a list of presses, each with its start count, hold
// time and register bits. Lines are handled in order, because a press refers to the newest marker
// above it by index. Button names are looked up in a small table, and their bits are ORed into the
// A or B byte. Parsing stops at the first bad line with a message giving its number; the markers
// and presses of the lines before it stay in the output.
bool button_bits(const std::string& name, uint8_t& a, uint8_t& b) {
  struct Button {
    const char* name;
    bool reg_b;
    uint8_t bit;
  };
  static constexpr Button buttons[] = {
      {"enter", false, 2}, {"tab", false, 3},  {"up", false, 4},   {"down", false, 5},
      {"right", false, 6}, {"left", false, 7}, {"mode", true, 4}, {"restart", true, 7},
  };
  for (const Button& btn : buttons) {
    if (name == btn.name) {
      (btn.reg_b ? b : a) |= static_cast<uint8_t>(1u << btn.bit);
      return true;
    }
  }
  return false;
}

bool parse_button_script(const std::string& text, ButtonScript& out, std::string& err) {
  std::istringstream in(text);
  std::string line;
  for (int lineno = 1; std::getline(in, line); ++lineno) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.empty()) continue;
    auto fail = [&](const std::string& why) {
      err = "line " + std::to_string(lineno) + ": " + why;
      return false;
    };
    if (f[0] == "after") {
      // The text is the rest of the line, inner spaces kept.
      const size_t start = line.find_first_not_of(" \t", line.find("after") + 5);
      const size_t end = line.find_last_not_of(" \t\r");
      if (start == std::string::npos) return fail("after needs the text of a serial line");
      out.markers.push_back(line.substr(start, end + 1 - start));
      continue;
    }
    ButtonPress p;
    // Index of the newest marker: -1 while there is none, 1 after two "after" lines.
    p.after = static_cast<int>(out.markers.size()) - 1;
    if (!parse_number(f[0], p.at)) return fail("expected an instruction count, got '" + f[0] + "'");
    if (f.size() < 3) return fail("expected AT_INSN press|tap BUTTON[+BUTTON...] [HOLD_INSNS]");
    if (f[1] == "press") {
      if (f.size() != 4 || !parse_number(f[3], p.hold) || p.hold == 0) {
        return fail("press needs a positive hold time in instructions");
      }
      // Compared by subtraction, since at + hold could itself wrap.
      if (p.hold > UINT64_MAX - p.at) return fail("the press would end after the last instruction count");
    } else if (f[1] == "tap") {
      if (f.size() != 3) return fail("tap takes no hold time");
      p.hold = button_tap_insns;
    } else {
      return fail("expected press or tap, got '" + f[1] + "'");
    }
    size_t start = 0;
    // For "restart+mode" the passes set bits 7 and 4 of B, giving 0x90. An empty name, as in
    // "up+", fails as unknown.
    for (;;) {
      const size_t plus = f[2].find('+', start);
      const std::string name = f[2].substr(start, plus - start);
      if (!button_bits(name, p.a, p.b)) return fail("unknown button '" + name + "'");
      if (plus == std::string::npos) break;
      start = plus + 1;
    }
    out.presses.push_back(p);
  }
  return true;
}

bool parse_button_script(const std::string& text, std::vector<ButtonPress>& out,
                         std::string& err) {
  // Parsed into a local, so the caller's list is replaced only on success.
  ButtonScript script;
  if (!parse_button_script(text, script, err)) return false;
  if (!script.markers.empty()) {
    err = "markers (after) are not taken here";
    return false;
  }
  out = std::move(script.presses);
  return true;
}

}  // namespace emu
