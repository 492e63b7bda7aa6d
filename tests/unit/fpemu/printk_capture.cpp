// printk for the host build of the library.
#include "printk_capture.h"

#include <cstdarg>
#include <cstdio>

namespace fptest {

std::string &printk_log()
{
	static std::string log;
	return log;
}

} // namespace fptest

extern "C" int printk(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	fptest::printk_log() += buf;
	return n;
}
