// The front end's inputs: the command line, the button script, the ELF checks and the boot
// loader's argument page.
#include <gtest/gtest.h>

#include <cstring>

#include "button_script.h"
#include "elf_loader.h"
#include "machine.h"
#include "options.h"

namespace {

using emu::Options;

bool parse(std::vector<std::string> args, Options& o, std::string& err) {
  return emu::parse_options(args, o, err);
}

TEST(Options, WordsAfterTheImageAndAfterDashDash) {
  Options o;
  std::string err;
  ASSERT_TRUE(parse({"--append", "root=/dev/ram0  ro", "k.elf", "console=ttyS0", "--stats", "--",
                     "--not-an-option", "x"},
                    o, err))
      << err;
  EXPECT_EQ(o.image, "k.elf");
  EXPECT_TRUE(o.stats);
  EXPECT_EQ(o.words, (std::vector<std::string>{"root=/dev/ram0", "ro", "console=ttyS0",
                                                "--not-an-option", "x"}));
}

TEST(Options, ValuesAreChecked) {
  Options o;
  std::string err;
  ASSERT_TRUE(parse({"--max-insns", "0x100", "--raise-at", "50:sysint2:3:77", "--raise-at",
                     "9:pin:31", "--png-at", "1000:a:b.png", "--trace", "80001000-8000101c",
                     "--gdb", "1234", "--scale", "3", "k.elf"},
                    o, err))
      << err;
  EXPECT_EQ(*o.max_insns, 256u);
  ASSERT_EQ(o.raises.size(), 2u);
  EXPECT_EQ(o.raises[0].what, emu::RaiseAt::What::sysint2);
  EXPECT_EQ(o.raises[0].bit, 3);
  EXPECT_EQ(o.raises[0].len, 77u);
  EXPECT_EQ(o.raises[1].what, emu::RaiseAt::What::pin);
  EXPECT_EQ(o.raises[1].len, 100000u);
  EXPECT_EQ(o.png_at[0].path, "a:b.png");
  EXPECT_EQ(o.trace_lo, 0x80001000u);
  EXPECT_EQ(o.trace_hi, 0x8000101Cu);

  const std::vector<std::vector<std::string>> bad = {
      {},                                     // no image
      {"--frobnicate", "k.elf"},              // unknown option
      {"k.elf", "--max-insns"},               // missing value
      {"--max-insns", "12x", "k.elf"},
      {"--max-insns", "-5", "k.elf"},
      {"--raise-at", "10:sysint1:16", "k.elf"},  // no such bit
      {"--raise-at", "10:pin:32", "k.elf"},
      {"--raise-at", "10:pin:3:5", "k.elf"},     // a pin latches: no length
      {"--raise-at", "10:nmi:1", "k.elf"},
      {"--png-at", "100", "k.elf"},
      {"--trace", "2000-1000", "k.elf"},
      {"--gdb", "70000", "k.elf"},
      {"--scale", "0", "k.elf"},
  };
  for (const auto& args : bad) {
    Options b;
    EXPECT_FALSE(parse(args, b, err)) << (args.empty() ? "(none)" : args[0]);
    EXPECT_FALSE(err.empty());
  }
}

TEST(ButtonScript, PressesTapsAndErrors) {
  std::vector<emu::ButtonPress> p;
  std::string err;
  ASSERT_TRUE(emu::parse_button_script(
      "# start\n100 press up+mode 500  # hold\n\n  2000 tap restart\n0x10 tap enter+left\n", p, err))
      << err;
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].at, 100u);
  EXPECT_EQ(p[0].hold, 500u);
  EXPECT_EQ(p[0].a, 1u << 4);
  EXPECT_EQ(p[0].b, 1u << 4);
  EXPECT_EQ(p[1].hold, emu::button_tap_insns);
  EXPECT_EQ(p[1].b, 1u << 7);
  EXPECT_EQ(p[2].at, 16u);
  EXPECT_EQ(p[2].a, (1u << 2) | (1u << 7));

  const char* bad[] = {"100 press up", "100 press up 0", "100 tap up 5", "x tap up",
                       "100 hold up 5", "100 tap up+sideways", "100 tap"};
  for (const char* text : bad) {
    std::vector<emu::ButtonPress> q;
    EXPECT_FALSE(emu::parse_button_script(text, q, err)) << text;
    EXPECT_EQ(err.rfind("line 1: ", 0), 0u) << err;
  }
}

// A minimal ELF32 little-endian MIPS executable with one loadable segment.
std::vector<uint8_t> make_elf(uint32_t vaddr, uint32_t memsz, const std::vector<uint8_t>& bytes,
                              uint32_t entry) {
  std::vector<uint8_t> f(84 + bytes.size(), 0);
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&f[at], &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); };
  std::memcpy(f.data(), "\x7f" "ELF\x01\x01\x01", 7);
  put16(16, 2);   // executable
  put16(18, 8);   // MIPS
  put32(20, 1);
  put32(24, entry);
  put32(28, 52);  // program headers
  put16(40, 52);
  put16(42, 32);
  put16(44, 1);
  put32(52, 1);   // PT_LOAD
  put32(56, 84);
  put32(60, vaddr);
  put32(64, vaddr);
  put32(68, static_cast<uint32_t>(bytes.size()));
  put32(72, memsz);
  if (!bytes.empty()) std::memcpy(&f[84], bytes.data(), bytes.size());
  return f;
}

TEST(Elf, BadImagesAreRefusedWithAReason) {
  const std::vector<uint8_t> code = {0, 0, 0, 0, 8, 0, 0xE0, 3};
  emu::BootImage img;
  std::string err;
  ASSERT_TRUE(emu::parse_elf(make_elf(0x80001000, 16, code, 0x80001000), img, err)) << err;
  EXPECT_EQ(img.segments[0].pa, 0x1000u);

  struct Bad {
    const char* what;
    std::vector<uint8_t> file;
    const char* message;
  };
  std::vector<Bad> bad = {
      {"text file", {'h', 'e', 'l', 'l', 'o'}, "not an ELF"},
      {"segment in KUSEG", make_elf(0x00400000, 16, code, 0x80001000), "outside RAM"},
      {"segment in KSEG1", make_elf(0xA0001000, 16, code, 0x80001000), "outside RAM"},
      {"segment over the argument page", make_elf(0x80FFD000, 0x2000, code, 0x80FFD000), "outside RAM"},
      {"entry outside RAM", make_elf(0x80001000, 16, code, 0x00400000), "entry point"},
  };
  std::vector<uint8_t> be = make_elf(0x80001000, 16, code, 0x80001000);
  be[5] = 2;
  bad.push_back({"big-endian", be, "little-endian"});
  std::vector<uint8_t> x86 = make_elf(0x80001000, 16, code, 0x80001000);
  x86[18] = 3;
  bad.push_back({"another machine", x86, "not a MIPS"});
  std::vector<uint8_t> cut = make_elf(0x80001000, 16, code, 0x80001000);
  cut.resize(88);
  bad.push_back({"truncated segment", cut, "outside the file"});
  std::vector<uint8_t> phdrs = make_elf(0x80001000, 16, code, 0x80001000);
  phdrs[44] = 200;
  bad.push_back({"program headers past the end", phdrs, "program header"});
  for (const Bad& b : bad) {
    emu::BootImage i;
    EXPECT_FALSE(emu::parse_elf(b.file, i, err)) << b.what;
    EXPECT_NE(err.find(b.message), std::string::npos) << b.what << ": " << err;
  }
}

TEST(Boot, ArgumentsInTheLastPageAndTheEntryState) {
  emu::Log log;
  emu::Machine m(log);
  std::memset(m.ram.data() + 0x5000, 0xAB, 16);  // the rest of RAM is zeroed
  emu::BootImage img;
  std::string err;
  ASSERT_TRUE(emu::parse_elf(make_elf(0x80001000, 0x20, {1, 2, 3, 4}, 0x80001000), img, err));
  ASSERT_TRUE(emu::boot(m, img, {"root=/dev/ram0", "panic=5"}, err)) << err;
  const emu::Cpu& cpu = m.cpu;
  EXPECT_EQ(cpu.pc, 0x80001000u);
  EXPECT_EQ(cpu.r[4], 3u);
  EXPECT_EQ(cpu.r[5], 0x80FFE000u);
  EXPECT_EQ(cpu.r[6], 0u);
  EXPECT_EQ(cpu.r[7], 0u);
  EXPECT_EQ(cpu.status & (emu::st_bev | emu::st_ie | emu::st_exl | emu::st_erl | emu::st_ksu),
            emu::st_bev);
  const uint8_t* ram = m.ram.data();
  EXPECT_EQ(ram[0x1000], 1);
  EXPECT_EQ(ram[0x1004], 0);  // memsz beyond filesz is zero
  EXPECT_EQ(ram[0x5000], 0);
  std::vector<std::string> argv;
  for (int i = 0;; ++i) {
    uint32_t p;
    std::memcpy(&p, ram + 0xFFE000 + 4 * i, 4);
    if (!p) break;
    ASSERT_GE(p, 0x80FFE000u);
    ASSERT_LT(p, 0x80FFF000u);
    argv.emplace_back(reinterpret_cast<const char*>(ram + (p - 0x80000000u)));
  }
  EXPECT_EQ(argv, (std::vector<std::string>{"tavro", "root=/dev/ram0", "panic=5"}));

  EXPECT_FALSE(emu::boot(m, img, {std::string(5000, 'x')}, err));
  EXPECT_NE(err.find("too long"), std::string::npos);
}

// A loadable segment with no file bytes, as a linker script with a separate .bss makes: it is
// memory to zero and nothing to copy (the sanitizer build catches a copy from no data).
TEST(Boot, SegmentWithoutFileBytesIsZeroed) {
  emu::Log log;
  emu::Machine m(log);
  std::memset(m.ram.data() + 0x1000, 0xAB, 0x100);
  emu::BootImage img;
  std::string err;
  ASSERT_TRUE(emu::parse_elf(make_elf(0x80001000, 0x100, {}, 0x80001000), img, err)) << err;
  ASSERT_EQ(img.segments.size(), 1u);
  EXPECT_TRUE(img.segments[0].data.empty());
  ASSERT_TRUE(emu::boot(m, img, {}, err)) << err;
  const uint8_t* ram = m.ram.data();
  for (uint32_t a = 0x1000; a < 0x1100; ++a) ASSERT_EQ(ram[a], 0) << std::hex << a;
}

}  // namespace
