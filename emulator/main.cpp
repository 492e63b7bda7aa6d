// tavro-emu: runs a kernel image as the device would (see README.md).
#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
#include "runner.h"

// Parses the command line and returns the Runner's result as exit status; bad options or a help
// request return before a Runner exists.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  emu::Options options;
  std::string err;
  if (!emu::parse_options(args, options, err)) {
    std::fprintf(stderr, "tavro-emu: error: %s (tavro-emu --help lists the options)\n", err.c_str());
    return emu::exit_bad_input;
  }
  if (options.help) {
    std::fputs(emu::usage_text(), stdout);
    return 0;
  }
  // The options are moved out here, so later code must not read them.
  emu::Runner runner(std::move(options));
  return runner.run();
}
