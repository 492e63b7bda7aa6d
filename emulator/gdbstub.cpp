// The gdb remote-protocol stub: one gdb connection over TCP on 127.0.0.1, all-stop mode.
// Breakpoints and watchpoints live in the stub (memory is never patched), and the stub
// describes the registers to gdb with a target description, so a bare `target remote` sees
// 32-bit MIPS.
#include "gdbstub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace emu {

namespace {

constexpr int reg_pc = 37;
constexpr int reg_sp = 29;
constexpr int target_regs = 38;  // 0-37 are the target's; 38-71 (floating point) read as 0
constexpr int gdb_regs = 72;

constexpr size_t packet_size = 0x4000;                    // announced to gdb, hex in qSupported
constexpr uint32_t max_mem_chunk = packet_size / 2 - 16;  // an m reply must fit a packet
constexpr size_t max_frame = 4 * packet_size;             // anything longer is garbage
constexpr char ctrl_c = 0x03;

// The target description: gdb's own MIPS feature names, and explicit register numbers, which
// fix the order of the g packet to the classic 72-register layout.
std::string make_target_xml() {
  std::string x =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n<architecture>mips</architecture>\n";
  auto reg = [&x](const std::string& name, int regnum, const char* extra = "") {
    x += "<reg name=\"";
    x += name;
    x += "\" bitsize=\"32\" regnum=\"";
    x += std::to_string(regnum);
    x += '"';
    x += extra;
    x += "/>\n";
  };
  x += "<feature name=\"org.gnu.gdb.mips.cpu\">\n";
  for (int n = 0; n < 32; ++n) reg('r' + std::to_string(n), n);
  reg("lo", 33);
  reg("hi", 34);
  reg("pc", reg_pc, " type=\"code_ptr\"");
  x += "</feature>\n<feature name=\"org.gnu.gdb.mips.cp0\">\n";
  reg("status", 32);
  reg("badvaddr", 35);
  reg("cause", 36);
  x += "</feature>\n<feature name=\"org.gnu.gdb.mips.fpu\">\n";
  for (int n = 0; n < 32; ++n) reg('f' + std::to_string(n), 38 + n, " type=\"ieee_single\"");
  reg("fcsr", 70, " group=\"float\"");
  reg("fir", 71, " group=\"float\"");
  x += "</feature>\n</target>\n";
  return x;
}

const std::string& target_xml() {
  static const std::string xml = make_target_xml();
  return xml;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole of `s` as one hex number of at most 32 bits.
bool parse_hex(std::string_view s, uint32_t& out) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    const int d = hex_digit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

bool parse_hex_bytes(std::string_view s, std::vector<uint8_t>& out) {
  if (s.size() % 2) return false;
  out.resize(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

void append_hex(std::string& out, const uint8_t* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
}

// Registers travel in the target's byte order: little-endian.
void append_reg(std::string& out, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  append_hex(out, b, 4);
}

bool parse_reg(std::string_view s, uint32_t& out) {
  std::vector<uint8_t> b;
  if (s.size() != 8 || !parse_hex_bytes(s, b)) return false;
  out = b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
  return true;
}

// "ADDR,LEN" followed by `end` (or by nothing when end is 0); rest gets what follows end.
bool parse_addr_len(std::string_view s, uint32_t& addr, uint32_t& len, char end,
                    std::string_view* rest = nullptr) {
  const size_t comma = s.find(',');
  const size_t stop = end ? s.find(end, comma) : s.size();
  if (comma == s.npos || stop == s.npos) return false;
  if (!parse_hex(s.substr(0, comma), addr) ||
      !parse_hex(s.substr(comma + 1, stop - comma - 1), len))
    return false;
  if (rest) *rest = end ? s.substr(stop + 1) : std::string_view{};
  return true;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

uint8_t checksum(std::string_view s) {
  unsigned sum = 0;
  for (unsigned char c : s) sum += c;
  return static_cast<uint8_t>(sum);
}

// Binary data in a reply: '$', '#', '}' and '*' (run-length marker) go as '}' then c ^ 0x20.
std::string escape_binary(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      out += '}';
      out += static_cast<char>(c ^ 0x20);
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape_binary(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    out += (s[i] == '}' && i + 1 < s.size()) ? static_cast<char>(s[++i] ^ 0x20) : s[i];
  return out;
}

std::string trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == s.npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

class Stub final : public GdbStub {
 public:
  Stub(GdbTarget& target, int fd) : target_(target), fd_(fd) {}
  ~Stub() override { disconnect(); }

  bool is_breakpoint(uint32_t pc) const override {
    return std::binary_search(breakpoints_.begin(), breakpoints_.end(), pc) ||
           std::binary_search(hw_breakpoints_.begin(), hw_breakpoints_.end(), pc);
  }
  bool has_breakpoints() const override {
    return !breakpoints_.empty() || !hw_breakpoints_.empty();
  }

  bool has_watchpoints() const override { return !watchpoints_.empty(); }
  bool watch_hit(uint32_t vaddr, uint32_t len, bool write) override {
    const uint64_t end = uint64_t{vaddr} + len;
    for (const Watch& w : watchpoints_) {
      if (w.type != Watch::access && (w.type == Watch::write) != write) continue;
      if (end <= w.addr || vaddr >= uint64_t{w.addr} + w.len) continue;
      hit_ = w;
      hit_.addr = std::max(vaddr, w.addr);  // the first watched byte touched
      return true;
    }
    return false;
  }

  Resume stopped(GdbStop why) override {
    if (fd_ < 0) {
      interrupt_ = false;  // the lost connection has been reported
      return Resume::detach;
    }
    if (why == GdbStop::exited) {
      exited(0);
      return Resume::kill;
    }
    interrupt_ = false;
    last_stop_ = why;
    // Only a machine that gdb let run owes it a stop reply; the first stop (before gdb's first
    // resume) is reported when gdb asks with '?'.
    if (running_) {
      running_ = false;
      send_packet(stop_reply());
    }
    std::string packet;
    while (read_packet(packet)) {
      if (std::optional<Resume> r = handle(packet)) return *r;
    }
    disconnect();
    return Resume::detach;
  }

  bool interrupt_requested() override {
    if (fd_ < 0 || interrupt_) return interrupt_;
    if (!fill(0)) {
      // gdb went away: the core calls stopped(), which answers detach.
      interrupt_ = true;
      return true;
    }
    // While the machine runs gdb sends nothing but Ctrl-C (and stray acks); a packet stays
    // queued for the next stop.
    while (!in_.empty() && in_[0] != '$') {
      if (in_[0] == ctrl_c) interrupt_ = true;
      in_.erase(0, 1);
    }
    return interrupt_;
  }

  void exited(int status) override {
    if (fd_ < 0) return;
    if (running_) {
      const uint8_t code = static_cast<uint8_t>(status);
      std::string reply = "W";
      append_hex(reply, &code, 1);
      send_packet(reply, 2000);
    }
    disconnect();
  }

 private:
  void disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    running_ = false;
    breakpoints_.clear();
    hw_breakpoints_.clear();
    watchpoints_.clear();
  }

  // Reads what the socket has: waits up to timeout_ms (-1: for ever, 0: not at all).
  // False when the connection is gone.
  bool fill(int timeout_ms) {
    if (fd_ < 0) return false;
    if (timeout_ms != 0) {  // the running machine's poll costs one system call, not two
      pollfd p{fd_, POLLIN, 0};
      int n;
      while ((n = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
      }
      if (n == 0) return true;
    }
    char buf[4096];
    ssize_t got;
    while ((got = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    if (got > 0) {
      in_.append(buf, static_cast<size_t>(got));
      return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    disconnect();
    return false;
  }

  bool write_all(std::string_view s) {
    while (!s.empty() && fd_ >= 0) {
      const ssize_t n = send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        disconnect();
        return false;
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
    return fd_ >= 0;
  }

  // Sends one packet; in acknowledged mode waits for gdb's '+' and sends again on '-'.
  void send_packet(std::string_view body, int ack_timeout_ms = -1) {
    static constexpr char digits[] = "0123456789abcdef";
    const uint8_t sum = checksum(body);
    std::string frame;
    frame.reserve(body.size() + 4);
    frame += '$';
    frame += body;
    frame += '#';
    frame += digits[sum >> 4];
    frame += digits[sum & 15];
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (!write_all(frame) || !ack_mode_) return;
      for (;;) {
        if (in_.empty()) {
          if (!fill(ack_timeout_ms) || in_.empty()) return;  // gone, or no answer in time
          continue;
        }
        const char c = in_[0];
        if (c == '$') return;  // gdb moved on: take it as acknowledged
        in_.erase(0, 1);
        if (c == '+') return;
        if (c == '-') break;
      }
    }
  }

  void reply(std::string_view body) { send_packet(body); }

  // The next well-formed packet from gdb, acknowledged; a corrupt one is answered '-'.
  bool read_packet(std::string& body) {
    for (;;) {
      const size_t start = in_.find('$');
      if (start == in_.npos) {
        in_.clear();  // acks, Ctrl-C while stopped and noise
      } else {
        in_.erase(0, start);
        const size_t hash = in_.find('#');
        if (hash != in_.npos && hash + 2 < in_.size()) {
          uint32_t sum = 0;
          const bool ok = parse_hex(std::string_view(in_).substr(hash + 1, 2), sum) &&
                          sum == checksum(std::string_view(in_).substr(1, hash - 1));
          body = in_.substr(1, hash - 1);
          in_.erase(0, hash + 3);
          if (ok) {
            if (ack_mode_) write_all("+");
            return fd_ >= 0;
          }
          if (ack_mode_) write_all("-");
          continue;
        }
        if (in_.size() > max_frame) {
          in_.clear();
          if (ack_mode_) write_all("-");
        }
      }
      if (!fill(-1)) return false;
    }
  }

  std::string stop_reply() const {
    std::string r = last_stop_ == GdbStop::interrupted ? "T02" : "T05";
    if (last_stop_ == GdbStop::watchpoint) {
      static constexpr const char* names[] = {"watch", "rwatch", "awatch"};
      char buf[32];
      std::snprintf(buf, sizeof buf, "%s:%x;", names[hit_.type], hit_.addr);
      r += buf;
    }
    r += "25:";
    append_reg(r, target_.read_reg(reg_pc));
    r += ";1d:";
    append_reg(r, target_.read_reg(reg_sp));
    r += ';';
    return r;
  }

  uint32_t read_reg(uint32_t n) const {
    return n < target_regs ? target_.read_reg(static_cast<int>(n)) : 0;
  }

  void write_reg(uint32_t n, uint32_t v) {
    if (n < target_regs) target_.write_reg(static_cast<int>(n), v);  // floating point: ignored
  }

  // Resumes after an optional new pc ("c ADDR", "s ADDR").
  std::optional<Resume> resume(std::string_view arg, Resume how) {
    uint32_t pc;
    if (!arg.empty()) {
      if (!parse_hex(arg, pc)) {
        reply("E01");
        return std::nullopt;
      }
      target_.write_reg(reg_pc, pc);
    }
    running_ = true;
    return how;
  }

  void read_memory(std::string_view args) {
    uint32_t addr, len;
    if (!parse_addr_len(args, addr, len, 0)) return reply("E01");
    len = std::min(len, max_mem_chunk);
    if (addr + uint64_t(len) > 0x100000000ull) len = static_cast<uint32_t>(0x100000000ull - addr);
    std::vector<uint8_t> buf(len);
    uint32_t got = len;
    if (len && !target_.read_mem(addr, buf.data(), len)) {
      // A range that runs into unreadable memory: answer the readable head, as gdb allows.
      got = 0;
      while (got < len && target_.read_mem(addr + got, &buf[got], 1)) ++got;
      if (got == 0) return reply("E14");
    }
    std::string out;
    append_hex(out, buf.data(), got);
    reply(out);
  }

  void write_memory(std::string_view args, bool binary) {
    uint32_t addr, len;
    std::string_view data;
    if (!parse_addr_len(args, addr, len, ':', &data)) return reply("E01");
    std::vector<uint8_t> bytes;
    if (binary) {
      const std::string raw = unescape_binary(data);
      bytes.assign(raw.begin(), raw.end());
    } else if (!parse_hex_bytes(data, bytes)) {
      return reply("E01");
    }
    if (bytes.size() != len) return reply("E01");
    if (len && !target_.write_mem(addr, bytes.data(), len)) return reply("E14");
    reply("OK");
  }

  // Z/z TYPE,ADDR,KIND: 0 software and 1 hardware breakpoints (KIND is the instruction
  // size), 2 write, 3 read and 4 access watchpoints (KIND is the length of the range).
  void breakpoint(std::string_view args, bool insert) {
    uint32_t addr, kind;
    if (args.size() < 2 || args[0] < '0' || args[0] > '4' || args[1] != ',')
      return reply("");  // a type this stub does not know
    if (!parse_addr_len(args.substr(2), addr, kind, 0)) return reply("E01");
    const int type = args[0] - '0';
    if (type <= 1) {
      std::vector<uint32_t>& set = type == 0 ? breakpoints_ : hw_breakpoints_;
      auto at = std::lower_bound(set.begin(), set.end(), addr);
      const bool present = at != set.end() && *at == addr;
      if (insert && !present) set.insert(at, addr);
      if (!insert && present) set.erase(at);
      return reply("OK");
    }
    if (kind == 0 || uint64_t{addr} + kind > 0x100000000ull) return reply("E01");
    const Watch w{static_cast<Watch::Type>(type - 2), addr, kind};
    auto same = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watch& o) {
      return o.type == w.type && o.addr == w.addr && o.len == w.len;
    });
    if (insert) watchpoints_.push_back(w);  // gdb may insert one range twice; each z removes one
    else if (same != watchpoints_.end()) watchpoints_.erase(same);
    reply("OK");
  }

  void write_all_regs(std::string_view data) {
    if (data.size() % 8 || data.size() > gdb_regs * 8u) return reply("E01");
    std::vector<uint32_t> values(data.size() / 8);
    for (size_t i = 0; i < values.size(); ++i)
      if (!parse_reg(data.substr(8 * i, 8), values[i])) return reply("E01");
    for (size_t i = 0; i < values.size(); ++i) write_reg(static_cast<uint32_t>(i), values[i]);
    reply("OK");
  }

  void write_one_reg(std::string_view args) {
    const size_t eq = args.find('=');
    uint32_t n, v;
    if (eq == args.npos || !parse_hex(args.substr(0, eq), n) || n >= gdb_regs ||
        !parse_reg(args.substr(eq + 1), v))
      return reply("E01");
    write_reg(n, v);
    reply("OK");
  }

  void read_one_reg(std::string_view args) {
    uint32_t n;
    if (!parse_hex(args, n) || n >= gdb_regs) return reply("E01");
    std::string out;
    append_reg(out, read_reg(n));
    reply(out);
  }

  // "monitor cp0" lists the CP0 registers; the text goes to gdb's console in O packets.
  void monitor(std::string_view hex) {
    std::vector<uint8_t> raw;
    if (!parse_hex_bytes(hex, raw)) return reply("E01");
    const std::string cmd = trim(std::string(raw.begin(), raw.end()));
    std::string text =
        cmd == "cp0" ? target_.cp0_dump() : "unknown monitor command \"" + cmd + "\"; known: cp0\n";
    if (!text.empty() && text.back() != '\n') text += '\n';
    const size_t chunk = packet_size / 2 - 8;
    for (size_t off = 0; off < text.size(); off += chunk) {
      std::string out = "O";
      append_hex(out, reinterpret_cast<const uint8_t*>(text.data()) + off,
                 std::min(chunk, text.size() - off));
      send_packet(out);
    }
    reply("OK");
  }

  void features(std::string_view args) {
    const std::string_view annex = "target.xml:";
    uint32_t off, len;
    if (!starts_with(args, annex) || !parse_addr_len(args.substr(annex.size()), off, len, 0))
      return reply("E00");
    const std::string_view xml = target_xml();
    if (off >= xml.size()) return reply("l");
    const std::string_view part = xml.substr(off, std::min<size_t>(len, packet_size / 2));
    const bool last = off + part.size() >= xml.size();
    std::string out(1, last ? 'l' : 'm');
    out += escape_binary(part);
    reply(out);
  }

  void query(std::string_view q) {
    if (starts_with(q, "qSupported"))
      return reply("PacketSize=4000;QStartNoAckMode+;qXfer:features:read+");
    if (starts_with(q, "qXfer:features:read:")) return features(q.substr(20));
    if (starts_with(q, "qRcmd,")) return monitor(q.substr(6));
    if (q == "qAttached" || starts_with(q, "qAttached:")) return reply("1");
    if (q == "qC") return reply("QC1");
    if (q == "qfThreadInfo") return reply("m1");
    if (q == "qsThreadInfo") return reply("l");
    if (starts_with(q, "qSymbol")) return reply("OK");
    reply("");
  }

  // One packet from gdb. A value means: leave stopped() with it.
  std::optional<Resume> handle(std::string_view p) {
    if (p.empty()) {
      reply("");
      return std::nullopt;
    }
    const std::string_view args = p.substr(1);
    switch (p[0]) {
      case '?':
        reply(stop_reply());
        break;
      case 'g': {
        std::string out;
        for (uint32_t n = 0; n < gdb_regs; ++n) append_reg(out, read_reg(n));
        reply(out);
        break;
      }
      case 'G':
        write_all_regs(args);
        break;
      case 'p':
        read_one_reg(args);
        break;
      case 'P':
        write_one_reg(args);
        break;
      case 'm':
        read_memory(args);
        break;
      case 'M':
        write_memory(args, false);
        break;
      case 'X':
        write_memory(args, true);
        break;
      case 'c':
        return resume(args, Resume::resume_continue);
      case 's':
        return resume(args, Resume::resume_step);
      case 'Z':
      case 'z':
        breakpoint(args, p[0] == 'Z');
        break;
      case 'H':
      case 'T':  // one thread, always there
        reply("OK");
        break;
      case 'D':
        reply("OK");
        disconnect();
        return Resume::detach;
      case 'k':
        disconnect();
        return Resume::kill;
      case 'v':
        if (starts_with(p, "vKill")) {
          reply("OK");
          disconnect();
          return Resume::kill;
        }
        reply("");  // vCont and the rest: gdb falls back to c and s
        break;
      case 'q':
        query(p);
        break;
      case 'Q':
        if (p == "QStartNoAckMode") {
          reply("OK");  // still acknowledged; from the next packet on, no acks
          ack_mode_ = false;
        } else {
          reply("");
        }
        break;
      default:
        reply("");
        break;
    }
    return std::nullopt;
  }

  struct Watch {
    enum Type : uint8_t { write, read, access } type;  // Z2, Z3, Z4
    uint32_t addr;
    uint32_t len;
  };

  GdbTarget& target_;
  int fd_;
  std::string in_;                        // bytes received and not yet consumed
  std::vector<uint32_t> breakpoints_;     // sorted
  std::vector<uint32_t> hw_breakpoints_;  // sorted
  std::vector<Watch> watchpoints_;
  Watch hit_{};                           // what the last watch_hit() found
  GdbStop last_stop_ = GdbStop::breakpoint;
  bool ack_mode_ = true;
  bool running_ = false;    // gdb resumed the machine and waits for a stop reply
  bool interrupt_ = false;  // Ctrl-C (or a lost connection) seen, not yet reported
};

}  // namespace

std::unique_ptr<GdbStub> GdbStub::listen(GdbTarget& target, int port, std::string& err) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  if (port < 1 || port > 65535) {
    err = "gdb: bad port " + std::to_string(port);
    return nullptr;
  }
  const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) {
    err = std::string("gdb: socket: ") + std::strerror(errno);
    return nullptr;
  }
  const int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(ls, 1) < 0) {
    err = "gdb: cannot listen on " + where + ": " + std::strerror(errno);
    close(ls);
    return nullptr;
  }
  int fd;
  while ((fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
  }
  const int accept_errno = errno;
  close(ls);
  if (fd < 0) {
    err = "gdb: accept on " + where + ": " + std::strerror(accept_errno);
    return nullptr;
  }
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<Stub>(target, fd);
}

}  // namespace emu
