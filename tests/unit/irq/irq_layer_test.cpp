// The interrupt layer against a controller that records its calls: registration and sharing,
// removal, nested disable and enable with the pending and replay rules, the dispatch of one
// interrupt (folding a repeat into one more pass), probing, and the /proc/interrupts text.
#include "host_irq.h"

#include <gtest/gtest.h>
#include <tavro/errno.h>
#include <tavro/irq.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {
std::string calls; // the controller's calls, "startup 5;ack 5;..."
std::string ran;   // the handlers that ran, by name

void record(const char *op, unsigned irq)
{
	calls += std::string(op) + " " + std::to_string(irq) + ";";
}
unsigned fake_startup(unsigned irq)
{
	record("startup", irq);
	return 0;
}
void fake_shutdown(unsigned irq) { record("shutdown", irq); }
void fake_enable(unsigned irq) { record("enable", irq); }
void fake_disable(unsigned irq) { record("disable", irq); }
void fake_ack(unsigned irq) { record("ack", irq); }
void fake_end(unsigned irq) { record("end", irq); }
const irq_type fake_type = {"FAKE", fake_startup, fake_shutdown, fake_enable,
			    fake_disable, fake_ack, fake_end, nullptr};

void handler_a(int, void *, pt_regs *) { ran += "a"; }
void handler_b(int, void *, pt_regs *) { ran += "b"; }

// A handler that sees its own line fire again while it runs (as with interrupts enabled).
int nested_left;
void handler_nesting(int irq, void *, pt_regs *regs)
{
	ran += "n";
	if (nested_left-- > 0)
		do_IRQ(irq, regs);
}

int cookie1, cookie2;

class IrqLayer : public ::testing::Test {
protected:
	void SetUp() override
	{
		host::reset_irq();
		init_generic_irq();
		for (irq_desc_t &d : irq_desc)
			d.handler = &fake_type;
		irq_desc[100].handler = &no_irq_type;
		irq_err_count = 0;
		calls.clear();
		ran.clear();
	}
	void TearDown() override
	{
		for (unsigned i = 0; i < NR_IRQS; i++) {
			while (irq_desc[i].action)
				free_irq(i, irq_desc[i].action->dev_id);
		}
	}
};

TEST_F(IrqLayer, FirstHandlerStartsTheLine)
{
	ASSERT_EQ(request_irq(5, handler_a, 0, "a", &cookie1), 0);
	EXPECT_EQ(calls, "startup 5;");
	EXPECT_EQ(irq_desc[5].depth, 0u);
	EXPECT_FALSE(irq_desc[5].status & IRQ_DISABLED);
	EXPECT_EQ(irq_desc[5].action->name, std::string("a"));
}

TEST_F(IrqLayer, SharingNeedsBothFlags)
{
	ASSERT_EQ(request_irq(5, handler_a, SA_SHIRQ, "a", &cookie1), 0);
	EXPECT_EQ(request_irq(5, handler_b, 0, "b", &cookie2), -EBUSY);
	ASSERT_EQ(request_irq(6, handler_a, 0, "a", &cookie1), 0);
	EXPECT_EQ(request_irq(6, handler_b, SA_SHIRQ, "b", &cookie2), -EBUSY);
	EXPECT_EQ(irq_desc[6].action->next, nullptr);
	// A refused registration changes nothing: no start-up, the lines as they were.
	EXPECT_EQ(calls, "startup 5;startup 6;");
	EXPECT_EQ(irq_desc[5].action->next, nullptr);
	EXPECT_EQ(irq_desc[5].depth, 0u);

	ASSERT_EQ(request_irq(5, handler_b, SA_SHIRQ, "b", &cookie2), 0);
	calls.clear();
	do_IRQ(5, nullptr);
	EXPECT_EQ(ran, "ab"); // the second runs after the first
	EXPECT_EQ(calls, "ack 5;end 5;");
	EXPECT_EQ(kstat.irqs[0][5], 1u);
}

TEST_F(IrqLayer, RequestErrors)
{
	EXPECT_EQ(request_irq(NR_IRQS, handler_a, 0, "a", &cookie1), -EINVAL);
	EXPECT_EQ(request_irq(5, nullptr, 0, "a", &cookie1), -EINVAL);
	host::kmalloc_fails = true;
	EXPECT_EQ(request_irq(5, handler_a, 0, "a", &cookie1), -ENOMEM);
	EXPECT_EQ(irq_desc[5].action, nullptr);
	EXPECT_EQ(calls, "");
}

TEST_F(IrqLayer, SharedWithoutCookieIsReportedAndRegistered)
{
	EXPECT_EQ(request_irq(5, handler_a, SA_SHIRQ, "eth", nullptr), 0);
	EXPECT_EQ(host::log.rfind("Bad boy: eth (at 0x", 0), 0u) << host::log;
	EXPECT_NE(host::log.find(") called us without a dev_id!\n"), std::string::npos);
}

TEST_F(IrqLayer, FreeRemovesFirstMatchOnly)
{
	ASSERT_EQ(request_irq(5, handler_a, SA_SHIRQ, "a", &cookie1), 0);
	ASSERT_EQ(request_irq(5, handler_b, SA_SHIRQ, "b", &cookie1), 0);
	calls.clear();
	free_irq(5, &cookie1);
	ASSERT_NE(irq_desc[5].action, nullptr);
	EXPECT_EQ(irq_desc[5].action->name, std::string("b"));
	EXPECT_EQ(calls, "");
	free_irq(5, &cookie1);
	EXPECT_EQ(irq_desc[5].action, nullptr);
	EXPECT_TRUE(irq_desc[5].status & IRQ_DISABLED);
	EXPECT_EQ(calls, "shutdown 5;");

	free_irq(5, &cookie1);
	EXPECT_EQ(host::log, "Trying to free free IRQ5\n");
	free_irq(NR_IRQS, &cookie1); // ignored silently
	EXPECT_EQ(host::log, "Trying to free free IRQ5\n");
}

TEST_F(IrqLayer, DisabledLineKeepsTheInterruptPendingUntilEnabled)
{
	ASSERT_EQ(request_irq(5, handler_a, 0, "a", &cookie1), 0);
	disable_irq_nosync(5);
	disable_irq_nosync(5);
	EXPECT_EQ(irq_desc[5].depth, 2u);
	do_IRQ(5, nullptr);
	EXPECT_EQ(ran, "");
	EXPECT_TRUE(irq_desc[5].status & IRQ_PENDING);

	calls.clear();
	enable_irq(5); // depth 2 -> 1: nothing but the count
	EXPECT_EQ(calls, "");
	EXPECT_TRUE(irq_desc[5].status & IRQ_DISABLED);
	enable_irq(5);
	EXPECT_EQ(calls, "enable 5;");
	EXPECT_EQ(irq_desc[5].status & (IRQ_DISABLED | IRQ_REPLAY | IRQ_PENDING),
		  (u32)(IRQ_REPLAY | IRQ_PENDING));

	do_IRQ(5, nullptr); // the source fires again once unmasked
	EXPECT_EQ(ran, "a");
	EXPECT_FALSE(irq_desc[5].status & (IRQ_PENDING | IRQ_REPLAY | IRQ_INPROGRESS));
}

// The last removal leaves the depth as it was; the next first registration starts the line
// afresh at depth 0.
TEST_F(IrqLayer, RemovalKeepsTheDepthAndTheNextRegistrationResetsIt)
{
	ASSERT_EQ(request_irq(5, handler_a, 0, "a", &cookie1), 0);
	disable_irq_nosync(5);
	disable_irq_nosync(5);
	free_irq(5, &cookie1);
	EXPECT_EQ(irq_desc[5].depth, 2u);
	EXPECT_TRUE(irq_desc[5].status & IRQ_DISABLED);
	calls.clear();
	ASSERT_EQ(request_irq(5, handler_b, 0, "b", &cookie2), 0);
	EXPECT_EQ(irq_desc[5].depth, 0u);
	EXPECT_FALSE(irq_desc[5].status & IRQ_DISABLED);
	EXPECT_EQ(calls, "startup 5;");
	do_IRQ(5, nullptr);
	EXPECT_EQ(ran, "b");
}

TEST_F(IrqLayer, UnbalancedEnableChangesNothing)
{
	ASSERT_EQ(request_irq(5, handler_a, 0, "a", &cookie1), 0);
	calls.clear();
	enable_irq(5);
	EXPECT_EQ(irq_desc[5].depth, 0u);
	EXPECT_EQ(calls, "");
	EXPECT_EQ(host::log.rfind("enable_irq(5) unbalanced from ", 0), 0u) << host::log;
}

TEST_F(IrqLayer, RepeatWhileInProgressIsFoldedIntoOneMorePass)
{
	ASSERT_EQ(request_irq(5, handler_nesting, 0, "n", &cookie1), 0);
	nested_left = 2;
	do_IRQ(5, nullptr);
	// An arrival during a pass only sets pending, and a pass that ends with pending set is
	// followed by one more: two arrivals, three passes, never nested.
	EXPECT_EQ(ran, "nnn");
	EXPECT_EQ(kstat.irqs[0][5], 3u);
	EXPECT_FALSE(irq_desc[5].status & (IRQ_INPROGRESS | IRQ_PENDING));
}

TEST_F(IrqLayer, UnownedLineReportsUnexpectedInterrupt)
{
	do_IRQ(100, nullptr);
	EXPECT_EQ(host::log, "unexpected interrupt 100\n");
	EXPECT_TRUE(irq_desc[100].status & IRQ_PENDING);
}

TEST_F(IrqLayer, ProcInterruptsText)
{
	ASSERT_EQ(request_irq(2, handler_a, 0, "cascade", &cookie1), 0);
	ASSERT_EQ(request_irq(19, handler_a, SA_SHIRQ, "serial", &cookie1), 0);
	ASSERT_EQ(request_irq(19, handler_b, SA_SHIRQ, "modem", &cookie2), 0);
	for (int i = 0; i < 12; i++)
		do_IRQ(19, nullptr);
	irq_err_count = 3;
	static char page[4096];
	int len = get_irq_list(page);
	const std::string expected = "           CPU0       \n"
				     "  2:          0            FAKE  cascade\n"
				     " 19:         12            FAKE  serial, modem\n"
				     "\n"
				     "ERR:          3\n";
	EXPECT_EQ(std::string(page, len), expected);
}
// --- probing -----------------------------------------------------------------------------------
// The probe busy-waits on jiffies, which a ticker thread advances. The controller of the
// probing lines starts them as the fake one does and can make a line fire at its start-up (as
// a device that interrupts during the probe's wait would) or report one already pending.

unsigned fires_at_startup = ~0u; // a line that fires as soon as the probe starts it
unsigned pending_at_startup = ~0u;
unsigned probe_startup(unsigned irq)
{
	record("startup", irq);
	if (irq == fires_at_startup && (irq_desc[irq].status & IRQ_AUTODETECT))
		do_IRQ((int)irq, nullptr);
	return irq == pending_at_startup;
}
const irq_type probe_type = {"PROBE", probe_startup, fake_shutdown, fake_enable,
			     fake_disable, fake_ack, fake_end, nullptr};

class IrqProbe : public IrqLayer {
protected:
	void SetUp() override
	{
		IrqLayer::SetUp();
		for (irq_desc_t &d : irq_desc)
			d.handler = &probe_type;
		fires_at_startup = pending_at_startup = ~0u;
		stop = false;
		ticker = std::thread([this] {
			while (!stop) {
				jiffies = jiffies + 1;
				std::this_thread::sleep_for(std::chrono::microseconds(20));
			}
		});
	}
	void TearDown() override
	{
		stop = true;
		ticker.join();
		IrqLayer::TearDown();
	}
	std::atomic<bool> stop{false};
	std::thread ticker;
};

// The controller calls a probe makes, in order, on the lines it offers (those without handlers,
// 127 down to 1): a first start-up, a second one, and the shut-down of those it ends.
std::string startups(unsigned skip)
{
	std::string s;
	for (unsigned i = NR_IRQS - 1; i > 0; i--)
		if (i != skip)
			s += "startup " + std::to_string(i) + ";";
	return s;
}

TEST_F(IrqProbe, OffersEveryLineWithoutHandlersButZero)
{
	ASSERT_EQ(request_irq(3, handler_a, 0, "a", &cookie1), 0);
	calls.clear();
	unsigned long mask = probe_irq_on();
	EXPECT_EQ(mask, 0xfffffffeul & ~(1ul << 3));
	EXPECT_EQ(calls, startups(3) + startups(3));
	for (unsigned i = 1; i < NR_IRQS; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(irq_desc[i].status & (IRQ_AUTODETECT | IRQ_WAITING),
			  i == 3 ? 0u : (u32)(IRQ_AUTODETECT | IRQ_WAITING));
	}
	EXPECT_EQ(irq_desc[0].status & IRQ_AUTODETECT, 0u);
	calls.clear();
	EXPECT_EQ(probe_irq_off(mask), 0); // nothing fired
	EXPECT_EQ(calls.find("shutdown 3;"), std::string::npos);
	EXPECT_NE(calls.find("shutdown 127;"), std::string::npos);
	for (const irq_desc_t &d : irq_desc)
		EXPECT_EQ(d.status & IRQ_AUTODETECT, 0u);
}

TEST_F(IrqProbe, AnswersTheLineThatFiredOrTheNegativeOfTheFirstOfSeveral)
{
	struct {
		std::vector<int> fire;
		int off;
		unsigned mask; // probe_irq_mask (~0) of a probe in which the same lines fire
	} cases[] = {
		{{}, 0, 0},
		{{9}, 9, 1u << 9},
		{{40}, 40, 0}, // beyond the 16 lines probe_irq_mask answers for
		{{20, 5}, -5, 1u << 5},
		{{12, 6, 100}, -6, 1u << 6 | 1u << 12},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.off);
		probe_irq_on();
		for (int irq : c.fire)
			do_IRQ(irq, nullptr);
		EXPECT_EQ(probe_irq_off(0), c.off);
		probe_irq_on();
		for (int irq : c.fire)
			do_IRQ(irq, nullptr);
		EXPECT_EQ(probe_irq_mask(~0ul), c.mask);
	}
}

TEST_F(IrqProbe, ALineThatFiresDuringTheWaitIsLeftOut)
{
	fires_at_startup = 9;
	pending_at_startup = 11;
	unsigned long mask = probe_irq_on();
	EXPECT_EQ(mask & (1ul << 9), 0u);
	EXPECT_NE(mask & (1ul << 11), 0u); // pending at start-up but not seen: still offered
	EXPECT_TRUE(irq_desc[11].status & IRQ_PENDING);
	EXPECT_EQ(irq_desc[9].status & IRQ_AUTODETECT, 0u);
	do_IRQ(9, nullptr); // fires again once the device is asked: not taking part any more
	EXPECT_EQ(probe_irq_off(mask), 0);
}
} // namespace
