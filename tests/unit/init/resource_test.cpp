// The resource tree: insertion order and conflicts, nested busy regions, "reserve=", the text
// of /proc/ioports and /proc/iomem, free-range allocation and the module calls.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "fakes.h"
#include <tavro/kernel.h>
#include <tavro/printk.h>
#include <tavro/resource.h>

namespace {

class Resources : public ::testing::Test {
protected:
	void SetUp() override
	{
		ioport_resource.child.init();
		iomem_resource.child.init();
		fakes::reset_log();
	}
	std::string text(resource *root, int size = 4096)
	{
		std::string buf(size, '\0');
		int n = get_resource_list(root, buf.data(), size);
		return buf.substr(0, n);
	}
};

resource range(const char *name, u32 start, u32 end, u32 flags = 0)
{
	return {name, start, end, flags, nullptr, nullptr, nullptr};
}

TEST_F(Resources, RequestKeepsOrderAndRefusesOverlap)
{
	resource b = range("b", 0x200, 0x2ff), a = range("a", 0x100, 0x1ff),
		 c = range("c", 0x300, 0x3ff), bad = range("bad", 0x2ff, 0x300),
		 outside = range("out", 0xff00, 0x10000), inverted = range("inv", 0x10, 0x5);
	EXPECT_EQ(0, request_resource(&ioport_resource, &b));
	EXPECT_EQ(0, request_resource(&ioport_resource, &a));
	EXPECT_EQ(0, request_resource(&ioport_resource, &c));
	EXPECT_EQ(-K_EBUSY, request_resource(&ioport_resource, &bad));
	EXPECT_EQ(-K_EBUSY, request_resource(&ioport_resource, &outside));
	EXPECT_EQ(-K_EBUSY, request_resource(&ioport_resource, &inverted));
	EXPECT_EQ(&a, ioport_resource.child.first);
	EXPECT_EQ(&b, a.sibling);
	EXPECT_EQ(&c, b.sibling);
	EXPECT_EQ("0100-01ff : a\n0200-02ff : b\n0300-03ff : c\n", text(&ioport_resource));
	EXPECT_EQ(-K_EBUSY, check_resource(&ioport_resource, 0x1f0, 0x20));
	EXPECT_EQ(0, check_resource(&ioport_resource, 0x400, 0x20));
	EXPECT_EQ(0, release_resource(&b));
	EXPECT_EQ(nullptr, b.parent);
	EXPECT_EQ(-K_EINVAL, release_resource(&b));
	EXPECT_EQ(&c, a.sibling);
}

TEST_F(Resources, RegionsNestInNonBusyRanges)
{
	resource *r1 = request_region(0x3f8, 8, "serial");
	ASSERT_NE(nullptr, r1);
	EXPECT_EQ(nullptr, request_region(0x3f8, 8, "serial"));
	EXPECT_EQ(-K_EBUSY, check_region(0x3fa, 2));

	resource bus = range("bus", 0x1000, 0x1fff);
	ASSERT_EQ(0, request_resource(&ioport_resource, &bus));
	resource *dev = request_region(0x1100, 0x10, "dev");
	ASSERT_NE(nullptr, dev);
	EXPECT_EQ(&bus, dev->parent);
	EXPECT_EQ(0, check_region(0x1200, 0x10));
	EXPECT_EQ("03f8-03ff : serial\n1000-1fff : bus\n  1100-110f : dev\n",
		  text(&ioport_resource));

	release_region(0x1100, 0x10);
	EXPECT_EQ(nullptr, bus.child.first);
	release_region(0x1100, 0x10);
	EXPECT_EQ("<4>Trying to free nonexistent resource <00001100-0000110f>\r\n", fakes::uart());
	release_region(0x3f8, 8);
}

TEST_F(Resources, ReserveOption)
{
	char opt[] = "0x300,32,0x10000000,0x1000,0x400,1,0x500,1,0x600,1";
	EXPECT_EQ(1, reserve_setup(opt));
	EXPECT_EQ("0300-031f : reserved\n0400-0400 : reserved\n0500-0500 : reserved\n",
		  text(&ioport_resource));
	EXPECT_EQ("10000000-10000fff : reserved\n", text(&iomem_resource));
}

TEST_F(Resources, TextIndentsAndStops)
{
	resource top = range("top", 0x0, 0xffff), l1 = range("l1", 0x0, 0xfff),
		 l2 = range("l2", 0x0, 0xff), l3 = range("l3", 0x0, 0xf), l4 = range("l4", 0, 7),
		 l5 = range(nullptr, 0, 3);
	request_resource(&iomem_resource, &top);
	request_resource(&top, &l1);
	request_resource(&l1, &l2);
	request_resource(&l2, &l3);
	request_resource(&l3, &l4);
	request_resource(&l4, &l5);
	EXPECT_EQ("00000000-0000ffff : top\n"
		  "  00000000-00000fff : l1\n"
		  "    00000000-000000ff : l2\n"
		  "      00000000-0000000f : l3\n"
		  "        00000000-00000007 : l4\n"
		  "        00000000-00000003 : <BAD>\n",
		  text(&iomem_resource));
	// Fewer than 80 bytes left: the output stops.
	EXPECT_EQ("", text(&iomem_resource, 79));
	EXPECT_EQ("00000000-0000ffff : top\n", text(&iomem_resource, 100));
}

TEST_F(Resources, AllocateFindsAnAlignedGap)
{
	resource a = range("a", 0x0, 0x10f), b = range("b", 0x200, 0x2ff), n = range("n", 0, 0);
	request_resource(&ioport_resource, &a);
	request_resource(&ioport_resource, &b);
	EXPECT_EQ(0, allocate_resource(&ioport_resource, &n, 0x80, 0, 0xffff, 0x100, nullptr,
				       nullptr));
	EXPECT_EQ(0x300u, n.start); // the gap after a is too small once aligned
	EXPECT_EQ(0x37fu, n.end);
	resource m = range("m", 0, 0);
	EXPECT_EQ(0, allocate_resource(&ioport_resource, &m, 0x40, 0, 0xffff, 0x10, nullptr,
				       nullptr));
	EXPECT_EQ(0x110u, m.start);
	resource big = range("big", 0, 0);
	EXPECT_EQ(-K_EBUSY, allocate_resource(&ioport_resource, &big, 0x20000, 0, 0xffff, 1,
					    nullptr, nullptr));
}

// The free-range search over the gaps of a = 0x000-0x10f, b = 0x111-0x1ff, c = 0x280-0x3ff: each
// gap clamped to [min, max], its start aligned and passed to the align routine; a gap is taken
// only when its start lies below its end and it holds the size.
TEST_F(Resources, AllocateClampsAlignsAndSkipsOneByteGaps)
{
	static const struct {
		u32 size, min, max, align;
		bool move_to_0x240;
		int result;
		u32 start;
	} cases[] = {
		{1, 0, 0xffff, 1, false, 0, 0x200},       // the one-byte gap at 0x110 is not taken
		{0x100, 0x1000, 0x1fff, 1, false, 0, 0x1000}, // below min: clamped up
		{0x100, 0, 0x4ff, 1, false, 0, 0x400},    // 0x200-0x27f is too small; cut at max, exact
		{0x101, 0, 0x4ff, 1, false, -K_EBUSY, 0}, // one byte more does not fit
		{0x20, 0, 0xffff, 0x80, false, 0, 0x200}, // 0x110 aligns past its gap, 0x200 is aligned
		{0x20, 0, 0xffff, 1, true, 0, 0x240},     // the align routine moves the start
		{0x80, 0, 0xffff, 1, false, 0, 0x200},    // 0x200-0x27f holds it exactly
		{0x80, 0, 0xffff, 1, true, 0, 0x400},     // moved, that gap no longer holds it
	};
	for (const auto &c : cases) {
		ioport_resource.child.init();
		resource a = range("a", 0x000, 0x10f), b = range("b", 0x111, 0x1ff),
			 cc = range("c", 0x280, 0x3ff), n = range("n", 0, 0);
		request_resource(&ioport_resource, &a);
		request_resource(&ioport_resource, &b);
		request_resource(&ioport_resource, &cc);
		auto move = [](void *, resource *r, u32) {
			if (r->start < 0x240)
				r->start = 0x240;
		};
		int err = allocate_resource(&ioport_resource, &n, c.size, c.min, c.max, c.align,
					    c.move_to_0x240 ? +move : nullptr, nullptr);
		EXPECT_EQ(c.result, err) << c.size << " " << c.min;
		if (!err) {
			EXPECT_EQ(c.start, n.start) << c.size << " " << c.min;
			EXPECT_EQ(c.start + c.size - 1, n.end) << c.size << " " << c.min;
			EXPECT_EQ(&ioport_resource, n.parent);
		}
	}
}

TEST_F(Resources, DmaAndModules)
{
	char buf[128];
	EXPECT_EQ(12, get_dma_list(buf));
	EXPECT_STREQ(" 4: cascade\n", buf);
	EXPECT_EQ(-K_EINVAL, request_dma(8, "x"));
	EXPECT_EQ(-K_EBUSY, request_dma(4, "x"));
	EXPECT_EQ(0, request_dma(1, "snd"));
	EXPECT_STREQ(" 1: snd\n 4: cascade\n", (get_dma_list(buf), buf));
	free_dma(1);
	free_dma(1);
	free_dma(9);
	EXPECT_EQ("<4>Trying to free free DMA1\r\n<4>Trying to free DMA9\r\n", fakes::uart());

	EXPECT_EQ(0, sys_query_module(nullptr, 0, nullptr, 0, nullptr));
	EXPECT_EQ(-K_ENOSYS, sys_query_module(nullptr, 1, nullptr, 0, nullptr));
	EXPECT_EQ(-K_ENOSYS, sys_create_module());
	EXPECT_EQ(1, try_inc_mod_count(nullptr));

	static int data;
	module owner = {1, 0};
	inter_module_register("x", &owner, &data);
	EXPECT_EQ(&data, inter_module_get_request("x", "mod"));
	EXPECT_EQ(nullptr, inter_module_get("y"));
	inter_module_put("x");
	EXPECT_EQ(0, owner.uc_count);
	EXPECT_EQ((u32)MOD_VISITED, owner.flags);
	inter_module_unregister("x");
	EXPECT_EQ(nullptr, inter_module_get("x"));
}

// The named pointers' faults: a duplicate name, and an unregister or put of a missing name, are
// fatal (a panic, which here restarts at once); once a registration has failed for lack of
// memory, a missing name at unregister is only logged. Regions fail without memory too.
TEST_F(Resources, NamedPointerFaultsAndMemoryShortage)
{
	panic_timeout = 1;
	module owner = {1, 0};
	static int data;
	inter_module_register("d", &owner, &data);
	EXPECT_THROW(inter_module_register("d", &owner, &data), std::runtime_error);
	EXPECT_EQ(0u, fakes::uart().find("<3>inter_module_register: duplicate im_name 'd'"
					 "<0>Kernel panic: "))
		<< fakes::uart();
	EXPECT_EQ(&data, inter_module_get("d")); // the first entry stays
	inter_module_unregister("d");
	fakes::reset_log();
	panic_timeout = 1;
	EXPECT_THROW(inter_module_put("gone"), std::runtime_error);
	EXPECT_EQ(0u, fakes::uart().find("<3>inter_module_put: no entry for 'gone'<0>Kernel panic: "))
		<< fakes::uart();
	fakes::reset_log();
	panic_timeout = 1;
	EXPECT_THROW(inter_module_unregister("gone"), std::runtime_error);
	EXPECT_EQ(0u, fakes::uart().find("<3>inter_module_unregister: no entry for 'gone'"
					 "<0>Kernel panic: "))
		<< fakes::uart();

	fakes::reset_log();
	host::kmalloc_fails = true;
	inter_module_register("m", &owner, &data);
	EXPECT_EQ(nullptr, request_region(0x100, 8, "dev"));
	EXPECT_EQ(-K_EBUSY, check_region(0x100, 8));
	host::kmalloc_fails = false;
	EXPECT_EQ(nullptr, inter_module_get("m"));
	inter_module_unregister("m"); // logged, not fatal
	EXPECT_EQ("<3>Aiee, inter_module_register: cannot kmalloc entry for 'm'\r\n"
		  "<3>inter_module_unregister: no entry for 'm', probably caused by previous "
		  "kmalloc failure\r\n",
		  fakes::uart());
	EXPECT_EQ(nullptr, ioport_resource.child.first);
	panic_timeout = 0;
}

} // namespace
