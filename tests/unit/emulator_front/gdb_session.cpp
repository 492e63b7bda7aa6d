// gdb-multiarch in batch mode against the stub over the fake machine: registers, memory, a
// step, a breakpoint, "monitor cp0" and a detach, as a person at the debugger would see them.
// Exits 77 (skipped) when gdb-multiarch is not installed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fake_machine.h"

// Plays a debugging session end to end and judges it by the debugger's transcript. main starts a
// thread that owns the stub and runs the fake machine, spawns gdb as a child process with one -ex
// argument for each command, and collects its output until it exits. It then joins the thread, and
// only after that reads the run result and the listen error the thread wrote. The transcript is
// searched for the expected pieces in order, and the exit status is the verdict.
extern char** environ;

namespace {

constexpr int exit_skip = 77;

// Returns the first executable match in PATH order, or an empty string. With "/usr/bin:/bin" the
// pieces start at 0 and 9; the last one has no colon, so its end becomes the length, 13, and start
// moves to 14, which ends the loop.
std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// Runs argv with standard output and error into one string; returns the exit status.
int run_capture(const std::vector<std::string>& argv, std::string& out) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  // The child has no use for the read end; the write end lives on as its descriptors 1 and 2.
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  // posix_spawn wants a null-terminated array of char pointers. These point into argv's strings,
  // so argv must outlive the call.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its own write end first: read() reports end of file only when no writer
  // is left, so the loop below would otherwise never finish.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return -1;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // The output is drained before the child is waited for. In the other order a child that filled
  // the pipe would block in write while the parent blocked in waitpid.
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and counts as -1, like a failed spawn.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main() {
  using namespace emufront_test;
  const std::string gdb = find_in_path("gdb-multiarch");
  if (gdb.empty()) {
    std::printf("SKIP: gdb-multiarch is not installed (Debian package gdb-multiarch)\n");
    return exit_skip;
  }

  const int port = free_port();
  FakeMachine machine;
  RunResult result;
  std::string listen_error;
  std::thread core([&] {
    std::unique_ptr<emu::GdbStub> stub = emu::GdbStub::listen(machine, port, listen_error);
    if (stub) result = run_machine(*stub, machine, 200'000'000);
  });

  // gdb retries the connection itself while the stub gets ready to accept.
  std::vector<std::string> argv = {gdb, "-nx", "-batch"};
  for (const char* cmd : {"set architecture mips", "set endian little", "set remotetimeout 30",
                          "set tcp connect-timeout 30"})
    argv.insert(argv.end(), {"-ex", cmd});
  // The order matters: stepi moves pc to 0x80001004, so the continue to 0x80001020 covers 0x1c
  // bytes, seven instructions.
  const std::string script[] = {
      "target remote 127.0.0.1:" + std::to_string(port),
      "info registers",
      "x/4x 0x80001000",
      "stepi",
      "p/x $pc",
      "break *0x80001020",
      "continue",
      "p/x $v0",
      "set var $a1 = 0x55aa",
      "p/x $a1",
      "set {int}0x80001100 = 0x11223344",
      "x/2xb 0x80001100",
      "monitor cp0",
      "detach",
  };
  for (const std::string& cmd : script) argv.insert(argv.end(), {"-ex", cmd});
  std::string out;
  const int status = run_capture(argv, out);
  // The detach at the end of the script is what lets run_machine return. After the join, result
  // and listen_error can be read without a lock.
  core.join();

  std::printf("%s", out.c_str());
  if (!listen_error.empty()) {
    std::printf("FAIL: stub: %s\n", listen_error.c_str());
    return 1;
  }

  char v0_line[64];
  // v0 starts at 0x100 and grows by one per instruction, so the line wanted is "= 0x108".
  std::snprintf(v0_line, sizeof v0_line, "= 0x%x\n", initial_v0 + 8);  // one step, seven runs
  // What gdb must have printed, in this order.
  const std::string expected[] = {
      "zero       at       v0       v1       a0",  // the info registers header row
      "12345678",                                  // a0 in it
      "0x80001000:\t0x24420001\t0x24420001\t0x24420001\t0x24420001",
      "= 0x80001004\n",
      "Breakpoint 1 at 0x80001020",
      "Breakpoint 1, 0x80001020 in ",
      v0_line,
      "= 0x55aa\n",
      "0x80001100:\t0x44\t0x33",
      cp0_text,
      "[Inferior 1 (Remote target) detached]",
  };
  int failures = 0;
  size_t at = 0;
  // Each search begins where the last match ended, which enforces the order. A piece that is not
  // found leaves the offset alone, so the later ones are still looked for.
  for (const std::string& want : expected) {
    const size_t found = out.find(want, at);
    if (found == std::string::npos) {
      std::printf("FAIL: gdb output lacks (after offset %zu): %s\n", at, want.c_str());
      ++failures;
    } else {
      at = found + want.size();
    }
  }
  if (status != 0) {
    std::printf("FAIL: gdb-multiarch exited with %d\n", status);
    ++failures;
  }
  // Register 5 is a1, set by the script. This looks at the machine itself, where the transcript
  // shows only what gdb believes.
  if (result.how != emu::GdbStub::Resume::detach || machine.reg(5) != 0x55aa) {
    std::printf("FAIL: the machine did not see the detach or the register write\n");
    ++failures;
  }
  // The two extra checks are gdb's exit status and the machine's final state.
  std::printf("%d passed, %d failed\n", static_cast<int>(std::size(expected)) + 2 - failures,
              failures);
  return failures ? 1 : 0;
}
