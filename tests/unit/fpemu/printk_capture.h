// The kernel's printk, as the library's host build sees it: everything printed is kept, so that
// tests can read the report and dump texts back.
#pragma once

#include <string>

namespace fptest {

std::string &printk_log();

} // namespace fptest
