// Included first into the kernel sources of this test: the kernel library's names, which live
// in namespace kernel on the host, become visible unqualified.
#pragma once

#include <tavro/kernel.h>
#include <tavro/string.h>

#ifdef __cplusplus
using namespace kernel;
#endif
