# Front door. Everything is built by CMake under build/; this file only names the usual entry points.
SHELL   := /bin/bash
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE   ?= cmake
# V=1 shows the build's full output; by default its progress chatter is left out.
V       ?=
# WERROR=1 makes every compiler warning an error (CI builds so); WERROR=0 turns it off again.
WERROR  ?=
# ZLIB_SRC=DIR or TARBALL: Debian's zlib source, for a machine that cannot fetch it.
ZLIB_SRC ?=
# The second tree `make test-asan` builds with AddressSanitizer and UBSan.
ASAN_BUILD ?= build-asan

ifeq ($(V),1)
quiet :=
else
quiet := 2>&1 | python3 tools/quiet_build.py
MAKEFLAGS += --no-print-directory
endif

# Options given on the command line are (re)applied to an existing tree too.
config_opts := -DCMAKE_BUILD_TYPE=Release
ifneq ($(WERROR),)
config_opts += -DTAVRO_WERROR=$(if $(filter 1 ON on yes,$(WERROR)),ON,OFF)
endif
ifneq ($(ZLIB_SRC),)
config_opts += -DTAVRO_ZLIB_SOURCE=$(abspath $(ZLIB_SRC))
endif

.PHONY: all configure run test test-asan bench bench-long fp-long deps clean

all: deps configure
	@set -o pipefail; $(CMAKE) --build $(BUILD) -j $(JOBS) $(quiet)

configure:
	@set -o pipefail; \
	  if [ ! -f $(BUILD)/Makefile ] || [ -n "$(WERROR)$(ZLIB_SRC)" ]; then \
	    $(CMAKE) -S . -B $(BUILD) $(config_opts) $(quiet); \
	  fi

deps:
	@bash tools/deps.sh

# The boot command line of `make run`: empty, so the console is the panel's (the window, and
# build/panel.png at the end); CMDLINE=console=ttyS0 makes the serial line the console.
CMDLINE ?=

# Build everything and boot the default image in the emulator.
# How the run ended is the emulator's last line; a restart, halt or panic is a normal end here.
run: all
	@$(BUILD)/emulator/tavro-emu --png $(BUILD)/panel.png $(EMUFLAGS) $(BUILD)/kernel/kernel.elf $(CMDLINE); \
	  st=$$?; case $$st in 0|10|11) ;; *) exit $$st;; esac

# Build everything and run every test tier.
test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTESTFLAGS)

# The host unit tests and the emulator tier once more, in a second tree whose host code is built
# with AddressSanitizer and UBSan (any finding fails the test). The zlib source is taken from the
# main tree when it has one. The window tests run without the leak check: what the window
# library's back ends leave at exit is allocated in libraries it has unloaded by then, whose
# stacks the leak checker cannot attribute (and its slow unwinder deadlocks in them).
sanitizer_env := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizer/lsan.supp:print_suppressions=0
window_tests := ^PanelWindow
asan_zlib := $(or $(ZLIB_SRC),$(shell cat $(BUILD)/zlib-src/source-dir 2>/dev/null))
test-asan: deps
	@set -o pipefail; \
	  $(CMAKE) -S . -B $(ASAN_BUILD) $(config_opts) -DTAVRO_SANITIZE=ON \
	    $(if $(asan_zlib),-DTAVRO_ZLIB_SOURCE=$(abspath $(asan_zlib))) $(quiet) && \
	  $(sanitizer_env) $(CMAKE) --build $(ASAN_BUILD) -j $(JOBS) $(quiet)
	cd $(ASAN_BUILD) && $(sanitizer_env) ctest --output-on-failure -j $(JOBS) -L 'unit|emulator' \
	  -E '$(window_tests)' $(CTESTFLAGS)
	cd $(ASAN_BUILD) && $(sanitizer_env) ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure \
	  -j $(JOBS) -R '$(window_tests)' $(CTESTFLAGS)

bench: all
	$(CMAKE) --build $(BUILD) --target bench

# The long randomised run of the floating-point library against the host and MPFR.
fp-long: all
	$(CMAKE) --build $(BUILD) --target fp-long

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
