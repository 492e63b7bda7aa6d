// The gdb stub against a fake machine, driven by a client that speaks the remote protocol.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "fake_machine.h"

namespace {

using emu::GdbStub;
using emufront_test::FakeMachine;
using emufront_test::RunResult;

// Speaks the gdb remote protocol over a loopback TCP socket and compares the stub's replies,
// mostly byte for byte, with what is expected. The fixture runs the stub and run_machine on a
// second thread, connects to it, and hands the test a Client that frames, acknowledges and unpacks
// packets. Machine state may be inspected from the test thread because FakeMachine locks its own
// accessors, but the run result may be read only through finish(), which closes the socket and
// joins the thread.
std::string frame(std::string_view body) {
  // The checksum is the sum of the body bytes modulo 256: "OK" is 0x4f + 0x4b = 0x9a, giving
  // "$OK#9a". The bytes are taken as unsigned so that values from 0x80 up are not sign-extended.
  unsigned sum = 0;
  for (unsigned char c : body) sum += c;
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xff);
  return "$" + std::string(body) + tail;
}

// Register values travel as target memory would hold them, lowest byte first: 0x80001000 becomes
// "00100080".
std::string le_hex(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff,
                v >> 24);
  return buf;
}

std::string hex_text(std::string_view s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Takes two digits at a time and ignores an odd one at the end. std::stoi throws if a pair does
// not start with a hex digit, which fails the test.
std::string unhex_text(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// gdb's side of the wire. Every read gives up after 10 s so that a broken stub fails the test
// instead of hanging it.
class Client {
 public:
  // Takes ownership of the descriptor. close() resets it to -1, so the destructor does nothing
  // after an explicit close.
  explicit Client(int fd) : fd_(fd) {}
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send_raw(std::string_view s) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion; without it
    // SIGPIPE would kill the whole test program.
    ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }

  // -1 on end of stream or time-out.
  int get_char() {
    // One recv may bring an ack together with the packet after it, so bytes are kept here and
    // handed out singly; the socket is read only when all have been used.
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return -1;
      char tmp[4096];
      const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return -1;
      buf_.assign(tmp, static_cast<size_t>(n));
    }
    // The cast keeps a 0xff byte apart from the -1 that means end of stream.
    return static_cast<unsigned char>(buf_[pos_++]);
  }

  // The next packet's body, acknowledged; nullopt when the stream ended first.
  std::optional<std::string> get_packet() {
    int c;
    // Everything before the '$' is kept, so that a test can tell whether stray acks arrived.
    skipped_.clear();
    while ((c = get_char()) != '$') {
      if (c < 0) return std::nullopt;
      skipped_ += static_cast<char>(c);
    }
    std::string body;
    while ((c = get_char()) != '#') {
      if (c < 0) return std::nullopt;
      body += static_cast<char>(c);
    }
    std::string sum;
    for (int i = 0; i < 2; ++i) {
      if ((c = get_char()) < 0) return std::nullopt;
      sum += static_cast<char>(c);
    }
    // frame(body) is '$', the body, '#' and two digits, so the digits start at body.size() + 2.
    // They are compared as text, which also demands lower case.
    EXPECT_EQ(sum, frame(body).substr(body.size() + 2)) << "bad checksum on " << body;
    if (ack_) send_raw("+");
    return body;
  }

  // With acks on, this consumes the stub's '+' itself, leaving the reply as the next thing to
  // read. The ack must be the very next byte, so earlier replies have to be read first.
  void send_packet(std::string_view body) {
    send_raw(frame(body));
    if (ack_) {
      EXPECT_EQ(get_char(), '+') << "no ack for " << body;
    }
  }

  // The substitute text makes a lost connection show up as an ordinary mismatch in the calling
  // test.
  std::string ask(std::string_view body) {
    send_packet(body);
    return get_packet().value_or("<connection closed>");
  }

  // Changes this side only: no '+' is sent or awaited any more. The stub keeps its own mode until
  // it is told QStartNoAckMode.
  void no_ack() { ack_ = false; }
  // What came before the last packet ('+' and '-' belong there, not in no-ack mode).
  const std::string& skipped() const { return skipped_; }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool ack_ = true;
  std::string skipped_;
};

// Runs the stub and the fake core on a thread of their own; the test is gdb.
class GdbStubTest : public ::testing::Test {
 protected:
  // The limit is set high so that these tests end through the debugger and not by running out of
  // instructions.
  void SetUp() override { start(200'000'000); }

  void start(uint64_t limit) {
    const int port = emufront_test::free_port();
    ASSERT_GT(port, 0);
    // The stub is created, used and destroyed on this thread; the test thread reaches it only
    // through the socket.
    core_ = std::thread([this, port, limit] {
      std::string err;
      std::unique_ptr<GdbStub> stub = GdbStub::listen(machine_, port, err);
      if (!stub) {
        // The text is written before the atomic flag is set, so once the connect loop sees the
        // flag it can read the text.
        listen_error_ = err;
        listen_failed_ = true;
        return;
      }
      result_ = emufront_test::run_machine(*stub, machine_, limit);
    });
    // The thread may not be listening yet, so connecting is retried every 10 ms, up to 500 times
    // or about 5 s, and given up early if listen failed.
    for (int tries = 0; tries < 500 && !listen_failed_; ++tries) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        const int one = 1;  // as gdb does: an ack and the next packet go out at once
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Built in place: a temporary Client would close the descriptor when it was destroyed.
        client_.emplace(fd);
        return;
      }
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "no connection to the stub: " << listen_error_;
  }

  // Ends the run (gdb going away is a detach) and returns what the core saw.
  RunResult finish() {
    // The socket is closed before the join because the core may be blocked in the stub waiting for
    // a packet; with the connection open the join could wait forever. A second call is harmless,
    // as TearDown makes one after tests that already finished. client_ is empty if SetUp failed.
    if (client_) client_->close();
    if (core_.joinable()) core_.join();
    return result_;
  }

  void TearDown() override { finish(); }

  Client& gdb() { return *client_; }

  // The core thread uses machine_ and result_ by reference, so it has to be joined before the
  // fixture is destroyed; destroying a joinable std::thread would also terminate the program.
  FakeMachine machine_;
  std::thread core_;
  std::atomic<bool> listen_failed_ = false;
  std::string listen_error_;
  RunResult result_;
  std::optional<Client> client_;
};

TEST_F(GdbStubTest, AnnouncesItselfAndReportsTheFirstStopOnlyWhenAsked) {
  EXPECT_NE(
      gdb().ask("qSupported:multiprocess+;swbreak+;xmlRegisters=i386").find("PacketSize=4000"),
      std::string::npos);
  // T05 is a stop with signal 5, followed by pairs of hex register number and value: 25 is 37, the
  // pc, and 1d is 29, the sp. The whole reply is "T0525:00100080;1d:0000ff80;".
  EXPECT_EQ(gdb().ask("?"), "T0525:" + le_hex(emufront_test::ram_base) +
                                ";1d:" + le_hex(emufront_test::initial_sp) + ";");
}

TEST_F(GdbStubTest, SmallQueriesHaveFixedAnswers) {
  // An empty answer is the protocol's way of saying "not supported". Register numbers are hex, so
  // p48 asks for 72, one past the last of the 72 registers, and gets an error.
  const std::pair<const char*, const char*> table[] = {
      {"qAttached", "1"},    {"qAttached:1", "1"},  {"qC", "QC1"},  {"qfThreadInfo", "m1"},
      {"qsThreadInfo", "l"}, {"Hg0", "OK"},         {"vCont?", ""}, {"vMustReplyEmpty", ""},
      {"qFrobnicate", ""},   {"Z5,80001000,4", ""}, {"p48", "E01"}, {"mzz,4", "E01"},
  };
  for (const auto& [ask, answer] : table) EXPECT_EQ(gdb().ask(ask), answer) << ask;
}

TEST_F(GdbStubTest, ReadsAllRegistersInGdbOrderLittleEndian) {
  // FakeMachine answers poison for numbers from 38 up, so the zeros checked at the end must come
  // from the stub itself.
  const std::string g = gdb().ask("g");
  ASSERT_EQ(g.size(), 72u * 8);
  auto reg = [&](int n) { return g.substr(8 * n, 8); };
  EXPECT_EQ(reg(0), "00000000");
  EXPECT_EQ(reg(4), "78563412");
  EXPECT_EQ(reg(29), le_hex(emufront_test::initial_sp));
  EXPECT_EQ(reg(32), le_hex(emufront_test::initial_status));
  EXPECT_EQ(reg(33), le_hex(0x10203040));
  EXPECT_EQ(reg(34), le_hex(0x50607080));
  EXPECT_EQ(reg(36), le_hex(0x8000));
  EXPECT_EQ(reg(37), "00100080");
  // Floating point, fcsr and fir are not the target's: zero, never asked of it.
  for (int n = 38; n < 72; ++n) EXPECT_EQ(reg(n), "00000000") << n;
}

TEST_F(GdbStubTest, ReadsAndWritesRegisters) {
  // 0x25 is 37, the pc; 0x47 below is 71, the last register there is.
  EXPECT_EQ(gdb().ask("p25"), "00100080");
  EXPECT_EQ(gdb().ask("p4"), "78563412");
  EXPECT_EQ(gdb().ask("p47"), "00000000");
  EXPECT_EQ(gdb().ask("P4=efbeadde"), "OK");
  EXPECT_EQ(gdb().ask("p4"), "efbeadde");
  EXPECT_EQ(machine_.reg(4), 0xdeadbeefu);
  EXPECT_EQ(gdb().ask("P26=0000803f"), "OK");  // f0: accepted, dropped
  EXPECT_EQ(gdb().ask("p26"), "00000000");
  // A value must be eight digits; four are refused, and so is a register number of 72.
  EXPECT_EQ(gdb().ask("P4=1234"), "E01");
  EXPECT_EQ(gdb().ask("P48=00000000"), "E01");

  // Register n sits at digit 8 * n of the dump. Two registers are changed and the rest go back as
  // they were read, which is why register 4 must still hold 0xdeadbeef afterwards.
  std::string g = gdb().ask("g");
  ASSERT_EQ(g.size(), 72u * 8);
  g.replace(5 * 8, 8, "44332211");
  g.replace(37 * 8, 8, "20100080");
  EXPECT_EQ(gdb().ask("G" + g), "OK");
  EXPECT_EQ(machine_.reg(5), 0x11223344u);
  EXPECT_EQ(machine_.reg(37), 0x80001020u);
  EXPECT_EQ(machine_.reg(4), 0xdeadbeefu);
  EXPECT_EQ(gdb().ask("G" + g.substr(0, 13)), "E01");
}

TEST_F(GdbStubTest, ReadsMemoryUpToTheFirstUnreadableByte) {
  EXPECT_EQ(gdb().ask("m80001000,8"), "0100422401004224");
  // RAM ends at 0x80001000 + 0x4000 = 0x80005000, so only four of the eight bytes exist. A short
  // reply is right here; the error is for a range whose first byte cannot be read.
  EXPECT_EQ(gdb().ask("m80004ffc,8"), "01004224");  // the last word, then nothing
  EXPECT_EQ(gdb().ask("m10,4"), "E14");
  // The request is cut to 0x2000 - 16 = 8176 bytes, or 16352 digits, which stays below the
  // announced packet size of 0x4000 = 16384.
  EXPECT_EQ(gdb().ask("m80001000,100000").size(), 2u * (0x2000 - 16));  // what fits a packet
}

TEST_F(GdbStubTest, WritesMemoryFromHexAndFromEscapedBinary) {
  EXPECT_EQ(gdb().ask("M80001100,4:deadbeef"), "OK");
  EXPECT_EQ(gdb().ask("m80001100,4"), "deadbeef");
  // '#', '$', '}' and '*' travel escaped as '}' and the byte XOR 0x20.
  EXPECT_EQ(gdb().ask("X80001200,5:}\x03}\x04}]}\x0a"
                      "A"),
            "OK");
  // 03, 04, 5d and 0a XOR 20 give 23, 24, 7d and 2a, and the plain 'A' is 41. The length of 5
  // counts decoded bytes, not the nine sent. The literal above is split because "\x0aA" would be
  // read as one hex escape.
  EXPECT_EQ(gdb().ask("m80001200,5"), "23247d2a41");
  EXPECT_EQ(gdb().ask("X80001200,0:"), "OK");
  // An address outside RAM gives E14, while a length that disagrees with the data, or bad hex,
  // gives E01.
  EXPECT_EQ(gdb().ask("M10,2:0102"), "E14");
  EXPECT_EQ(gdb().ask("M80001100,4:0102"), "E01");
  EXPECT_EQ(gdb().ask("M80001100,1:zz"), "E01");
  // ram() returns a copy indexed from ram_base, so 0x80001100 is at 0x100.
  const std::vector<uint8_t> ram = machine_.ram();
  EXPECT_EQ(ram[0x100], 0xde);
  EXPECT_EQ(ram[0x103], 0xef);
  EXPECT_EQ(ram[0x204], 'A');
}

TEST_F(GdbStubTest, ContinueStopsAtABreakpointWithoutTouchingMemory) {
  EXPECT_EQ(gdb().ask("Z0,80001010,4"), "OK");
  EXPECT_EQ(gdb().ask("Z0,80001010,4"), "OK");  // twice is once
  EXPECT_EQ(gdb().ask("m80001010,4"), "01004224");
  // Four instructions run, 0x80001000 to 0x8000100c; the one at the breakpoint does not.
  EXPECT_EQ(gdb().ask("c"), "T0525:10100080;1d:0000ff80;");
  EXPECT_EQ(machine_.reg(2), emufront_test::initial_v0 + 4);

  // A single removal must undo both insertions. run_machine checks breakpoints even on the first
  // instruction after a resume, so a leftover one would stop the next continue at once, still at
  // 0x80001010.
  EXPECT_EQ(gdb().ask("z0,80001010,4"), "OK");
  EXPECT_EQ(gdb().ask("Z0,80001030,4"), "OK");
  EXPECT_EQ(gdb().ask("c"), "T0525:30100080;1d:0000ff80;");
  // Continue with an address moves the pc first: from 0x80001020 it is four instructions to the
  // breakpoint. The total of 16 is 4 to the first stop, 8 to the second and 4 here.
  EXPECT_EQ(gdb().ask("c80001020"), "T0525:30100080;1d:0000ff80;");
  EXPECT_EQ(machine_.reg(2), emufront_test::initial_v0 + 4 + 8 + 4);
}

TEST_F(GdbStubTest, WatchpointsStopBeforeAnAccessOfTheirKind) {
  machine_.set_access(0x80001008, {0x80002000, 4, false});  // lw of the watched word
  machine_.set_access(0x80001010, {0x80002002, 1, true});   // sb into its third byte
  machine_.set_access(0x80001018, {0x80002004, 4, true});   // sw of the next word
  const std::string tail = ";1d:" + le_hex(emufront_test::initial_sp) + ";";

  // Write: the load goes by, the byte store inside the range stops the machine before it.
  EXPECT_EQ(gdb().ask("Z2,80002000,4"), "OK");
  // The watch address is an ordinary hex number, high digit first, unlike the register values
  // after it, which are in memory order.
  EXPECT_EQ(gdb().ask("c"), "T05watch:80002002;25:" + le_hex(0x80001010) + tail);
  EXPECT_EQ(machine_.reg(2), emufront_test::initial_v0 + 4) << "1000-100c ran, 1010 did not";
  // Asking again must repeat the watch address too, not just the registers.
  EXPECT_EQ(gdb().ask("?"), "T05watch:80002002;25:" + le_hex(0x80001010) + tail);
  EXPECT_EQ(gdb().ask("z2,80002000,4"), "OK");

  // Read: the load stops, the stores do not.
  EXPECT_EQ(gdb().ask("Z3,80002000,4"), "OK");
  // Restarting from the base puts the load at 0x80001008 back in the machine's path.
  EXPECT_EQ(gdb().ask("c80001000"), "T05rwatch:80002000;25:" + le_hex(0x80001008) + tail);
  EXPECT_EQ(gdb().ask("z3,80002000,4"), "OK");

  // Access, over the last byte of one word and the first of the next: the load at 1008 is
  // where the machine resumes (not checked again), the byte store misses, the word store hits
  // and the address reported is the first watched byte it touches.
  EXPECT_EQ(gdb().ask("Z4,80002003,2"), "OK");
  EXPECT_EQ(gdb().ask("c"), "T05awatch:80002004;25:" + le_hex(0x80001018) + tail);
  EXPECT_EQ(gdb().ask("z4,80002003,2"), "OK");

  // A hardware breakpoint is a breakpoint; with the watchpoints gone the stores run on.
  EXPECT_EQ(gdb().ask("Z1,80001030,4"), "OK");
  EXPECT_EQ(gdb().ask("c"), "T0525:" + le_hex(0x80001030) + tail);
  EXPECT_EQ(gdb().ask("z1,80001030,4"), "OK");

  // Inserted twice, removed once: still watched.
  EXPECT_EQ(gdb().ask("Z2,80002004,4"), "OK");
  EXPECT_EQ(gdb().ask("Z2,80002004,4"), "OK");
  EXPECT_EQ(gdb().ask("z2,80002004,4"), "OK");
  // Unlike breakpoints, watchpoints are counted: one removal for two insertions leaves one. The
  // byte store at 0x80001010 touches 0x80002002, outside this range, so the stop comes at the word
  // store.
  EXPECT_EQ(gdb().ask("c80001000"), "T05watch:80002004;25:" + le_hex(0x80001018) + tail);

  // In order: a zero length, a range running past the top of the 32-bit address space, no length
  // at all, and an address that is not hex.
  for (const char* bad : {"Z2,80002000,0", "Z3,ffffffff,2", "Z4,80002000", "Z2,zz,4"})
    EXPECT_EQ(gdb().ask(bad), "E01") << bad;
}

TEST_F(GdbStubTest, StepRunsOneInstruction) {
  EXPECT_EQ(gdb().ask("s"), "T0525:04100080;1d:0000ff80;");
  // A step may also name its start: the instruction at 0x80001200 runs and the pc ends at
  // 0x80001204.
  EXPECT_EQ(gdb().ask("s80001200"), "T0525:04120080;1d:0000ff80;");
  EXPECT_EQ(machine_.reg(2), emufront_test::initial_v0 + 2);
  EXPECT_EQ(gdb().ask("?"), "T0525:04120080;1d:0000ff80;");
}

TEST_F(GdbStubTest, CtrlCInterruptsTheRunningMachine) {
  gdb().send_packet("c");
  // The interrupt is a bare byte outside any packet. It is sent after send_packet has taken the
  // ack for "c", so the next thing to arrive is the stop reply.
  gdb().send_raw("\x03");
  const std::optional<std::string> stop = gdb().get_packet();
  ASSERT_TRUE(stop);
  // Signal 2 is SIGINT. Where the machine stops depends on timing, so the pc is compared with the
  // machine's own register, which holds still while the stub waits for commands.
  EXPECT_EQ(stop->substr(0, 6), "T0225:");
  EXPECT_EQ(stop->substr(6, 8), le_hex(machine_.reg(37)));
  EXPECT_EQ(gdb().ask("p4"), "78563412") << "stub answers again after the stop";
}

TEST_F(GdbStubTest, CorruptPacketIsRefusedAndTheResendAnswered) {
  // The right checksum is 56. A packet refused with '-' gets no answer, so the resend sees its own
  // '+' and a single reply.
  gdb().send_raw("$m80001000,4#00");
  EXPECT_EQ(gdb().get_char(), '-');
  EXPECT_EQ(gdb().ask("m80001000,4"), "01004224");
}

TEST_F(GdbStubTest, ReplyIsSentAgainWhenGdbRefusesIt) {
  gdb().send_raw(frame("p25"));
  EXPECT_EQ(gdb().get_char(), '+');
  // Switching acks off here stops get_packet from sending '+' by itself; the stub stays in ack
  // mode and still waits for one. The '-' makes it send the same reply again, and the final '+'
  // settles it.
  gdb().no_ack();  // take the reply without acking it, then refuse it
  EXPECT_EQ(gdb().get_packet(), "00100080");
  gdb().send_raw("-");
  EXPECT_EQ(gdb().get_packet(), "00100080");
  gdb().send_raw("+");
}

TEST_F(GdbStubTest, NoAckModeDropsAcknowledgements) {
  EXPECT_EQ(gdb().ask("QStartNoAckMode"), "OK");
  // This comes after the exchange above because the request and its OK are still acknowledged in
  // the old mode.
  gdb().no_ack();
  gdb().send_raw(frame("p4"));
  EXPECT_EQ(gdb().get_packet(), "78563412");
  EXPECT_EQ(gdb().skipped(), "") << "no '+' in no-ack mode";
  gdb().send_raw(frame("p25"));
  EXPECT_EQ(gdb().get_packet(), "00100080");
  EXPECT_EQ(gdb().skipped(), "");
}

TEST_F(GdbStubTest, MonitorCp0PrintsTheTargetsListing) {
  gdb().send_packet("qRcmd," + hex_text("cp0"));
  std::string text;
  std::optional<std::string> p = gdb().get_packet();
  // Console text arrives as packets of 'O' and hex digits. The closing "OK" starts with 'O' as
  // well, so it has to be ruled out first.
  for (; p && *p != "OK" && (*p)[0] == 'O'; p = gdb().get_packet()) text += unhex_text(p->substr(1));
  EXPECT_EQ(p, "OK");
  EXPECT_EQ(text, emufront_test::cp0_text);

  gdb().send_packet("qRcmd," + hex_text("reset"));
  p = gdb().get_packet();
  ASSERT_TRUE(p && (*p)[0] == 'O');
  // An unknown command gets a text that mentions cp0, and still ends with OK.
  EXPECT_NE(unhex_text(p->substr(1)).find("cp0"), std::string::npos);
  EXPECT_EQ(gdb().get_packet(), "OK");
}

TEST_F(GdbStubTest, TargetDescriptionNamesAll72RegistersAsMips32) {
  std::string xml;
  for (uint32_t off = 0;; off += 0x100) {
    char req[64];
    // Offset and length are hex, so each request asks for 256 characters. 'm' marks a piece with
    // more to come and 'l' the last one.
    std::snprintf(req, sizeof req, "qXfer:features:read:target.xml:%x,100", off);
    const std::string r = gdb().ask(req);
    ASSERT_FALSE(r.empty());
    ASSERT_TRUE(r[0] == 'm' || r[0] == 'l') << r;
    xml += r.substr(1);
    if (r[0] == 'l') break;
    // Keeps a stub that never sends 'l' from looping here forever.
    ASSERT_LT(off, 0x10000u);
  }
  size_t regs = 0;
  for (size_t at = 0; (at = xml.find("<reg ", at)) != std::string::npos; ++at) ++regs;
  EXPECT_EQ(regs, 72u);
  EXPECT_EQ(xml.find("bitsize=\"64\""), std::string::npos);
  EXPECT_NE(xml.find("<architecture>mips</architecture>"), std::string::npos);
  // The description numbers registers in decimal, so this is the pc, which is 25 in packets.
  EXPECT_NE(xml.find("regnum=\"37\""), std::string::npos);
  EXPECT_EQ(xml.substr(xml.size() - 10), "</target>\n");
  EXPECT_EQ(gdb().ask("qXfer:features:read:other.xml:0,100"), "E00");
}

TEST_F(GdbStubTest, DetachLetsTheMachineRunOnWithoutBreakpoints) {
  EXPECT_EQ(gdb().ask("Z0,80001010,4"), "OK");
  EXPECT_EQ(gdb().ask("D"), "OK");
  // run_machine returns as soon as it sees the detach, so breakpoints_left tells whether the stub
  // had dropped its breakpoints by then.
  const RunResult r = finish();
  EXPECT_EQ(r.how, GdbStub::Resume::detach);
  EXPECT_FALSE(r.breakpoints_left);
}

TEST_F(GdbStubTest, KillEndsTheRun) {
  gdb().send_packet("k");
  // The '+' for "k" was taken by send_packet; after it there is no reply, only the end of the
  // stream.
  EXPECT_EQ(gdb().get_char(), -1) << "connection closed";
  EXPECT_EQ(finish().how, GdbStub::Resume::kill);
}

TEST_F(GdbStubTest, LostConnectionWhileRunningIsADetach) {
  gdb().send_packet("c");
  // Closing the socket is the only signal. With no breakpoints set, the core notices through its
  // poll every 1000 instructions, so a count below the limit shows that it did not just run to the
  // end.
  const RunResult r = finish();
  EXPECT_EQ(r.how, GdbStub::Resume::detach);
  EXPECT_LT(r.instructions, 200'000'000u);
}

class GdbStubExitTest : public GdbStubTest {
 protected:
  void SetUp() override { start(5000); }
};

TEST_F(GdbStubExitTest, EndOfRunIsReportedWithItsStatus) {
  // run_machine calls exited(13) at the limit, and 13 is 0d in hex.
  EXPECT_EQ(gdb().ask("c"), "W0d");
  EXPECT_EQ(gdb().get_char(), -1) << "connection closed";
  EXPECT_EQ(finish().instructions, 5000u);
}

TEST(GdbStubListen, RefusesABusyPortAndABadOne) {
  const int port = emufront_test::free_port();
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // free_port() has closed its own socket, so the port is taken again here and kept occupied while
  // the stub tries it.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(s, 1), 0);
  FakeMachine m;
  std::string err;
  EXPECT_EQ(GdbStub::listen(m, port, err), nullptr);
  EXPECT_NE(err.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << err;
  EXPECT_NE(err.find("in use"), std::string::npos) << err;
  close(s);
  err.clear();
  // Ports end at 65535.
  EXPECT_EQ(GdbStub::listen(m, 70000, err), nullptr);
  EXPECT_FALSE(err.empty());
}

}  // namespace
