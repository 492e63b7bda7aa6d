// The version banner printed first at boot and shown by /proc/version.
#include <tavro/version.h>

#define STR(x) #x
#define XSTR(x) STR(x)

const char tavro_banner[] = TAVRO_SYSNAME " version " TAVRO_RELEASE
	" (" TAVRO_COMPILE_BY "@" TAVRO_COMPILE_HOST ") (gcc version " __VERSION__ ") "
	TAVRO_VERSION "\n";
