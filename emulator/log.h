// The emulator's own log: bus errors, unknown CP0 registers, the end line. Every line starts
// with "tavro-emu: ".
#pragma once
#include <cstdio>
#include <string>

namespace emu {

class Log {
 public:
  Log() : out_(stderr) {}
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Opens FILE for the log (truncating it); false with err set when it cannot.
  bool open(const std::string& path, std::string& err);
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Without the prefix (traces, statistics).
  void raw(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void flush() { std::fflush(out_); }

 private:
  FILE* out_;
  bool owned_ = false;
};

}  // namespace emu
