// The boot loader: checks a kernel ELF, loads its segments into RAM, builds argc/argv from the
// boot command line in the last RAM page and starts the processor at the entry point.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

class Machine;

struct BootImage {
  struct Segment {
    uint32_t pa = 0;
    uint32_t memsz = 0;
    std::vector<uint8_t> data;  // filesz bytes; the rest of memsz is zero
  };
  uint32_t entry = 0;
  std::vector<Segment> segments;
};

constexpr uint32_t argv_page = 0xFFE000;  // physical; the last RAM page
constexpr const char* boot_program_name = "tavro";

// Accepts an ELF32 little-endian MIPS executable whose loadable segments lie in RAM (in
// KSEG0) below the argument page. False with a message otherwise.
bool parse_elf(const std::vector<uint8_t>& file, BootImage& image, std::string& err);
// The most read_file takes: an image, button script or serial input beyond it is refused.
constexpr uint64_t input_file_limit = uint64_t{64} << 20;
bool read_file(const std::string& path, std::vector<uint8_t>& out, std::string& err);

// Zeroes RAM, loads the image, writes argc/argv, resets the processor to the entry point with
// a0 = argc, a1 = argv (a KSEG0 pointer), a2 = a3 = 0. False if the words do not fit.
bool boot(Machine& m, const BootImage& image, const std::vector<std::string>& words,
          std::string& err);

}  // namespace emu
