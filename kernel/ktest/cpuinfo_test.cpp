// In-kernel test of the /proc/cpuinfo record on this device.
#include "ktest.h"

#include <asm/cpuinfo.h>
#include <asm/traps.h>
#include <tavro/init.h>
#include <tavro/kernel.h>
#include <tavro/string.h>

KTEST(cpuinfo_describes_the_vr4121)
{
	char bogo[40];
	snprintf(bogo, sizeof(bogo), "BogoMIPS\t\t: %lu.%02lu\n", loops_per_jiffy / 5000,
		 (loops_per_jiffy / 50) % 100);
	char want[600];
	snprintf(want, sizeof(want),
		 "system type\t\t: NEC_Vr41xx Morva Averlune ZQ-460\n"
		 "processor\t\t: 0\n"
		 "cpu model\t\t: NEC VR4121 V6.0\n"
		 "%s"
		 "wait instruction\t: no\n"
		 "microsecond timers\t: yes\n"
		 "tlb_entries\t\t: 32\n"
		 "extra interrupt vector\t: no\n"
		 "hardware watchpoint\t: no\n"
		 "VCED exceptions\t\t: not available\n"
		 "VCEI exceptions\t\t: not available\n"
		 "ll emulations\t\t: %lu\n"
		 "sc emulations\t\t: %lu\n",
		 bogo, ll_ops, sc_ops);
	char got[600];
	size_t len = cpuinfo_text(got, sizeof(got), 0);
	KT_EXPECT_EQ(len, strlen(want));
	if (strcmp(got, want) != 0)
		ktest_fail(__FILE__, __LINE__, "cpuinfo text:\n%s", got);

	// A short buffer: the length of the whole text, the buffer cut and terminated.
	char small[10];
	KT_EXPECT_EQ(cpuinfo_text(small, sizeof(small), 0), strlen(want));
	KT_EXPECT(memcmp(small, "system ty", 10) == 0);

	// Only processor 0 has the system-type line.
	len = cpuinfo_text(got, sizeof(got), 1);
	KT_EXPECT(strncmp(got, "processor\t\t: 1\n", 15) == 0);
	KT_EXPECT_EQ(len, strlen(want) - strlen("system type\t\t: NEC_Vr41xx Morva Averlune ZQ-460\n"));

	// The BogoMIPS figure of a given calibration.
	unsigned long saved = loops_per_jiffy;
	loops_per_jiffy = 123456;
	cpuinfo_text(got, sizeof(got), 0);
	KT_EXPECT(strstr(got, "BogoMIPS\t\t: 24.69\n") != nullptr);
	loops_per_jiffy = saved;

	// One record: at position 0, none after it.
	s64 pos = 0;
	KT_EXPECT_EQ(cpuinfo_start(pos), 1);
	KT_EXPECT_EQ(cpuinfo_next(&pos), 0);
	KT_EXPECT_EQ(pos, 1);
}
