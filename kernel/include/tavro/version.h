// The kernel's identity as the banner, uname and /proc show it.
#pragma once

#define TAVRO_SYSNAME "Tavro"
#define TAVRO_RELEASE "2.4.18-mips"
// Fixed build identity: the same image text on every machine keeps boots comparable.
#define TAVRO_COMPILE_BY "tavro"
#define TAVRO_COMPILE_HOST "workshop"
#define TAVRO_VERSION "#190 Mon Dec 9 04:00:44 EST 2002"

extern "C" const char tavro_banner[];
