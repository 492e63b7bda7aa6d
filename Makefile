# Front door. Everything is built by CMake under build/; this file only names the usual entry points.
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE   ?= cmake

.PHONY: all run test bench bench-long fp-long deps clean

all: deps $(BUILD)/Makefile
	$(CMAKE) --build $(BUILD) -j $(JOBS)

$(BUILD)/Makefile:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

deps:
	@bash tools/deps.sh

# Build everything and boot the default image in the emulator.
# How the run ended is the emulator's last line; a restart, halt or panic is a normal end here.
run: all
	@$(BUILD)/emulator/tavro-emu --png $(BUILD)/panel.png $(EMUFLAGS) $(BUILD)/kernel/kernel.elf $(CMDLINE); \
	  st=$$?; case $$st in 0|10|11) ;; *) exit $$st;; esac

# Build everything and run every test tier.
test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTESTFLAGS)

bench: all
	$(CMAKE) --build $(BUILD) --target bench

# The long randomised run of the floating-point library against the host and MPFR.
fp-long: all
	$(CMAKE) --build $(BUILD) --target fp-long

clean:
	rm -rf $(BUILD)
