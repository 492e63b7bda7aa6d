// Command-line parsing. Options may come before or after the image; after "--" everything is
// a boot command-line word.
#include "options.h"

#include <cstdint>

namespace emu {

// Digits only: strtoull would also take spaces, signs and a leading-0 octal ("010" as 8).
bool parse_number(const std::string& s, uint64_t& v) {
  // A bare "0x" is too short to count as hexadecimal, so it is read as decimal and refused at the
  // 'x'.
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const int base = hex ? 16 : 10;
  if (s.empty()) return false;
  uint64_t x = 0;
  for (size_t i = hex ? 2 : 0; i < s.size(); ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Tested before multiplying, since x * base + d could wrap. In decimal with x =
    // 1844674407370955161, d = 5 gives exactly UINT64_MAX and passes; with d = 6 the quotient is
    // one lower than x and the number is refused.
    if (x > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    x = x * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Written only on success, so a default the caller has in v survives a refused number.
  v = x;
  return true;
}

namespace {

// --trace bounds: hexadecimal digits, with or without 0x, at most 32 bits.
bool parse_hex32(std::string s, uint32_t& v) {
  // The prefix goes first so that the size limit below counts digits alone. A lone "0x" stays and
  // is refused later, as is an empty bound, which reaches parse_number as "0x".
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.erase(0, 2);
  uint64_t x;
  // Leading zeros count towards the eight digits. The limit is what keeps the cast below from
  // losing bits.
  if (s.size() > 8 || !parse_number("0x" + s, x)) return false;
  v = static_cast<uint32_t>(x);
  return true;
}

// Keeps empty fields, so the result has at least one element: "5::3" gives "5", "" and "3".
// parse_raise thereby refuses a field left empty, while split_words drops such fields.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    // With no separator left, at is npos and substr cuts the huge count down to the rest of the
    // string.
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

bool parse_raise(const std::string& arg, RaiseAt& r, std::string& err) {
  const std::vector<std::string> f = split(arg, ':');
  // Set in advance so that each refusal below carries it. The text stays in err after success too,
  // so err means something only when the result is false.
  err = "--raise-at: expected N:sysint1:BIT[:LEN], N:sysint2:BIT[:LEN] or N:pin:P, got '" + arg + "'";
  if (f.size() < 3 || !parse_number(f[0], r.at)) return false;
  uint64_t bit;
  if (!parse_number(f[2], bit)) return false;
  if (f[1] == "pin") {
    // A pin is latched once (Runner::fire) and has no duration, so a LEN is refused here.
    if (f.size() != 3 || bit > 31) return false;
    r.what = RaiseAt::What::pin;
  } else if (f[1] == "sysint1" || f[1] == "sysint2") {
    if (f.size() > 4 || bit > 15) return false;
    r.what = f[1] == "sysint1" ? RaiseAt::What::sysint1 : RaiseAt::What::sysint2;
    // Without a LEN the default in RaiseAt stands. "5:sysint1:3:" has an empty fourth field and is
    // refused rather than given the default.
    if (f.size() == 4 && (!parse_number(f[3], r.len) || r.len == 0)) return false;
    // Covers the default length as well: Runner::fire schedules the end at the sum of the two, and
    // a wrapped sum would drop the level at once.
    if (r.len > UINT64_MAX - r.at) return false;  // the level must end at a countable time
  } else {
    return false;
  }
  r.bit = static_cast<int>(bit);
  return true;
}

// Appends to out, so repeated --append options add up. There is no quoting: a word containing a
// space can only come from a trailing argument.
void split_words(const std::string& text, std::vector<std::string>& out) {
  for (const std::string& w : split(text, ' ')) {
    if (!w.empty()) out.push_back(w);
  }
}

}  // namespace

const char* usage_text() {
  return "usage: tavro-emu [options] IMAGE.elf [--] [boot command-line words...]\n"
         "  --append TEXT        boot command line (split at spaces)\n"
         "  --serial-out FILE    UART output (default: standard output)\n"
         "  --serial-in FILE     bytes for the UART receive register ('-': standard input)\n"
         "  --max-insns N        stop after N instructions (exit status 13)\n"
         "  --png FILE           write the panel as PNG when the run ends\n"
         "  --png-at N:FILE      write the panel as PNG at instruction N (repeatable)\n"
         "  --buttons FILE       scripted button presses\n"
         "  --strict-icache      decoded instructions stay until an I-cache invalidate\n"
         "  --reboot             boot again on a restart instead of ending the run\n"
         "  --raise-at N:WHAT[:LEN]  raise sysint1:BIT, sysint2:BIT or pin:P at instruction N\n"
         "  --gdb PORT           wait for gdb on 127.0.0.1:PORT\n"
         "  --trace LO-HI        log every instruction with LO <= pc <= HI (hex)\n"
         "  --profile FILE       count the instructions run at each address; at the end write\n"
         "                       \"ADDRESS COUNT\" lines (hex, decimal) to FILE, most run first\n"
         "  --log FILE           the emulator's own log (default: standard error)\n"
         "  --window, --no-window, --scale N, --realtime\n"
         "  --stats              print counters at the end\n"
         "Numbers are decimal, or hexadecimal after 0x (\"010\" is ten).\n";
}

bool parse_options(const std::vector<std::string>& args, Options& o, std::string& err) {
  // Held back until the end so that --append words come first wherever the option stands: IMAGE
  // quiet --append "a b" gives a, b, quiet.
  std::vector<std::string> trailing;
  bool have_image = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // None of these words can become the image, which must therefore stand before the "--".
      trailing.insert(trailing.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // An empty argument or a lone "-" counts as a plain word, not as an option.
    if (a.size() < 2 || a[0] != '-') {
      if (!have_image) {
        o.image = a;
        have_image = true;
      } else {
        trailing.push_back(a);
      }
      continue;
    }
    // Moves i onto the value, so the loop's own increment then passes over it. The next argument
    // is taken whatever it looks like, even "--stats". The reference a stays on the option, so
    // messages still name it.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        err = a + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string v;
    uint64_t n;
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--append") {
      if (!value(v)) return false;
      split_words(v, o.words);
    } else if (a == "--serial-out") {
      if (!value(o.serial_out)) return false;
    } else if (a == "--serial-in") {
      if (!value(o.serial_in)) return false;
    } else if (a == "--max-insns") {
      if (!value(v)) return false;
      if (!parse_number(v, n) || n == 0) {
        err = "--max-insns: expected a positive number, got '" + v + "'";
        return false;
      }
      o.max_insns = n;
    } else if (a == "--png") {
      if (!value(o.png)) return false;
    } else if (a == "--png-at") {
      if (!value(v)) return false;
      // Splits at the first colon, so the path may contain more: "100:a:b.png" means instruction
      // 100 and file "a:b.png".
      const size_t colon = v.find(':');
      PngAt p;
      if (colon == std::string::npos || !parse_number(v.substr(0, colon), p.at) ||
          colon + 1 == v.size()) {
        err = "--png-at: expected N:FILE, got '" + v + "'";
        return false;
      }
      p.path = v.substr(colon + 1);
      o.png_at.push_back(p);
    } else if (a == "--buttons") {
      if (!value(o.buttons)) return false;
    } else if (a == "--strict-icache") {
      o.strict_icache = true;
    } else if (a == "--reboot") {
      o.reboot = true;
    } else if (a == "--raise-at") {
      if (!value(v)) return false;
      RaiseAt r;
      if (!parse_raise(v, r, err)) return false;
      o.raises.push_back(r);
    } else if (a == "--gdb") {
      if (!value(v)) return false;
      // Zero is refused because a gdb_port of 0 means that no debugger was asked for.
      if (!parse_number(v, n) || n == 0 || n > 65535) {
        err = "--gdb: expected a TCP port, got '" + v + "'";
        return false;
      }
      o.gdb_port = static_cast<int>(n);
    } else if (a == "--trace") {
      if (!value(v)) return false;
      const size_t dash = v.find('-');
      if (dash == std::string::npos || !parse_hex32(v.substr(0, dash), o.trace_lo) ||
          !parse_hex32(v.substr(dash + 1), o.trace_hi) || o.trace_lo > o.trace_hi) {
        err = "--trace: expected LO-HI in hexadecimal, got '" + v + "'";
        return false;
      }
      o.trace = true;
    } else if (a == "--profile") {
      if (!value(o.profile)) return false;
    } else if (a == "--log") {
      if (!value(o.log)) return false;
    } else if (a == "--window") {
      o.window = Options::Window::on;
    } else if (a == "--no-window") {
      o.window = Options::Window::off;
    } else if (a == "--scale") {
      if (!value(v)) return false;
      if (!parse_number(v, n) || n < 1 || n > 16) {
        err = "--scale: expected 1 to 16, got '" + v + "'";
        return false;
      }
      o.scale = static_cast<int>(n);
    } else if (a == "--realtime") {
      o.realtime = true;
    } else if (a == "--stats") {
      o.stats = true;
    } else {
      err = "unknown option " + a;
      return false;
    }
  }
  // Help needs no image, but it is looked at only after the whole line has parsed, so a bad option
  // beside --help is still an error.
  if (o.help) return true;
  if (!have_image) {
    err = "no image given";
    return false;
  }
  o.words.insert(o.words.end(), trailing.begin(), trailing.end());
  return true;
}

}  // namespace emu
