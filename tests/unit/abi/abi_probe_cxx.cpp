// The C++20 probe: the C11 probe's source compiled as C++, as the kernel compiles the headers.
#define ABI_PROBE_TABLE abi_facts_cxx
#include "abi_probe.c"
