// Board hooks of the handheld: restart.
#pragma once

// Resets the processor through its reset address; never returns. The command is ignored.
extern "C" [[noreturn]] void vr41xx_restart(const char *command);
