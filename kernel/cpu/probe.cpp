// The processor probe's table: the type, ISA level, options and TLB size of every core of the
// MIPS family the kernel knows, chosen from the PRId register's fields.
#include <tavro/init.h>
#include <tavro/printk.h>

// Turns a processor id into the descriptor the kernel keeps for its core. cpu_probe_decode expects
// processor_id to be filled in already, splits it into company, implementation and revision, and
// picks the type from those. Implementations that need a revision test or another register have
// their own switch case; the plain ones come from company0_rows. The Config value passes through
// and comes back changed only for some VR41xx revisions. The names here are in the order of the
// CPU_ type numbers, so a new type needs its string at the matching position.
const char *const cpu_name[CPU_LAST] = {
	"unknown", "R2000", "R3000", "R3000A", "R3041", "R3051", "R3052", "R3081", "R3081E",
	"R4000PC", "R4000SC", "R4000MC", "R4200", "R4400PC", "R4400SC", "R4400MC", "R4600",
	"R6000", "R6000A", "R8000", "R10000", "R4300", "R4650", "R4700", "R5000", "R5000A",
	"R4640", "Nevada", "RM7000", "R5432", "MIPS 4Kc", "MIPS 5Kc", "R4310", "SiByte SB1",
	"TX3912", "TX3922", "TX3927", "Au1000", "MIPS 4KEc", "MIPS 4KSc", "NEC VR41xx", "R5500",
	"TX49xx", "TX39xx", "Au1500", "", "RC32300", "", "", "MIPS 20Kc", "NEC VR4111",
	"NEC VR4121", "NEC VR4122", "NEC VR4131", "NEC VR4181", "NEC VR4181A",
};

mips_cpu_desc mips_cpu = {0xff00, 0, CPU_UNKNOWN, 0, 0, 0, {}, {}, {}, {}};

namespace {
// One row of the company-0 table: implementation -> type, ISA, options, TLB size.
struct probe_row {
	u8 impl;
	u8 type;
	u8 isa;
	u16 options;
	// Sixteen bits wide because the R8000 row holds 384.
	u16 tlbsize;
	u8 ways; // instruction and data ways, 0 when the probe leaves them
};

constexpr probe_row company0_rows[] = {
	{0x03, CPU_R6000, 2, 0x0011, 32, 0},   {0x06, CPU_R6000A, 2, 0x0011, 32, 0},
	{0x09, CPU_R10000, 4, 0x00f5, 64, 0},  {0x0b, CPU_R4300, 3, 0x087d, 32, 0},
	{0x10, CPU_R8000, 4, 0x0035, 384, 0},  {0x20, CPU_R4600, 3, 0x085d, 48, 0},
	{0x21, CPU_R4700, 3, 0x087d, 48, 0},   {0x23, CPU_R5000, 4, 0x087d, 48, 0},
	{0x28, CPU_NEVADA, 4, 0x0a7d, 48, 2},  {0x2d, CPU_TX49XX, 3, 0x087d, 48, 4},
	{0x2e, CPU_TYPE_45, 3, 0x0251, 48, 2}, {0x54, CPU_R5432, 4, 0x08fd, 48, 0},
	{0x55, CPU_R5500, 4, 0x08fd, 48, 0},
};

void set(mips_cpu_desc *c, int type, int isa, u32 options, int tlbsize)
{
	c->cputype = type;
	c->isa_level = isa;
	c->options = options;
	// Zero means the size is not given here, so the value already in the descriptor stays.
	if (tlbsize)
		c->tlbsize = tlbsize;
}

void set_ways(mips_cpu_desc *c, u32 ways)
{
	c->icache.ways = ways;
	c->dcache.ways = ways;
}

// The VR41xx family (implementation 0x0c): the type by revision; some revisions need Config
// adjusted before the core runs normally.
u32 probe_vr41xx(mips_cpu_desc *c, u32 config, u8 rev)
{
	set(c, CPU_VR41XX, 3, 0x084d, 32);
	switch (rev) {
	case 0x52:
		c->cputype = CPU_VR4111;
		break;
	case 0x60:
		c->cputype = CPU_VR4121;
		break;
	case 0x70 ... 0x72:
		c->cputype = CPU_VR4122;
		break;
	case 0x73 ... 0x74:
		c->cputype = CPU_VR4181A;
		break;
	// Revision 0x80 runs through all three steps: a config of 0x30 gains bit 16, loses bits 4 and
	// 5 and gains bit 22, giving 0x410000. Revision 0x83 enters at the last step and keeps its
	// config.
	case 0x80:
		config |= 1u << 16;
		[[fallthrough]];
	case 0x81 ... 0x82:
		config = (config & ~0x30u) | (1u << 22);
		[[fallthrough]];
	case 0x83:
		c->cputype = CPU_VR4131;
		set_ways(c, 2);
		break;
	// The type stays CPU_VR41XX, set before the switch.
	default:
		printk(KERN_INFO "Unexpected CPU of NEC VR4100 series\n");
		break;
	}
	return config;
}

// The R2000/R3000 report an FPU through the FPU id's implementation field.
void probe_r2000_fpu(mips_cpu_desc *c, const cpu_probe_regs &regs)
{
	if ((regs.read_fpu_id() >> 8) & 0xff)
		c->options |= CPU_OPT_FPU;
}
} // namespace

u32 cpu_probe_decode(mips_cpu_desc *c, u32 config, const cpu_probe_regs &regs)
{
	u32 prid = c->processor_id;
	u8 company = (prid >> 16) & 0xff, impl = (prid >> 8) & 0xff, rev = prid & 0xff;

	// Implementation numbers repeat between companies, so the company is settled first: 0x04 is an
	// SR7100 under company 5 but an R4000SC or R4400SC under company 0.
	if (company == 4) {
		if (impl == 0x01)
			set(c, CPU_SB1, 64, 0x1255, 0);
		else
			c->cputype = CPU_UNKNOWN;
		return config;
	}
	if (company == 5) {
		if (impl == 0x04) {
			set(c, CPU_SR7100, 64, 0x125d, 0);
			c->scache.ways = 8;
		} else {
			c->cputype = CPU_UNKNOWN;
		}
		return config;
	}
	if (company != 0) {
		c->cputype = CPU_UNKNOWN;
		return config;
	}

	switch (impl) {
	case 0x01:
		set(c, CPU_R2000, 1, 0x4001, 64);
		probe_r2000_fpu(c, regs);
		return config;
	case 0x02:
		set(c, rev == 0x30 ? CPU_R3000A : CPU_R3000, 1, 0x4001, 64);
		probe_r2000_fpu(c, regs);
		return config;
	case 0x04:
		set(c, rev == 0x40 ? CPU_R4400SC : CPU_R4000SC, 3, 0x0cfd, 48);
		return config;
	case 0x0c:
		return probe_vr41xx(c, config, rev);
	case 0x18:
	case 0x19:
		set(c, CPU_RC32300, 32, 0x0acd, 16);
		set_ways(c, 2);
		c->scache.flags = 1;
		return config;
	case 0x22:
		// Any revision from 0x40 to 0x4f matches here, while the tests below want one exact value.
		if ((rev & 0xf0) == 0x40) {
			set(c, CPU_TX3927, 1, 0x0001, 64);
			set_ways(c, 2);
		} else if (rev == 0x10) {
			set(c, CPU_TX3912, 1, 0x0001, 32);
		} else if (rev == 0x30) {
			set(c, CPU_TX3922, 1, 0x0001, 64);
		} else {
			set(c, CPU_UNKNOWN, 1, 0x0001, 0);
		}
		return config;
	// Bit 29 of the register decides between 64 and 48 TLB entries, which a fixed table row could
	// not express.
	case 0x27:
		set(c, CPU_RM7000, 4, 0x087d, (regs.read_c0_7() & (1u << 29)) ? 64 : 48);
		return config;
	}
	// Reached only when no case above returned, so a row for an implementation with its own case
	// would never be used.
	for (const probe_row &r : company0_rows) {
		if (r.impl == impl) {
			set(c, r.type, r.isa, r.options, r.tlbsize);
			if (r.ways)
				set_ways(c, r.ways);
			return config;
		}
	}
	// Only the type is set; the other fields keep what they held.
	c->cputype = CPU_UNKNOWN;
	return config;
}
