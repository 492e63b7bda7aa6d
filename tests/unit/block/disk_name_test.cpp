// The device names of the partition check, one case per row of the naming rules.
#include "msdos.h"

#include <gtest/gtest.h>

namespace {

struct name_case {
	int major;
	const char *name;
	int shift;
	int minor;
	const char *want;
};

TEST(DiskName, EveryNamingRule)
{
	const name_case cases[] = {
		{3, "ide0", 6, 0, "hda"},          // the first IDE major is "hd" whatever its name
		{3, "ide0", 6, 1, "hda1"},
		{3, "ide0", 6, 65, "hdb1"},
		{22, "ide1", 6, 0, "hdc"},         // later IDE majors start further on
		{22, "ide1", 6, 70, "hdd6"},
		{33, "ide2", 6, 2, "hde2"},
		{34, "ide3", 6, 64, "hdh"},
		{56, "ide4", 6, 0, "hdi"},
		{57, "ide5", 6, 0, "hdk"},
		{88, "ide6", 6, 0, "hdm"},
		{89, "ide7", 6, 0, "hdo"},
		{90, "ide8", 6, 0, "hdq"},
		{91, "ide9", 6, 65, "hdt1"},
		{9, "md", 0, 3, "md3"},            // the unit as a number
		{9, "md", 2, 5, "md1"},            // whatever the part
		{8, "sd", 4, 0, "sda"},            // any other major: name + letter (+ part)
		{8, "sd", 4, 17, "sdb1"},
		{65, "sd", 4, 0, "sdq"},           // unit + 16 for the second SCSI major
		{65, "sd", 4, 9 << 4, "sdz"},      // the last one-letter name
		{65, "sd", 4, (10 << 4) + 3, "sdaa3"}, // then two letters, part at the fifth character
		{66, "sd", 4, (4 << 4) + 15, "sdak15"},
		{71, "sd", 4, (15 << 4), "sddx"},
		{72, "ida", 4, 0, "ida/c0d0"},     // controllers: name/cNdN(pN)
		{79, "ida", 4, 33, "ida/c7d2p1"},
		{104, "cciss", 4, 16, "cciss/c0d1"},
		{111, "cciss", 4, 18, "cciss/c7d1p2"},
		{48, "rd", 3, 9, "rd/c0d1p1"},
		{55, "rd", 3, 8, "rd/c7d1"},
		{114, "ataraid", 4, 16, "ataraid/d1"},
		{114, "ataraid", 4, 20, "ataraid/d1p4"},
		{1, "rd", 0, 3, "rdd"},
	};
	for (const name_case &t : cases) {
		SCOPED_TRACE(t.want);
		const msdos_disk disk = {t.major, t.name, t.shift, 0, 1};
		char buf[DISK_NAME_LEN];
		EXPECT_STREQ(disk_name(&disk, t.minor, buf, sizeof buf), t.want);
		EXPECT_STREQ(partition_name(&disk, t.minor, buf, sizeof buf), t.want);
	}
}

TEST(DiskName, LongNamesAreCut)
{
	const msdos_disk disk = {114, "ataraid", 4, 0, 1};
	char buf[8];
	EXPECT_STREQ(disk_name(&disk, 20, buf, sizeof buf), "ataraid");
	const msdos_disk sd = {65, "sd", 4, 0, 1};
	char small[5];
	EXPECT_STREQ(disk_name(&sd, (10 << 4) + 3, small, sizeof small), "sdaa");
}

} // namespace
