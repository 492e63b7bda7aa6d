// The front end's inputs: the command line, the button script, the ELF checks, the boot
// loader's argument page, and the data access the debugger's watchpoints look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "button_script.h"
#include "elf_loader.h"
#include "gdb_target.h"
#include "machine.h"
#include "options.h"
#include "rig.h"

namespace {

using emu::Options;

// The list starts straight after where a program name would stand: the first test begins with an
// option, and an empty list counts as having no image.
bool parse(std::vector<std::string> args, Options& o, std::string& err) {
  return emu::parse_options(args, o, err);
}

TEST(Options, WordsAfterTheImageAndAfterDashDash) {
  Options o;
  std::string err;
  // The value of --append is split at spaces, and its double space makes no empty word. Options
  // still count after the image, as --stats shows, until -- turns everything behind it into plain
  // words. All words end up in one list in command-line order, so those from --append lead here
  // only because it was given first.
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
  // The value was given as 0x100, so 256 shows that hexadecimal is accepted here.
  EXPECT_EQ(*o.max_insns, 256u);
  ASSERT_EQ(o.raises.size(), 2u);
  EXPECT_EQ(o.raises[0].what, emu::RaiseAt::What::sysint2);
  EXPECT_EQ(o.raises[0].bit, 3);
  EXPECT_EQ(o.raises[0].len, 77u);
  EXPECT_EQ(o.raises[1].what, emu::RaiseAt::What::pin);
  // The pin request gave no length, so this is the default; a pin that does give one is refused
  // below.
  EXPECT_EQ(o.raises[1].len, 100000u);
  // Only the first colon ends the count, so a path may contain colons itself.
  EXPECT_EQ(o.png_at[0].path, "a:b.png");
  // Both trace bounds are read as hexadecimal although they carry no 0x prefix.
  EXPECT_EQ(o.trace_lo, 0x80001000u);
  EXPECT_EQ(o.trace_hi, 0x8000101Cu);

  // Each row holds a single fault, so nothing else can explain its refusal. The range rows sit at
  // or just past a limit: pin 31 is accepted above and 32 is refused here, and 70000 no longer
  // fits in 16 bits.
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
    // A fresh object for each row keeps values accepted from an earlier row out of this one.
    Options b;
    EXPECT_FALSE(parse(args, b, err)) << (args.empty() ? "(none)" : args[0]);
    EXPECT_FALSE(err.empty());
  }
}

TEST(Options, NumbersAreDecimalOrHexOnly) {
  // A leading zero does not mean octal: 010 is ten, and 09 is valid. Signs, surrounding spaces,
  // other base prefixes and trailing characters all make the text invalid, and a value past 64
  // bits is refused, not wrapped.
  const struct {
    const char* text;
    bool ok;
    uint64_t value;
  } table[] = {
      {"0", true, 0},          {"010", true, 10},  {"09", true, 9},
      {"0x10", true, 16},      {"0XfF", true, 255}, {"18446744073709551615", true, UINT64_MAX},
      {"0xffffffffffffffff", true, UINT64_MAX},
      {"18446744073709551616", false, 0},  // one past 64 bits
      {"0x10000000000000000", false, 0},   {"", false, 0},       {"0x", false, 0},
      {"-1", false, 0},  {"+1", false, 0}, {" 1", false, 0},     {"1 ", false, 0},
      {"0o7", false, 0}, {"0b1", false, 0}, {"1e3", false, 0},   {"12x", false, 0},
      {"0x1g", false, 0}, {"ff", false, 0},
  };
  for (const auto& t : table) {
    // No row expects 12345, so a call that reports success without storing a result fails the
    // comparison below.
    uint64_t v = 12345;
    EXPECT_EQ(emu::parse_number(t.text, v), t.ok) << '"' << t.text << '"';
    if (t.ok) {
      EXPECT_EQ(v, t.value) << t.text;
    }
  }
  // The button script reads its counts the same way.
  std::vector<emu::ButtonPress> p;
  std::string err;
  ASSERT_TRUE(emu::parse_button_script("010 press up 0x10\n", p, err)) << err;
  EXPECT_EQ(p[0].at, 10u);
  EXPECT_EQ(p[0].hold, 16u);
  EXPECT_FALSE(emu::parse_button_script("0o10 tap up\n", p, err));
}

TEST(ButtonScript, PressesTapsAndErrors) {
  std::vector<emu::ButtonPress> p;
  std::string err;
  ASSERT_TRUE(emu::parse_button_script(
      "# start\n100 press up+mode 500  # hold\n\n  2000 tap restart\n0x10 tap enter+left\n", p, err))
      << err;
  // Five buttons are named but only three entries result, because names joined by + share one
  // entry. Comment lines, blank lines and leading spaces add none.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].at, 100u);
  EXPECT_EQ(p[0].hold, 500u);
  EXPECT_EQ(p[0].a, 1u << 4);
  EXPECT_EQ(p[0].b, 1u << 4);
  // A tap carries no length of its own, so it gets the fixed one.
  EXPECT_EQ(p[1].hold, emu::button_tap_insns);
  EXPECT_EQ(p[1].b, 1u << 7);
  EXPECT_EQ(p[2].at, 16u);
  EXPECT_EQ(p[2].a, (1u << 2) | (1u << 7));

  // A press must have a hold count above zero, while a tap must not have one. The other rows break
  // the count, the verb, the button name, or leave the button out.
  const char* bad[] = {"100 press up", "100 press up 0", "100 tap up 5", "x tap up",
                       "100 hold up 5", "100 tap up+sideways", "100 tap"};
  for (const char* text : bad) {
    std::vector<emu::ButtonPress> q;
    EXPECT_FALSE(emu::parse_button_script(text, q, err)) << text;
    EXPECT_EQ(err.rfind("line 1: ", 0), 0u) << err;
  }
}

TEST(ButtonScript, MarkersGroupThePressesBelowThem) {
  emu::ButtonScript s;
  std::string err;
  ASSERT_TRUE(emu::parse_button_script("5 tap up\nafter   kbd ready: one  # why\n10 tap left\n"
                                       "20 press mode+up 30\nafter two\n0 tap enter\n",
                                       s, err))
      << err;
  // Spaces around the marker text and the trailing comment are dropped, while the spaces and the
  // colon inside it stay.
  EXPECT_EQ(s.markers, (std::vector<std::string>{"kbd ready: one", "two"}));
  ASSERT_EQ(s.presses.size(), 4u);
  // Each value is an index into markers, and -1 stands for a press above the first marker.
  const int after[] = {-1, 0, 0, 1};
  // Counts are kept as written in the script; they are not added up across markers, so the last
  // press has 0 although 20 came before it.
  const uint64_t at[] = {5, 10, 20, 0};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.presses[i].after, after[i]) << i;
    EXPECT_EQ(s.presses[i].at, at[i]) << i;
  }
  emu::ButtonScript bad;
  EXPECT_FALSE(emu::parse_button_script("1 tap up\nafter   # nothing\n", bad, err));
  EXPECT_EQ(err, "line 2: after needs the text of a serial line");
  // The form without markers refuses them rather than pressing at the wrong time.
  std::vector<emu::ButtonPress> p;
  EXPECT_FALSE(emu::parse_button_script("after x\n1 tap up\n", p, err));
}

// A minimal ELF32 little-endian MIPS executable with one loadable segment.
std::vector<uint8_t> make_elf(uint32_t vaddr, uint32_t memsz, const std::vector<uint8_t>& bytes,
                              uint32_t entry) {
  // The 52-byte file header and one 32-byte program header make 84, which is where the segment's
  // bytes begin.
  std::vector<uint8_t> f(84 + bytes.size(), 0);
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&f[at], &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); };
  // The literal is split because E is a hex digit and would otherwise be taken into the \x7f
  // escape. The three bytes after the magic mean 32-bit, little-endian and version 1.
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
  // File offset of the segment's bytes, matching the copy at the end.
  put32(56, 84);
  put32(60, vaddr);
  put32(64, vaddr);
  put32(68, static_cast<uint32_t>(bytes.size()));
  // This is independent of the file size above, so a caller can ask for memory beyond the file's
  // bytes, which the loader has to zero.
  put32(72, memsz);
  // With no bytes the vector ends at 84, so &f[84] would index past its last element.
  if (!bytes.empty()) std::memcpy(&f[84], bytes.data(), bytes.size());
  return f;
}

TEST(Elf, BadImagesAreRefusedWithAReason) {
  // Two little-endian instructions: a nop and 0x03E00008, which is jr ra.
  const std::vector<uint8_t> code = {0, 0, 0, 0, 8, 0, 0xE0, 3};
  emu::BootImage img;
  std::string err;
  ASSERT_TRUE(emu::parse_elf(make_elf(0x80001000, 16, code, 0x80001000), img, err)) << err;
  // The KSEG0 address 0x80001000 maps to physical 0x1000 by dropping the top bits.
  EXPECT_EQ(img.segments[0].pa, 0x1000u);

  struct Bad {
    const char* what;
    std::vector<uint8_t> file;
    const char* message;
  };
  // The fourth row runs from 0x80FFD000 to 0x80FFF000 and so covers the argument page at
  // 0x80FFE000.
  std::vector<Bad> bad = {
      {"text file", {'h', 'e', 'l', 'l', 'o'}, "not an ELF"},
      {"segment in KUSEG", make_elf(0x00400000, 16, code, 0x80001000), "outside RAM"},
      {"segment in KSEG1", make_elf(0xA0001000, 16, code, 0x80001000), "outside RAM"},
      {"segment over the argument page", make_elf(0x80FFD000, 0x2000, code, 0x80FFD000), "outside RAM"},
      {"entry outside RAM", make_elf(0x80001000, 16, code, 0x00400000), "entry point"},
  };
  std::vector<uint8_t> be = make_elf(0x80001000, 16, code, 0x80001000);
  // Byte 5 of the identification gives the byte order, and 2 means big-endian.
  be[5] = 2;
  bad.push_back({"big-endian", be, "little-endian"});
  std::vector<uint8_t> x86 = make_elf(0x80001000, 16, code, 0x80001000);
  // Low byte of the machine field; 3 is the Intel 80386.
  x86[18] = 3;
  bad.push_back({"another machine", x86, "not a MIPS"});
  std::vector<uint8_t> cut = make_elf(0x80001000, 16, code, 0x80001000);
  // The full file is 84 + 8 = 92 bytes, so this cuts off the segment's last four while both
  // headers stay whole.
  cut.resize(88);
  bad.push_back({"truncated segment", cut, "outside the file"});
  std::vector<uint8_t> phdrs = make_elf(0x80001000, 16, code, 0x80001000);
  // 200 headers of 32 bytes would need 6400 bytes after offset 52, far more than the 92 in the
  // file.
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
  // The count covers the name that boot puts first as well as the two words passed in.
  EXPECT_EQ(cpu.r[4], 3u);
  EXPECT_EQ(cpu.r[5], 0x80FFE000u);
  EXPECT_EQ(cpu.r[6], 0u);
  EXPECT_EQ(cpu.r[7], 0u);
  // Of these bits only BEV may be set: the program starts in kernel mode with interrupts off and
  // no exception level active.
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
    // Checking that the pointer lies inside the one argument page comes first, because the string
    // is read through it just below.
    ASSERT_GE(p, 0x80FFE000u);
    ASSERT_LT(p, 0x80FFF000u);
    argv.emplace_back(reinterpret_cast<const char*>(ram + (p - 0x80000000u)));
  }
  EXPECT_EQ(argv, (std::vector<std::string>{"tavro", "root=/dev/ram0", "panic=5"}));

  // The page holds 4096 bytes, so a 5000-character word cannot fit.
  EXPECT_FALSE(emu::boot(m, img, {std::string(5000, 'x')}, err));
  EXPECT_NE(err.find("too long"), std::string::npos);
}

// What next_data_access() says an instruction will touch, against what the processor then
// does: the memory bytes a store changed, or the ones whose (distinct) values a load brought
// into its register; nothing when it raised an address error instead.
TEST(GdbWatch, NextDataAccessIsTheBytesTheInstructionMoves) {
  using namespace mips;
  constexpr uint32_t data = 0x80002000;
  const struct {
    const char* name;
    uint32_t (*encode)(int, int, int);
    bool store;
  } ops[] = {
      {"lb", lb, false},   {"lbu", lbu, false}, {"lh", lh, false},  {"lhu", lhu, false},
      {"lw", lw, false},   {"lwl", lwl, false}, {"lwr", lwr, false}, {"sb", sb, true},
      {"sh", sh, true},    {"sw", sw, true},    {"swl", swl, true}, {"swr", swr, true},
  };
  for (const auto& op : ops) {
    // Offsets 4 to 7 cover each alignment and leave a word on either side within the 16 bytes
    // examined, so an access that strays would show.
    for (int off = 0; off < 4; ++off) {
      SCOPED_TRACE(std::string(op.name) + " at offset " + std::to_string(4 + off));
      emu_test::Rig rig;
      rig.load({op.encode(t1, 4 + off, s0)});
      for (uint32_t i = 0; i < 16; i += 4) {  // loads see bytes 0x10 + offset; stores, zeros
        // Each byte holds 0x10 plus its own offset: for i = 4 the word is 0x17161514, so offset 5
        // holds 0x15. All values are below 0x80, so sign extension adds only zero bytes.
        rig.poke(data + i, op.store ? 0 : 0x10101010u + (i * 0x01010101u) + 0x03020100u);
      }
      rig.m.cpu.r[s0] = data;
      // The stored value has four nonzero bytes, so each one written shows up against zeroed
      // memory. For loads the register starts at zero, so bytes that lwl or lwr leave alone are
      // not counted.
      rig.m.cpu.r[t1] = op.store ? 0x44332211u : 0;
      emu::DataAccess a;
      // This must come before the run, while the processor still stands at the instruction and the
      // base register is as set.
      const bool said = emu::next_data_access(rig.m.cpu, a);
      rig.run(20);
      std::vector<uint32_t> touched;  // offsets from `data`
      // The normal ending leaves 0 in k1, while the exception stubs leave 1 or 2.
      if (rig.m.cpu.r[k1] == 0) {     // no exception
        if (op.store) {
          for (uint32_t i = 0; i < 16; ++i)
            if ((rig.peek(data + (i & ~3u)) >> (8 * (i & 3))) & 0xFF) touched.push_back(i);
        } else {
          // Subtracting 0x10 turns a loaded byte back into the offset it came from.
          for (int b = 0; b < 4; ++b)
            if (const uint32_t v = (rig.m.cpu.r[t1] >> (8 * b)) & 0xFF) touched.push_back(v - 0x10);
          std::sort(touched.begin(), touched.end());
        }
      }
      // A misaligned lh, lw, sh or sw touches nothing and must be predicted so. The assertion has
      // to stop the test on a mismatch, since front() and back() below need a non-empty list.
      ASSERT_EQ(said, !touched.empty());
      if (!said) continue;
      // For example, lwl at offset 6 moves bytes 4 to 6, so the access starts at data + 4 with
      // length 3, below the address the instruction names.
      EXPECT_EQ(a.vaddr, data + touched.front());
      EXPECT_EQ(a.len, touched.size());
      EXPECT_EQ(touched.back() - touched.front() + 1, touched.size()) << "not one range";
      EXPECT_EQ(a.write, op.store);
    }
  }
}

// A loadable segment with no file bytes, as a linker script with a separate .bss makes: it is
// memory to zero and nothing to copy (the sanitizer build catches a copy from no data).
TEST(Boot, SegmentWithoutFileBytesIsZeroed) {
  emu::Log log;
  emu::Machine m(log);
  // Nonzero filler makes the zeroes checked at the end the work of boot.
  std::memset(m.ram.data() + 0x1000, 0xAB, 0x100);
  emu::BootImage img;
  std::string err;
  ASSERT_TRUE(emu::parse_elf(make_elf(0x80001000, 0x100, {}, 0x80001000), img, err)) << err;
  // The segment must be kept even though it has no file bytes, or its memory would never be
  // zeroed.
  ASSERT_EQ(img.segments.size(), 1u);
  EXPECT_TRUE(img.segments[0].data.empty());
  ASSERT_TRUE(emu::boot(m, img, {}, err)) << err;
  const uint8_t* ram = m.ram.data();
  for (uint32_t a = 0x1000; a < 0x1100; ++a) ASSERT_EQ(ram[a], 0) << std::hex << a;
}

}  // namespace
