// The front end: sets the machine up from the options, runs it slice by slice between
// scheduled events (test hooks, button script, PNGs, polling the window and the debugger),
// watches the serial stream for halt and panic, handles idle spins, and ends the run with the
// exit status and last log line of README.md.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <queue>
#include <unordered_map>
#include <string>
#include <vector>

#include "button_script.h"
#include "elf_loader.h"
#include "gdbstub.h"
#include "log.h"
#include "machine.h"
#include "options.h"
#include "window.h"

namespace emu {

// Exit statuses.
enum : int {
  exit_halt = 0,
  exit_stopped = 1,  // the user stopped the run (window closed, gdb kill, SIGINT/SIGTERM)
  exit_bad_input = 2,
  exit_fatal = 3,
  exit_restart = 10,
  exit_panic = 11,
  exit_deadlock = 12,
  exit_limit = 13,
};

class Runner {
 public:
  explicit Runner(Options options);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  int run();  // the whole run; returns the exit status

 private:
  enum class Kind { raise_on, raise_off, button_on, button_off, png_at, poll, panic_deadline };
  struct Event {
    uint64_t at;
    uint64_t seq;  // ties keep the order of scheduling
    Kind kind;
    size_t index;
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  bool setup();
  void schedule(uint64_t at, Kind kind, size_t index = 0);
  void fire(const Event& e);
  void loop();
  void step();
  void handle(uint32_t why);
  void idle();
  void restart();
  void poll();
  void serial_byte(uint8_t byte);
  void serial_line_done();
  void update_buttons();
  bool write_png(const std::string& path);
  void serial_failed(int err);
  void flush_serial();
  void keep_window_open();
  void gdb_stop(GdbStop why);
  void finish(int status, const std::string& reason);
  void print_stats();
  bool write_profile(const std::string& path);
  int error(const std::string& message);

  Options opt_;
  Log log_;
  std::unordered_map<uint32_t, uint64_t> profile_;  // --profile: instructions run per address
  std::unique_ptr<Machine> m_;
  BootImage image_;
  FILE* serial_out_ = nullptr;
  bool serial_out_owned_ = false;
  std::string serial_out_name_;
  bool stdout_closed_ = false;    // descriptor 1 was closed when the run began
  bool serial_error_ = false;     // a write failed: the end line says so
  std::vector<bool> png_at_done_;  // per --png-at: its instruction was reached
  ButtonScript script_;
  size_t next_marker_ = 0;   // the first marker not yet seen
  std::string serial_line_;  // the serial line so far, while markers are looked for
  static constexpr size_t max_serial_line = 4096;

  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
  uint64_t seq_ = 0;
  std::vector<uint64_t> raise_times_;  // sorted start times of SYSINT levels and pin latches
  int sysint_hold_[2][16] = {};
  int button_hold_[2][8] = {};
  uint8_t window_a_ = 0, window_b_ = 0;
  uint64_t window_hold_until_[2][8] = {};

  // The serial stream's end markers.
  std::string tail_;
  bool halt_seen_ = false;
  bool panic_seen_ = false;       // "Kernel panic: " came, its line not yet complete
  bool panic_done_ = false;       // the panic line is complete
  bool panic_deadline_set_ = false;
  uint64_t panic_done_at_ = 0;
  uint64_t panic_gen_ = 0;        // a deadline from before a reboot no longer counts
  int32_t panic_timeout_ = 0;     // the boot command line's panic= value

  std::unique_ptr<PanelWindow> window_;
  bool window_closed_ = false;
  std::unique_ptr<GdbTarget> gdb_target_;
  std::unique_ptr<GdbStub> gdb_;
  bool gdb_skip_breakpoint_ = false;  // the first instruction after a resume
  bool gdb_stepping_ = false;

  std::chrono::steady_clock::time_point host_start_, last_present_, pace_host_;
  uint64_t pace_icount_ = 0;

  bool ended_ = false;
  int status_ = 0;
  std::string end_line_;
};

}  // namespace emu
