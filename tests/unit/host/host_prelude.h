// Included first into the kernel sources of a host test build (host_kernel_code in
// CMakeLists.txt): the kernel library's names, which live in namespace kernel on the host,
// become visible to the kernel code unqualified.
#pragma once

#include <tavro/ctype.h>
#include <tavro/kernel.h>
#include <tavro/string.h>

#ifdef __cplusplus
using namespace kernel;
#endif
