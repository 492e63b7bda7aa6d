// Included first into every source of the host test build: the kernel library's names, which
// live in namespace kernel on the host, become visible to the kernel code unqualified.
#pragma once

#include <tavro/ctype.h>
#include <tavro/kernel.h>
#include <tavro/string.h>

#ifdef __cplusplus
using namespace kernel;
#endif
