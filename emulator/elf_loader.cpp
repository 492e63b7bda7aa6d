// ELF32 checks and loading. Every field read from the file is checked against the file's size
// before use: a bad image is an error message, never a crash.
#include "elf_loader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "machine.h"

namespace emu {

namespace {

// Turns a kernel image on disk into a machine ready to run, in three stages called in order:
// read_file fetches the bytes, parse_elf checks them and copies out the loadable segments, and
// boot places them in RAM. The BootImage carries physical addresses already checked against the
// argument page, and boot copies by them without checking again, so it must get an image that
// parse_elf accepted. Failures return false with a message in err.
constexpr uint32_t kseg0 = 0x80000000;
constexpr uint32_t pt_load = 1;

// p[3] is widened to unsigned first, because a byte of 0x80 or more shifted left by 24 would
// overflow a signed int. Reading bytewise also allows unaligned offsets.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

}  // namespace

bool read_file(const std::string& path, std::vector<uint8_t>& out, std::string& err) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    err = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::string too_big = "cannot read " + path + ": larger than the limit of " +
                              std::to_string(input_file_limit >> 20) + " MiB";
  struct stat st;
  // An oversized regular file is refused before any of it is read; the loop below still enforces
  // the limit for everything else.
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > input_file_limit) {
    std::fclose(f);
    err = too_big;
    return false;
  }
  // Anything else (a pipe, a device) is read up to the limit.
  out.clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    if (out.size() + n > input_file_limit) {
      std::fclose(f);
      out.clear();
      err = too_big;
      return false;
    }
    out.insert(out.end(), buf, buf + n);
  }
  // fread returns 0 both at end of file and on error, so ferror tells them apart. errno is saved
  // first because fclose may change it.
  const bool bad = std::ferror(f);
  const int read_errno = errno;  // fread's reason, e.g. a directory given as the file
  std::fclose(f);
  if (bad) {
    out.clear();
    err = "cannot read " + path + ": " + std::strerror(read_errno);
    return false;
  }
  return true;
}

bool parse_elf(const std::vector<uint8_t>& file, BootImage& image, std::string& err) {
  const uint8_t* f = file.data();
  const size_t size = file.size();
  // 52 bytes is the whole ELF32 header, so the fixed offsets read below are in range. The literal
  // is split because "\x7fE" would be taken as one longer hex escape.
  if (size < 52 || std::memcmp(f, "\x7f" "ELF", 4) != 0) {
    err = "not an ELF file";
    return false;
  }
  if (f[4] != 1 || f[5] != 1) {
    err = "not a 32-bit little-endian ELF file";
    return false;
  }
  if (le16(f + 18) != 8) {
    err = "not a MIPS ELF file";
    return false;
  }
  if (le16(f + 16) != 2) {
    err = "not an executable ELF file";
    return false;
  }
  image = BootImage{};
  image.entry = le32(f + 24);
  const uint32_t phoff = le32(f + 28);
  const uint16_t phentsize = le16(f + 42);
  const uint16_t phnum = le16(f + 44);
  // The sum is 64-bit: in 32 bits, phoff 0xFFFFFFF0 plus one 32-byte entry would wrap to 0x10 and
  // pass. Entries longer than 32 bytes are accepted, and phentsize is the stride.
  if (phnum == 0 || phentsize < 32 || uint64_t{phoff} + uint64_t{phnum} * phentsize > size) {
    err = "bad ELF program header table";
    return false;
  }
  for (unsigned i = 0; i < phnum; ++i) {
    const uint8_t* ph = f + phoff + size_t{i} * phentsize;
    if (le32(ph) != pt_load) continue;
    const uint32_t offset = le32(ph + 4), vaddr = le32(ph + 8);
    const uint32_t filesz = le32(ph + 16), memsz = le32(ph + 20);
    if (memsz == 0) continue;
    // filesz may not exceed memsz, since only memsz is checked against RAM while boot copies
    // filesz bytes.
    if (filesz > memsz || uint64_t{offset} + filesz > size) {
      err = "ELF segment " + std::to_string(i) + " lies outside the file";
      return false;
    }
    const uint64_t pa = uint64_t{vaddr} - kseg0;  // negative (KUSEG) wraps above RAM
    // Both tests are needed: vaddr 0x7FFFFFFF with memsz 2 gives a wrapped pa whose sum is 1,
    // which the second test alone would accept. A segment may end exactly at argv_page.
    if (vaddr < kseg0 || pa + memsz > argv_page) {
      err = "ELF segment " + std::to_string(i) + " at " + hex(vaddr) + " (" +
            std::to_string(memsz) + " bytes) lies outside RAM";
      return false;
    }
    BootImage::Segment s;
    s.pa = static_cast<uint32_t>(pa);
    s.memsz = memsz;
    s.data.assign(f + offset, f + offset + filesz);
    image.segments.push_back(std::move(s));
  }
  if (image.segments.empty()) {
    err = "ELF file has nothing to load";
    return false;
  }
  // Masking maps KSEG0 and KSEG1 to the same physical address, so 0x80001000 and 0xA0001000 both
  // give 0x1000.
  const uint32_t entry_pa = image.entry & 0x1FFFFFFF;
  if (image.entry < kseg0 || image.entry >= 0xC0000000u || entry_pa >= argv_page ||
      (image.entry & 3)) {
    err = "ELF entry point " + hex(image.entry) + " is not in RAM";
    return false;
  }
  return true;
}

bool boot(Machine& m, const BootImage& image, const std::vector<std::string>& words,
          std::string& err) {
  std::vector<std::string> argv{boot_program_name};
  argv.insert(argv.end(), words.begin(), words.end());
  // One extra slot holds the null pointer that ends argv. With the single word "run", the table
  // takes 4 * 3 = 12 bytes and the strings 6 + 4 = 10.
  const uint32_t table = 4 * static_cast<uint32_t>(argv.size() + 1);
  uint32_t strings = 0;
  for (const std::string& w : argv) strings += static_cast<uint32_t>(w.size() + 1);
  if (table + strings > ram_size - argv_page) {
    err = "boot command line too long: its words and pointers take " +
          std::to_string(table + strings) + " bytes, more than the " +
          std::to_string(ram_size - argv_page) + "-byte argument page";
    return false;
  }
  // Clearing comes before the copies: the part of each segment beyond its file bytes and the final
  // argv slot are never written here and rely on zeroed RAM.
  m.ram.clear();
  uint8_t* ram = m.ram.data();
  for (const BootImage::Segment& s : image.segments) {
    // A segment with no file bytes (.bss only) has no data to copy, and data() may be null.
    if (!s.data.empty()) std::memcpy(ram + s.pa, s.data.data(), s.data.size());
  }
  uint32_t at = argv_page + table;
  for (size_t i = 0; i < argv.size(); ++i) {
    // The guest gets KSEG0 pointers, while the host copies use physical offsets: at 0xFFE00C
    // becomes 0x80FFE00C.
    const uint32_t ptr = kseg0 + at;
    std::memcpy(ram + argv_page + 4 * i, &ptr, 4);
    std::memcpy(ram + at, argv[i].c_str(), argv[i].size() + 1);
    at += static_cast<uint32_t>(argv[i].size() + 1);
  }
  m.reset_devices();
  m.cpu.reset(image.entry);
  // Set after the reset, so that it cannot overwrite the arguments.
  m.cpu.r[4] = static_cast<uint32_t>(argv.size());
  m.cpu.r[5] = kseg0 + argv_page;
  return true;
}

}  // namespace emu
