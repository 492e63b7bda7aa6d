// The boot command line: cut into options, each offered to the boot-option table; what no
// handler takes goes to the first program as an argument or environment string.
#include <tavro/bootopt.h>
#include <tavro/ctype.h>
#include <tavro/init.h>
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/string.h>

kdev ROOT_DEV;
u32 root_mountflags = 1; // read-only
char root_device_name[64];
char *execute_command;
const char *argv_init[MAX_INIT_ARGS + 2] = {"init"};
const char *envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=tavro"};
int prof_shift;

namespace {
struct dev_name {
	const char *name;
	kdev num;
};

// Searched in order: the first name that is a prefix of the text wins.
const dev_name root_dev_names[] __initdata = {
	{"nfs", 0x00ff},     {"hda", 0x0300},     {"hdb", 0x0340},    {"loop", 0x0700},
	{"hdc", 0x1600},     {"hdd", 0x1640},     {"hde", 0x2100},    {"hdf", 0x2140},
	{"hdg", 0x2200},     {"hdh", 0x2240},     {"hdi", 0x3800},    {"hdj", 0x3840},
	{"hdk", 0x3900},     {"hdl", 0x3940},     {"hdm", 0x5800},    {"hdn", 0x5840},
	{"hdo", 0x5900},     {"hdp", 0x5940},     {"hdq", 0x5a00},    {"hdr", 0x5a40},
	{"hds", 0x5b00},     {"hdt", 0x5b40},     {"sda", 0x0800},    {"sdb", 0x0810},
	{"sdc", 0x0820},     {"sdd", 0x0830},     {"sde", 0x0840},    {"sdf", 0x0850},
	{"sdg", 0x0860},     {"sdh", 0x0870},     {"sdi", 0x0880},    {"sdj", 0x0890},
	{"sdk", 0x08a0},     {"sdl", 0x08b0},     {"sdm", 0x08c0},    {"sdn", 0x08d0},
	{"sdo", 0x08e0},     {"sdp", 0x08f0},     {"ada", 0x1c00},    {"adb", 0x1c10},
	{"adc", 0x1c20},     {"add", 0x1c30},     {"ade", 0x1c40},    {"fd", 0x0200},
	{"md", 0x0900},      {"xda", 0x0d00},     {"xdb", 0x0d40},    {"ram", 0x0100},
	{"scd", 0x0b00},     {"mcd", 0x1700},     {"cdu535", 0x1800}, {"sonycd", 0x1800},
	{"aztcd", 0x1d00},   {"cm206cd", 0x2000}, {"gscd", 0x1000},   {"sbpcd", 0x1900},
	{"eda", 0x2400},     {"edb", 0x2440},     {"pda", 0x2d00},    {"pdb", 0x2d10},
	{"pdc", 0x2d20},     {"pdd", 0x2d30},     {"pcd", 0x2e00},    {"pf", 0x2f00},
	{"apblock", 0x2600}, {"ddv", 0x2700},     {"jsfd", 0x6300},   {"nftla", 0x5d00},
	{"nftlb", 0x5d10},   {"nftlc", 0x5d20},   {"nftld", 0x5d30},  {"ftla", 0x2c00},
	{"ftlb", 0x2c08},    {"ftlc", 0x2c10},    {"ftld", 0x2c18},   {"mtdblock", 0x1f00},
};
static_assert(sizeof(root_dev_names) / sizeof(root_dev_names[0]) == 76);

bool starts_with(const char *s, const char *prefix)
{
	return !strncmp(s, prefix, strlen(prefix));
}
} // namespace

const boot_option boot_options[] __initdata = {
	{"profile=", profile_setup},
	{"root=", root_dev_setup},
	{"ro", readonly},
	{"rw", readwrite},
	{"debug", debug_kernel},
	{"quiet", quiet_kernel},
	{"nofpu", fpu_disable},
	{"panic=", panic_setup},
	{"console=", console_setup},
	{"reserve=", reserve_setup},
	{"memfrac=", setup_mem_frac},
	{"rootflags=", root_data_setup},
	{"rootfstype=", fs_names_setup},
	{"noinitrd", no_initrd},
	{"ramdisk_start=", ramdisk_start_setup},
	{"load_ramdisk=", load_ramdisk},
	{"prompt_ramdisk=", prompt_ramdisk},
	{"ramdisk=", ramdisk_size},
	{"ramdisk_size=", ramdisk_size2},
	{"ramdisk_blocksize=", ramdisk_blocksize},
	{"video=", video_setup},
	{"netdev=", netdev_boot_setup},
	{"ether=", netdev_boot_setup},
	{nullptr, nullptr},
};

kdev __init name_to_kdev_t(const char *line)
{
	int base = 0;
	bool named = false;
	if (starts_with(line, "/dev/")) {
		line += 5;
		for (const dev_name &d : root_dev_names) {
			if (starts_with(line, d.name)) {
				line += strlen(d.name);
				base = d.num;
				named = true;
				break;
			}
		}
	}
	return (kdev)(base + simple_strtoul(line, nullptr, named ? 10 : 16));
}

// Shifts of 1 to 31 only: a shift of 0 would mean "no profiling" and 32 or more is not a
// shift of a 32-bit size. The option is consumed either way.
int __init profile_setup(char *str)
{
	int par;
	if (get_option(&str, &par) && par >= 1 && par <= 31)
		prof_shift = par;
	return 1;
}

int __init root_dev_setup(char *line)
{
	ROOT_DEV = name_to_kdev_t(line);
	memset(root_device_name, 0, sizeof(root_device_name));
	if (starts_with(line, "/dev/"))
		line += 5;
	for (unsigned i = 0; i < sizeof(root_device_name) - 1; i++) {
		char c = line[i];
		if (c == '\0' || c == ',' || isspace(c))
			break;
		root_device_name[i] = c;
	}
	return 1;
}

// The bare words only: "rootflags=..." must reach its own row.
int __init readonly(char *str)
{
	if (*str)
		return 0;
	root_mountflags |= 1;
	return 1;
}

int __init readwrite(char *str)
{
	if (*str)
		return 0;
	root_mountflags &= ~1u;
	return 1;
}

int __init debug_kernel(char *str)
{
	if (*str)
		return 0;
	console_loglevel = 10;
	return 1;
}

int __init quiet_kernel(char *str)
{
	if (*str)
		return 0;
	console_loglevel = 4;
	return 1;
}

int __init checksetup(char *line)
{
	for (const boot_option *p = boot_options; p->str; p++) {
		size_t n = strlen(p->str);
		if (!strncmp(line, p->str, n) && p->setup_func(line + n))
			return 1;
	}
	return 0;
}

namespace {
// The blank that ends the option at `line`, skipping blanks inside double quotes.
char *next_blank(char *line)
{
	char *blank = strchr(line, ' ');
	char *quote = strchr(line, '"');
	while (quote && blank && quote < blank) {
		char *close = strchr(quote + 1, '"');
		if (!close)
			return nullptr; // an unclosed quote runs to the end of the line
		quote = strchr(close + 1, '"');
		blank = strchr(close + 1, ' ');
	}
	return blank;
}
} // namespace

void __init parse_options(char *line)
{
	if (!*line)
		return;
	int args = 0, envs = 1; // envp_init[1] is the last fixed string
	char *next = line;
	while ((line = next) != nullptr) {
		if ((next = next_blank(line)) != nullptr)
			*next++ = '\0';
		if (!strncmp(line, "init=", 5)) {
			execute_command = line + 5;
			args = 0; // arguments before "init=" belong to no program
			continue;
		}
		if (checksetup(line))
			continue;
		if (strchr(line, '=')) {
			if (envs >= MAX_INIT_ENVS)
				break;
			envp_init[++envs] = line;
		} else {
			if (args >= MAX_INIT_ARGS)
				break;
			if (*line)
				argv_init[++args] = line;
		}
	}
	argv_init[args + 1] = nullptr;
	envp_init[envs + 1] = nullptr;
}
