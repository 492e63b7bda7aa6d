// The run loop and everything around it.
#include "runner.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "decode.h"
#include "gdb_target.h"
#include "png.h"

namespace emu {

namespace {

constexpr uint64_t poll_period = uint64_t{1} << 21;  // instructions between looks outside
constexpr uint64_t never = UINT64_MAX;
constexpr const char* halt_marker = "** You can safely turn off the power";
constexpr const char* panic_marker = "Kernel panic: ";

volatile std::sig_atomic_t g_stop_signal = 0;
extern "C" void on_stop_signal(int) { g_stop_signal = 1; }

// The terminal the UART reads from is raw while the run lasts: bytes as they are typed, no
// echo (the guest echoes). Ctrl-C still ends the run. The settings come back at the end, at
// exit() and on the signals that end the process.
int g_tty_fd = -1;
termios g_tty_saved{};

void restore_tty() {
  if (g_tty_fd >= 0) tcsetattr(g_tty_fd, TCSANOW, &g_tty_saved);
}

extern "C" void on_fatal_signal(int sig) {
  restore_tty();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void make_tty_raw(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return;
  g_tty_saved = t;
  g_tty_fd = fd;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    std::atexit(restore_tty);
    for (int sig : {SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
      std::signal(sig, on_fatal_signal);
    }
  }
}

// The descriptor of a terminal that --serial-in names, else -1 (the input is then read whole).
int serial_in_terminal(const std::string& name) {
  if (name == "-") return isatty(0) ? 0 : -1;
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (isatty(fd)) return fd;
  ::close(fd);
  return -1;
}

// The kernel reads panic= with base 0 (0x hex, leading 0 octal) and stops at the first
// character that is not a digit of the base.
int32_t parse_panic_timeout(const std::vector<std::string>& words) {
  int32_t value = 0;
  for (const std::string& w : words) {
    if (w.rfind("panic=", 0) != 0) continue;
    const char* s = w.c_str() + 6;
    unsigned base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s += 2;
    } else if (s[0] == '0') {
      base = 8;
    }
    uint32_t v = 0;
    for (;; ++s) {
      unsigned d;
      if (*s >= '0' && *s <= '9') d = static_cast<unsigned>(*s - '0');
      else if (*s >= 'a' && *s <= 'f') d = static_cast<unsigned>(*s - 'a' + 10);
      else if (*s >= 'A' && *s <= 'F') d = static_cast<unsigned>(*s - 'A' + 10);
      else break;
      if (d >= base) break;
      v = v * base + d;
    }
    value = static_cast<int32_t>(v);
  }
  return value;
}

// Whether `path` can be opened for writing, without leaving a file behind or changing one that
// is there. A FIFO without a reader is refused rather than waited for.
bool check_writable(const std::string& path, std::string& err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return true;
  }
  if (errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  err = "cannot write " + path + ": " + std::strerror(errno);
  return false;
}

bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

Runner::Runner(Options options) : opt_(std::move(options)) {}

Runner::~Runner() {
  if (g_tty_fd >= 0) {
    restore_tty();
    if (g_tty_fd > 2) ::close(g_tty_fd);
    g_tty_fd = -1;
  }
  if (serial_out_) {
    std::fflush(serial_out_);
    if (serial_out_owned_) std::fclose(serial_out_);
  }
}

int Runner::error(const std::string& message) {
  log_.printf("error: %s", message.c_str());
  return exit_bad_input;
}

void Runner::schedule(uint64_t at, Kind kind, size_t index) {
  events_.push(Event{at, seq_++, kind, index});
}

bool Runner::setup() {
  std::string err;
  std::vector<uint8_t> file;
  if (!read_file(opt_.image, file, err) || !parse_elf(file, image_, err)) {
    if (err.rfind("cannot", 0) != 0) err = opt_.image + ": " + err;
    status_ = error(err);
    return false;
  }
  // A picture that cannot be written is refused now, not after a long run.
  std::vector<std::string> pictures;
  if (!opt_.png.empty()) pictures.push_back(opt_.png);
  for (const PngAt& p : opt_.png_at) pictures.push_back(p.path);
  for (const std::string& path : pictures) {
    if (!check_writable(path, err)) {
      status_ = error(err);
      return false;
    }
  }
  if (opt_.serial_out.empty()) {
    serial_out_ = stdout;
    serial_out_name_ = "standard output";
    if (stdout_closed_) {  // the whole stream would be lost
      status_ = error("cannot write the serial output to standard output: " +
                      std::string(std::strerror(EBADF)));
      return false;
    }
  } else {
    serial_out_name_ = opt_.serial_out;
    serial_out_ = std::fopen(opt_.serial_out.c_str(), "wb");
    if (!serial_out_) {
      status_ = error("cannot write " + opt_.serial_out + ": " + std::strerror(errno));
      return false;
    }
    serial_out_owned_ = true;
  }
  if (isatty(fileno(serial_out_))) setvbuf(serial_out_, nullptr, _IOLBF, 0);
  if (!opt_.buttons.empty()) {
    std::vector<uint8_t> text;
    if (!read_file(opt_.buttons, text, err)) {
      status_ = error(err);
      return false;
    }
    if (!parse_button_script(std::string(text.begin(), text.end()), script_, err)) {
      status_ = error(opt_.buttons + ": " + err);
      return false;
    }
  }
#ifndef TAVRO_HAVE_PNG
  if (!opt_.png.empty() || !opt_.png_at.empty()) {
    status_ = error("this tavro-emu was built without PNG support");
    return false;
  }
#endif
#ifndef TAVRO_HAVE_GDBSTUB
  if (opt_.gdb_port) {
    status_ = error("this tavro-emu was built without the gdb stub");
    return false;
  }
#endif

  m_ = std::make_unique<Machine>(log_);
  Machine& m = *m_;
  if (!opt_.serial_in.empty()) {
    if (const int tty = serial_in_terminal(opt_.serial_in); tty >= 0) {
      make_tty_raw(tty);
      m.uart.set_input_fd(tty);
    } else {
      std::vector<uint8_t> bytes;
      const std::string path = opt_.serial_in == "-" ? "/dev/stdin" : opt_.serial_in;
      if (!read_file(path, bytes, err)) {
        status_ = error(err);
        return false;
      }
      m.uart.set_input(std::move(bytes));
    }
  }
  m.uart.set_output([this](uint8_t b) { serial_byte(b); });
  m.cpu.set_strict_icache(opt_.strict_icache);
  if (!boot(m, image_, opt_.words, err)) {
    status_ = error(err);
    return false;
  }
  panic_timeout_ = parse_panic_timeout(opt_.words);

  for (size_t i = 0; i < opt_.raises.size(); ++i) {
    schedule(opt_.raises[i].at, Kind::raise_on, i);
    raise_times_.push_back(opt_.raises[i].at);
  }
  std::sort(raise_times_.begin(), raise_times_.end());
  // Presses after a marker are scheduled when their serial line comes (serial_byte).
  for (size_t i = 0; i < script_.presses.size(); ++i) {
    if (script_.presses[i].after < 0) schedule(script_.presses[i].at, Kind::button_on, i);
  }
  png_at_done_.assign(opt_.png_at.size(), false);
  for (size_t i = 0; i < opt_.png_at.size(); ++i) schedule(opt_.png_at[i].at, Kind::png_at, i);
  schedule(poll_period, Kind::poll);

#ifdef TAVRO_HAVE_WINDOW
  if (opt_.window != Options::Window::off) {
    std::string why;
    window_ = PanelWindow::open(opt_.scale, &why);
    if (!window_ && opt_.window == Options::Window::on) {
      log_.printf("no window (%s); running without it", why.c_str());
    }
  }
#else
  if (opt_.window == Options::Window::on) log_.printf("built without the window; running without it");
#endif


#ifdef TAVRO_HAVE_GDBSTUB
  if (opt_.gdb_port) {
    gdb_target_ = std::make_unique<CpuGdbTarget>(m.cpu);
    log_.printf("waiting for gdb on 127.0.0.1:%d", opt_.gdb_port);
    log_.flush();
    gdb_ = GdbStub::listen(*gdb_target_, opt_.gdb_port, err);
    if (!gdb_) {
      status_ = error(err);
      return false;
    }
    gdb_stop(GdbStop::breakpoint);
  }
#endif
  // From here on Ctrl-C ends the run at the next poll, with the serial stream flushed.
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
  host_start_ = last_present_ = pace_host_ = std::chrono::steady_clock::now();
  return true;
}

int Runner::run() {
  // Before the log file is opened, which would otherwise be given a closed descriptor 1.
  stdout_closed_ = fcntl(STDOUT_FILENO, F_GETFL) < 0;
  if (!opt_.log.empty()) {
    std::string err;
    if (!log_.open(opt_.log, err)) {
      std::fprintf(stderr, "tavro-emu: error: %s\n", err.c_str());
      return exit_bad_input;
    }
  }
  if (!setup()) return status_;
  if (!ended_) loop();

  flush_serial();
  if (!opt_.png.empty() && status_ != exit_bad_input) write_png(opt_.png);
  for (size_t i = 0; i < opt_.png_at.size(); ++i) {
    if (!png_at_done_[i]) {
      log_.printf("--png-at %" PRIu64 ":%s: not written, the run ended at instruction %" PRIu64,
                  opt_.png_at[i].at, opt_.png_at[i].path.c_str(), m_->cpu.icount);
    }
  }
  if (opt_.stats) print_stats();
  if (!opt_.profile.empty() && !write_profile(opt_.profile)) status_ = exit_bad_input;
  if (gdb_) gdb_->exited(status_);
  log_.printf("%s", end_line_.c_str());
  if (window_ && !window_closed_) keep_window_open();
  return status_;
}

// Serial bytes the host did not take (a full disk, a closed standard output) are lost for
// good: the run ends there as bad input, whatever the guest went on to do.
void Runner::serial_failed(int err) {
  if (serial_error_) return;
  serial_error_ = true;
  const std::string why = "error: cannot write the serial output to " + serial_out_name_ + ": " +
                          std::strerror(err);
  ended_ = false;
  finish(exit_bad_input, why);
  end_line_ = why;
  if (m_) m_->cpu.request_stop();
}

void Runner::flush_serial() {
  if (serial_out_ && !serial_error_ && std::fflush(serial_out_) != 0) serial_failed(errno);
}

// The run is over but the picture stays until the user closes the window (or stops the
// emulator); nothing the run reported changes.
void Runner::keep_window_open() {
  log_.flush();
  window_->present(m_->panel.data());
  ButtonState ignored;
  while (!g_stop_signal && window_->poll(ignored)) {
    window_->present(m_->panel.data());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Runner::finish(int status, const std::string& reason) {
  if (ended_) return;
  ended_ = true;
  status_ = status;
  char buf[64];
  std::snprintf(buf, sizeof buf, " after %" PRIu64 " instructions", m_->cpu.icount);
  end_line_ = reason + buf;
}

void Runner::loop() {
  Cpu& cpu = m_->cpu;
  while (!ended_) {
    while (!events_.empty() && events_.top().at <= cpu.icount && !ended_) {
      const Event e = events_.top();
      events_.pop();
      fire(e);
    }
    if (ended_) break;
    if (cpu.icount >= cpu.timer_at()) cpu.fire_timer();
    if (opt_.max_insns && cpu.icount >= *opt_.max_insns) {
      finish(exit_limit, "instruction limit");
      break;
    }
    uint64_t next = std::min(events_.empty() ? never : events_.top().at, cpu.timer_at());
    if (opt_.max_insns) next = std::min(next, *opt_.max_insns);
    const bool stepping = opt_.trace || !opt_.profile.empty() || (gdb_ && (gdb_->has_breakpoints() ||
                                                  gdb_->has_watchpoints() || gdb_stepping_));
    if (stepping) {
      step();
      continue;
    }
    cpu.set_idle_detection(true);
    handle(cpu.run(next - cpu.icount));
  }
}

// One instruction at a time, for the trace and for gdb's breakpoints, watchpoints and single
// steps. A watched access stops the machine before the instruction that makes it; the first
// instruction after a resume is not checked again.
void Runner::step() {
  Cpu& cpu = m_->cpu;
  if (gdb_ && gdb_->has_breakpoints() && !gdb_skip_breakpoint_ && gdb_->is_breakpoint(cpu.pc)) {
    gdb_stop(GdbStop::breakpoint);
    return;
  }
  DataAccess access;
  if (gdb_ && gdb_->has_watchpoints() && !gdb_skip_breakpoint_ && next_data_access(cpu, access) &&
      gdb_->watch_hit(access.vaddr, access.len, access.write)) {
    // gdb cannot be told that an instruction sits in a delay slot: it steps over the access
    // by itself, from the pc it is given, as it would from a processor's exception pc. So the
    // machine goes back to the branch (it runs again: a branch that reads the register it
    // links to is not allowed, so running it twice changes nothing).
    if (cpu.in_delay) cpu.set_pc(cpu.pc - 4);
    gdb_stop(GdbStop::watchpoint);
    return;
  }
  gdb_skip_breakpoint_ = false;
  if (opt_.trace && cpu.pc >= opt_.trace_lo && cpu.pc <= opt_.trace_hi) {
    uint8_t w[4];
    if (cpu.debug_read(cpu.pc, w, 4)) {
      const uint32_t word = w[0] | w[1] << 8 | w[2] << 16 | uint32_t{w[3]} << 24;
      log_.raw("trace: %08x: %08x  %s\n", cpu.pc, word, disassemble(word, cpu.pc).c_str());
    } else {
      log_.raw("trace: %08x: (not readable)\n", cpu.pc);
    }
  }
  // Breakpoints must be hit even inside a spin, so no idle jumps while gdb has some.
  cpu.set_idle_detection(!gdb_);
  const uint32_t pc = cpu.pc;
  const uint64_t before = cpu.icount;
  handle(cpu.run(1));
  // An idle jump counts as one instruction of the spin: the profile shows work, not waiting.
  if (!opt_.profile.empty() && cpu.icount != before) ++profile_[pc];
  if (gdb_ && gdb_stepping_ && !ended_) gdb_stop(GdbStop::step);
}

bool Runner::write_profile(const std::string& path) {
  std::vector<std::pair<uint32_t, uint64_t>> rows(profile_.begin(), profile_.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    log_.printf("--profile %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  for (const auto& [pc, n] : rows) std::fprintf(f, "%08x %" PRIu64 "\n", pc, n);
  const bool good = std::fclose(f) == 0;
  if (!good) log_.printf("--profile %s: %s", path.c_str(), std::strerror(errno));
  return good;
}

void Runner::gdb_stop(GdbStop why) {
  switch (gdb_->stopped(why)) {
    case GdbStub::Resume::resume_continue:
      gdb_stepping_ = false;
      gdb_skip_breakpoint_ = true;
      break;
    case GdbStub::Resume::resume_step:
      gdb_stepping_ = true;
      gdb_skip_breakpoint_ = true;
      break;
    case GdbStub::Resume::detach:
      gdb_.reset();
      gdb_stepping_ = false;
      break;
    case GdbStub::Resume::kill:
      finish(exit_stopped, "stopped");
      break;
  }
}

void Runner::handle(uint32_t why) {
  Cpu& cpu = m_->cpu;
  if (why & stop_fatal) {
    finish(exit_fatal, "fatal: " + cpu.fatal_message);
    return;
  }
  if (why & stop_restart) {
    // What the restart path left for the boot ROM: the state a restart routine must set up.
    log_.printf("reset address reached with Status.BEV %u, Status.ERL %u, Config.K0 %u, Wired %u",
                (cpu.status >> 22) & 1, (cpu.status >> 2) & 1, cpu.config & 7, cpu.wired);
    if (opt_.reboot) restart();
    else finish(exit_restart, "restart");
    return;
  }
  if (panic_done_ && !panic_deadline_set_) {
    panic_deadline_set_ = true;
    const uint64_t wait = panic_timeout_ > 0 ? (uint64_t(panic_timeout_) + 1) * pclock_hz : pclock_hz;
    schedule(panic_done_at_ + wait, Kind::panic_deadline, panic_gen_);
  }
  if (why & stop_idle) idle();
}

// The processor spins in a loop that changes nothing: it can only go on when an interrupt
// comes. Time jumps (by whole iterations) to the next thing that can raise one.
void Runner::idle() {
  Cpu& cpu = m_->cpu;
  if (halt_seen_) {
    finish(exit_halt, "halt");
    return;
  }
  if (panic_done_ && panic_timeout_ <= 0) {
    finish(exit_panic, "panic");
    return;
  }
  uint64_t wake = never;
  if (cpu.interrupts_enabled()) {
    if (cpu.status & cause_ip7) wake = cpu.timer_at();
    if (cpu.status & cause_ip2) {
      auto it = std::upper_bound(raise_times_.begin(), raise_times_.end(), cpu.icount);
      if (it != raise_times_.end()) wake = std::min(wake, *it);
      // Typed bytes are seen at the next poll.
      if (m_->uart.input_live() && !events_.empty()) wake = std::min(wake, events_.top().at);
    }
  }
  if (wake == never) {
    finish(exit_deadlock, "deadlock");
    return;
  }
  uint64_t until = std::min(wake, events_.empty() ? never : events_.top().at);
  if (opt_.max_insns) until = std::min(until, *opt_.max_insns);
  if (until > cpu.icount && cpu.idle_period) {
    const uint64_t n = (until - cpu.icount) / cpu.idle_period;
    if (n) cpu.skip(n * cpu.idle_period);
  }
}

// --reboot: the boot loader runs again. Held buttons and raised levels are outside the
// machine and stay as they are.
void Runner::restart() {
  std::string err;
  boot(*m_, image_, opt_.words, err);  // cannot fail: the same image and words booted before
  halt_seen_ = panic_seen_ = panic_done_ = panic_deadline_set_ = false;
  ++panic_gen_;
}

void Runner::fire(const Event& e) {
  Machine& m = *m_;
  switch (e.kind) {
    case Kind::raise_on:
    case Kind::raise_off: {
      const RaiseAt& r = opt_.raises[e.index];
      if (r.what == RaiseAt::What::pin) {
        m.gpio.latch(r.bit);
        break;
      }
      const int u = r.what == RaiseAt::What::sysint1 ? 0 : 1;
      sysint_hold_[u][r.bit] += e.kind == Kind::raise_on ? 1 : -1;
      if (e.kind == Kind::raise_on) schedule(e.at + r.len, Kind::raise_off, e.index);
      uint16_t bits = 0;
      for (int b = 0; b < 16; ++b) bits |= sysint_hold_[u][b] ? 1u << b : 0;
      m.icu.set_external(u + 1, bits);
      break;
    }
    case Kind::button_on:
    case Kind::button_off: {
      const ButtonPress& p = script_.presses[e.index];
      const int d = e.kind == Kind::button_on ? 1 : -1;
      for (int b = 0; b < 8; ++b) {
        if (p.a & (1u << b)) button_hold_[0][b] += d;
        if (p.b & (1u << b)) button_hold_[1][b] += d;
      }
      if (e.kind == Kind::button_on) schedule(e.at + p.hold, Kind::button_off, e.index);
      update_buttons();
      break;
    }
    case Kind::png_at:
      png_at_done_[e.index] = true;
      write_png(opt_.png_at[e.index].path);
      break;
    case Kind::poll:
      poll();
      schedule(e.at + poll_period, Kind::poll);
      break;
    case Kind::panic_deadline:
      if (e.index == panic_gen_ && panic_done_) finish(exit_panic, "panic");
      break;
  }
}

void Runner::update_buttons() {
  const uint64_t now = m_->cpu.icount;
  uint8_t reg[2] = {window_a_, window_b_};
  for (int r = 0; r < 2; ++r) {
    for (int b = 0; b < 8; ++b) {
      if (button_hold_[r][b] > 0 || window_hold_until_[r][b] > now) reg[r] |= 1u << b;
    }
  }
  m_->buttons.set(reg[0], reg[1]);
}

// Every poll_period instructions: the world outside (signals, the debugger, the window, the
// host clock). Nothing here changes what the guest sees, except the window's buttons and the
// bytes typed at a terminal (--serial-in), which may raise the UART's interrupt.
void Runner::poll() {
  flush_serial();
  if (ended_) return;
  m_->uart.poll_input();
  if (g_stop_signal) {
    finish(exit_stopped, "stopped");
    return;
  }
  if (gdb_ && gdb_->interrupt_requested()) gdb_stop(GdbStop::interrupted);
  const auto now = std::chrono::steady_clock::now();
  if (window_ && now - last_present_ >= std::chrono::milliseconds(20)) {
    last_present_ = now;
    ButtonState state;
    if (!window_->poll(state)) {
      window_closed_ = true;
      finish(exit_stopped, "stopped");
      return;
    }
    window_->present(m_->panel.data());
    // A press from the keyboard lasts at least one scan of the kernel's button scanner.
    const uint8_t pressed[2] = {static_cast<uint8_t>(state.a & ~window_a_),
                                static_cast<uint8_t>(state.b & ~window_b_)};
    for (int r = 0; r < 2; ++r) {
      for (int b = 0; b < 8; ++b) {
        if (pressed[r] & (1u << b)) window_hold_until_[r][b] = m_->cpu.icount + button_tap_insns;
      }
    }
    window_a_ = state.a;
    window_b_ = state.b;
    update_buttons();
  }
  if (opt_.realtime) {
    const double virt = double(m_->cpu.icount - pace_icount_) / pclock_hz;
    const double host = std::chrono::duration<double>(now - pace_host_).count();
    if (virt > host) {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(virt - host, 0.1)));
    } else if (host - virt > 0.5) {  // too slow to keep up: do not try to catch up later
      pace_host_ = now;
      pace_icount_ = m_->cpu.icount;
    }
  }
}

// The button script's next marker: when a complete serial line contains its text, the presses
// that follow it count from this instruction.
void Runner::serial_line_done() {
  if (next_marker_ < script_.markers.size() &&
      serial_line_.find(script_.markers[next_marker_]) != std::string::npos) {
    const uint64_t now = m_->cpu.icount;
    for (size_t i = 0; i < script_.presses.size(); ++i) {
      const ButtonPress& p = script_.presses[i];
      if (p.after != static_cast<int>(next_marker_)) continue;
      schedule(p.at > UINT64_MAX - now ? UINT64_MAX : now + p.at, Kind::button_on, i);
    }
    ++next_marker_;
    m_->cpu.request_stop();  // the loop takes the new events from here on
  }
  serial_line_.clear();
}

void Runner::serial_byte(uint8_t byte) {
  if (!serial_error_ && std::fputc(byte, serial_out_) == EOF) serial_failed(errno);
  if (next_marker_ < script_.markers.size()) {
    if (byte == '\n') serial_line_done();
    else if (serial_line_.size() < max_serial_line) serial_line_.push_back(static_cast<char>(byte));
  }
  tail_.push_back(static_cast<char>(byte));
  if (tail_.size() > 64) tail_.erase(0, tail_.size() - 48);
  if (ends_with(tail_, halt_marker)) halt_seen_ = true;
  if (ends_with(tail_, panic_marker) && !panic_done_) panic_seen_ = true;
  if (byte == '\n' && panic_seen_) {
    panic_seen_ = false;
    panic_done_ = true;
    panic_done_at_ = m_->cpu.icount;
    m_->cpu.request_stop();  // the front end schedules the panic deadline
  }
}

bool Runner::write_png(const std::string& path) {
#ifdef TAVRO_HAVE_PNG
  std::string err;
  if (write_panel_png(path, m_->panel.data(), err)) return true;
  ended_ = false;  // an unwritable picture is bad input, whatever the run did
  finish(exit_bad_input, "error: " + err);
  end_line_ = "error: " + err;
  return false;
#else
  (void)path;
  return false;
#endif
}

void Runner::print_stats() {
  const Cpu& cpu = m_->cpu;
  const double host =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start_).count();
  const uint64_t executed = cpu.icount - cpu.stats.idle_skipped - cpu.stats.delay_skipped;
  log_.printf("stats: %" PRIu64 " instructions (%" PRIu64 " executed, %" PRIu64
              " skipped in %" PRIu64 " idle jumps, %" PRIu64 " in delay loops run in closed form)",
              cpu.icount, executed, cpu.stats.idle_skipped, cpu.stats.idle_jumps,
              cpu.stats.delay_skipped);
  log_.printf("stats: host time %.3f s, %.1f M instructions per second executed", host,
              host > 0 ? executed / host / 1e6 : 0.0);
  std::string ex;
  for (int c = 0; c < 32; ++c) {
    if (!cpu.stats.exceptions[c]) continue;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%s %" PRIu64, ex.empty() ? "" : ", ", exc_name(c),
                  cpu.stats.exceptions[c]);
    ex += buf;
  }
  log_.printf("stats: exceptions: %s (through the refill vector: %" PRIu64 "); bus errors: %" PRIu64,
              ex.empty() ? "none" : ex.c_str(), cpu.stats.refills, cpu.stats.bus_errors);
}

}  // namespace emu
