// The processor probe's table: type, ISA level, options, TLB size and way counts from PRId.
#include <gtest/gtest.h>

#include "fakes.h"
#include <tavro/init.h>

namespace {

// The tests give cpu_probe_decode chosen processor ids and check the description it fills in and
// the config value it returns. Register reads go through two callbacks, read_fpu and read_7, which
// return the globals here, so no real register is touched. probe wraps the call, starting from a
// zeroed description. The globals keep their values from one test to the next, so a test that
// relies on one must set it before probing.
u32 fpu_id_value;
u32 c0_7_value;
u32 read_fpu() { return fpu_id_value; }
u32 read_7() { return c0_7_value; }

// config is the value the decoder returned, which can differ from the one passed in.
struct probed {
	mips_cpu_desc cpu;
	u32 config;
};

probed probe(u32 prid, u32 config = 0x000208c3)
{
	probed p = {};
	p.cpu.processor_id = prid;
	p.config = cpu_probe_decode(&p.cpu, config, {read_fpu, read_7});
	return p;
}

TEST(Probe, Company0Table)
{
	// Bits 8 to 15 of the id name the implementation and the low byte the revision. Some
	// implementations need both: 0x0c72 is type 52 but 0x0c73 is type 55, whereas 0x2240 and
	// 0x224f give the same result.
	const struct {
		u32 prid;
		int type, isa;
		u32 options;
		int tlb;
		u32 ways;
	} cases[] = {
		{0x0c60, 51, 3, 0x084d, 32, 0},  {0x0c52, 50, 3, 0x084d, 32, 0},
		{0x0c70, 52, 3, 0x084d, 32, 0},  {0x0c72, 52, 3, 0x084d, 32, 0},
		{0x0c73, 55, 3, 0x084d, 32, 0},  {0x0c74, 55, 3, 0x084d, 32, 0},
		{0x0c83, 53, 3, 0x084d, 32, 2},  {0x0300, 17, 2, 0x0011, 32, 0},
		{0x0430, 10, 3, 0x0cfd, 48, 0},  {0x0440, 14, 3, 0x0cfd, 48, 0},
		{0x0600, 18, 2, 0x0011, 32, 0},  {0x0900, 20, 4, 0x00f5, 64, 0},
		{0x0b00, 21, 3, 0x087d, 32, 0},  {0x1000, 19, 4, 0x0035, 384, 0},
		{0x1800, 46, 32, 0x0acd, 16, 2}, {0x1900, 46, 32, 0x0acd, 16, 2},
		{0x2000, 16, 3, 0x085d, 48, 0},  {0x2100, 23, 3, 0x087d, 48, 0},
		{0x2240, 36, 1, 0x0001, 64, 2},  {0x224f, 36, 1, 0x0001, 64, 2},
		{0x2210, 34, 1, 0x0001, 32, 0},  {0x2230, 35, 1, 0x0001, 64, 0},
		{0x2300, 24, 4, 0x087d, 48, 0},  {0x2800, 27, 4, 0x0a7d, 48, 2},
		{0x2d00, 42, 3, 0x087d, 48, 4},  {0x2e00, 45, 3, 0x0251, 48, 2},
		{0x5400, 29, 4, 0x08fd, 48, 0},  {0x5500, 41, 4, 0x08fd, 48, 0},
		{0x0220, 2, 1, 0x4001, 64, 0},   {0x0230, 3, 1, 0x4001, 64, 0},
		{0x0100, 1, 1, 0x4001, 64, 0},
	};
	// An FPU id of 0 means no FPU, which is why the last three rows expect 0x4001 without the FPU
	// bit 0x10.
	fpu_id_value = 0;
	for (const auto &c : cases) {
		probed p = probe(c.prid);
		EXPECT_EQ(c.type, p.cpu.cputype) << std::hex << c.prid;
		EXPECT_EQ(c.isa, p.cpu.isa_level) << std::hex << c.prid;
		EXPECT_EQ(c.options, p.cpu.options) << std::hex << c.prid;
		EXPECT_EQ(c.tlb, p.cpu.tlbsize) << std::hex << c.prid;
		EXPECT_EQ(c.ways, p.cpu.icache.ways) << std::hex << c.prid;
		EXPECT_EQ(c.ways, p.cpu.dcache.ways) << std::hex << c.prid;
	}
	EXPECT_EQ(1u, probe(0x1800).cpu.scache.flags);
}

TEST(Probe, DeviceCore)
{
	fakes::reset_log();
	// For this id the config passes through unchanged and nothing is logged, unlike the unexpected
	// revision in the next test.
	probed p = probe(0x0c60);
	EXPECT_STREQ("NEC VR4121", cpu_name[p.cpu.cputype]);
	EXPECT_EQ(0x000208c3u, p.config);
	EXPECT_FALSE(p.cpu.options & CPU_OPT_FPU);
	EXPECT_EQ("", fakes::uart());
}

TEST(Probe, UnexpectedVr41xxRevision)
{
	fakes::reset_log();
	// 0x0c52 has a type of its own but 0x0c53 does not: it falls back to the general series type
	// with the same options, plus a message.
	probed p = probe(0x0c53);
	EXPECT_EQ(CPU_VR41XX, p.cpu.cputype);
	EXPECT_EQ(0x084du, p.cpu.options);
	EXPECT_EQ("<6>Unexpected CPU of NEC VR4100 series\r\n", fakes::uart());
}

TEST(Probe, Vr4131RevisionsAdjustConfig)
{
	// 0x80: bit 16 set; 0x80 to 0x82: bits 4 and 5 cleared, bit 22 set; 0x83: unchanged.
	EXPECT_EQ(0x00410003u, probe(0x0c80, 0x00000033).config);
	// Clearing bits 4 and 5 turns 0x33 into 0x03, and bit 22 adds 0x400000. Revision 0x80 above
	// gains bit 16 as well, 0x10000, which makes 0x410003.
	EXPECT_EQ(0x00400003u, probe(0x0c81, 0x00000033).config);
	EXPECT_EQ(0x00400003u, probe(0x0c82, 0x00000033).config);
	EXPECT_EQ(0x00000033u, probe(0x0c83, 0x00000033).config);
	EXPECT_EQ(CPU_VR4131, probe(0x0c80).cpu.cputype);
	EXPECT_EQ(CPU_VR4131, probe(0x0c82).cpu.cputype);
}

TEST(Probe, R2000FpuFromImplementationField)
{
	// Only bits 8 to 15 of the FPU id decide: 0x0100 has a nonzero implementation, so the option
	// bit 0x10 joins 0x4001.
	fpu_id_value = 0x0100;
	EXPECT_EQ(0x4011u, probe(0x0100).cpu.options);
	EXPECT_EQ(0x4011u, probe(0x0220).cpu.options);
	fpu_id_value = 0x00ff; // revision only: no FPU
	EXPECT_EQ(0x4001u, probe(0x0100).cpu.options);
	// The global is shared, so it goes back to "no FPU" for the tests that follow.
	fpu_id_value = 0;
}

TEST(Probe, Rm7000TlbFromRegister7)
{
	c0_7_value = 1u << 29;
	EXPECT_EQ(64, probe(0x2700).cpu.tlbsize);
	// All bits except 29 are set, which shows that bit 29 alone selects 64 entries over 48.
	c0_7_value = ~(1u << 29);
	EXPECT_EQ(48, probe(0x2700).cpu.tlbsize);
	EXPECT_EQ(CPU_RM7000, probe(0x2700).cpu.cputype);
}

TEST(Probe, OtherCompanies)
{
	// Bits 16 to 23 hold the company, 4 here and 5 below. The implementation byte only has meaning
	// within a company: 0x01 is type 1 under company 0 but CPU_SB1 here.
	probed sb1 = probe(0x040100);
	EXPECT_EQ(CPU_SB1, sb1.cpu.cputype);
	EXPECT_EQ(64, sb1.cpu.isa_level);
	EXPECT_EQ(0x1255u, sb1.cpu.options);
	probed sr = probe(0x050400);
	EXPECT_EQ(CPU_SR7100, sr.cpu.cputype);
	EXPECT_EQ(0x125du, sr.cpu.options);
	EXPECT_EQ(8u, sr.cpu.scache.ways);
}

TEST(Probe, UnknownLeavesTheOtherFields)
{
	// In turn: a company that is not known, a known company with an unknown implementation, an
	// unknown implementation of company 0, and an unknown revision of implementation 0x22.
	for (u32 prid : {0x030100u, 0x040200u, 0x9900u, 0x2220u}) {
		probed p = {};
		p.cpu.processor_id = prid;
		// The decoder is called directly because probe would zero the description. These marker
		// values must survive, which shows that an unknown id leaves the fields alone; for 0x2220
		// only the type and the TLB size are checked.
		p.cpu.isa_level = 77;
		p.cpu.tlbsize = 5;
		p.cpu.options = prid == 0x2220 ? 0 : 0x1234;
		cpu_probe_decode(&p.cpu, 0, {read_fpu, read_7});
		EXPECT_EQ(CPU_UNKNOWN, p.cpu.cputype) << std::hex << prid;
		EXPECT_EQ(5, p.cpu.tlbsize) << std::hex << prid;
		if (prid != 0x2220) {
			EXPECT_EQ(77, p.cpu.isa_level) << std::hex << prid;
			EXPECT_EQ(0x1234u, p.cpu.options) << std::hex << prid;
		}
	}
	EXPECT_STREQ("unknown", cpu_name[0]);
	// The names are indexed by cputype, and 55 is the type that 0x0c73 gets in the table test.
	EXPECT_STREQ("NEC VR4181A", cpu_name[55]);
	EXPECT_STREQ("", cpu_name[47]);
}

} // namespace
