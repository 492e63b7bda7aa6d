// The emulator's log stream.
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace emu {

// Formats messages onto one stream, stderr until open succeeds, and at destruction closes it only
// if open created it.
Log::~Log() {
  if (owned_) std::fclose(out_);
  else std::fflush(out_);
}

bool Log::open(const std::string& path, std::string& err) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    err = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  // Reached only once the new file is open, so a failed open leaves the current stream in use.
  if (owned_) std::fclose(out_);
  out_ = f;
  owned_ = true;
  return true;
}

void Log::printf(const char* fmt, ...) {
  std::fputs("tavro-emu: ", out_);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out_, fmt, ap);
  va_end(ap);
  std::fputc('\n', out_);
}

void Log::raw(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out_, fmt, ap);
  va_end(ap);
}

}  // namespace emu
