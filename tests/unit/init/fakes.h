// What the host test build puts in place of the device and of the other subsystems.
#pragma once

#include "host_kernel.h"

#include <string>

namespace fakes {
// Every byte printk sent to the UART.
std::string &uart();
// The options each stand-in boot-option handler received, as "name:text;" entries.
std::string &handler_calls();
// The kernel log, consoles and console choices back to their boot state.
void reset_log();
// User memory: the harness's (host_kernel.h), an unmapped point and a limit.
using host::user_fault_at;
using host::user_limit;
} // namespace fakes

// The kernel's error numbers (MIPS numbering) under names that do not meet the host's.
constexpr int K_EPERM = 1, K_EFAULT = 14, K_EBUSY = 16, K_EINVAL = 22, K_ENOSYS = 89, K_ERESTARTSYS = 512;
