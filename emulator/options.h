// The command line of tavro-emu (see README.md).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

struct RaiseAt {
  enum class What { sysint1, sysint2, pin };
  uint64_t at = 0;
  What what = What::sysint1;
  int bit = 0;          // SYSINT bit 0-15, or GPIO pin 0-31
  uint64_t len = 100000;  // SYSINT levels: instructions held
};

struct PngAt {
  uint64_t at = 0;
  std::string path;
};

struct Options {
  std::string image;
  std::vector<std::string> words;  // boot command line: --append words, then trailing words
  std::string serial_out;          // empty: standard output
  std::string serial_in;           // empty: none; "-": standard input
  std::optional<uint64_t> max_insns;
  std::string png;
  std::vector<PngAt> png_at;
  std::string buttons;
  bool strict_icache = false;
  bool reboot = false;
  std::vector<RaiseAt> raises;
  int gdb_port = 0;
  bool trace = false;
  uint32_t trace_lo = 0, trace_hi = 0;
  std::string profile;  // empty: none; else the file of executed instructions per address
  std::string log;
  enum class Window { automatic, on, off } window = Window::automatic;
  int scale = 2;
  bool realtime = false;
  bool stats = false;
  bool help = false;
};

// A number as the command line and the button script write it: decimal digits, or 0x (0X)
// and hexadecimal digits; nothing else (no sign, space or octal), and no more than 64 bits.
bool parse_number(const std::string& s, uint64_t& v);

// False with a message for a bad command line.
bool parse_options(const std::vector<std::string>& args, Options& o, std::string& err);
const char* usage_text();

}  // namespace emu
