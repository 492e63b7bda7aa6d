// The kernel log: level prefixes, the ring, the console rules, "console=" and syslog.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakes.h"
#include <asm/uaccess.h>
#include <tavro/printk.h>

namespace {

// The syslog buffer is user memory: on the host, host memory (fakes.h).
user_ptr<char> user(char *p)
{
	return user_ptr<char>(p);
}
const user_ptr<char> no_buf;

std::vector<std::string> written; // one entry per console write, "name:text"

void capture(console *c, const char *s, unsigned n)
{
	written.push_back(std::string(c->name) + ":" + std::string(s, n));
}

int setup_calls;
std::string setup_options;
int setup_result;
int test_setup(console *, char *options)
{
	setup_calls++;
	setup_options = options ? options : "(null)";
	return setup_result;
}

console make_console(const char *name, short index = -1, bool with_setup = false)
{
	console c = {};
	snprintf(c.name, sizeof(c.name), "%s", name);
	c.write = capture;
	c.setup = with_setup ? test_setup : nullptr;
	c.index = index;
	return c;
}

std::string ring()
{
	std::string s;
	for (u32 i = log_start; i != log_end; i++)
		s += log_buf[i & LOG_BUF_MASK];
	return s;
}

// A console choice as "name/index/options".
std::string entry(int i)
{
	const struct console_cmdline &c = console_cmdline[i];
	return std::string(c.name) + "/" + std::to_string(c.index) + "/" +
	       (c.options ? c.options : "(none)");
}

std::string joined()
{
	std::string s;
	for (const std::string &w : written)
		s += w.substr(w.find(':') + 1);
	return s;
}

class Log : public ::testing::Test {
protected:
	void SetUp() override
	{
		fakes::reset_log();
		written.clear();
		setup_calls = 0;
		setup_result = 0;
		setup_options.clear();
	}
};

TEST_F(Log, LinesGetTheDefaultLevel)
{
	EXPECT_EQ(6, printk("a%d\nb%s\n", 1, "c"));
	EXPECT_EQ("<4>a1\n<4>bc\n", ring());
	EXPECT_EQ("<4>a1\r\n<4>bc\r\n", fakes::uart());
	EXPECT_EQ(12u, logged_chars);
}

TEST_F(Log, ContinuationKeepsTheLineLevel)
{
	console c = make_console("ttyX");
	register_console(&c);
	printk("abc");
	printk("<3>def\n");
	EXPECT_EQ("<4>abc<3>def\n", ring());
	EXPECT_EQ((std::vector<std::string>{"ttyX:abc", "ttyX:<3>def\n"}), written);
	printk("<3>ghi\n");
	EXPECT_EQ("ttyX:ghi\n", written.back()); // a new line: the prefix is its level
}

TEST_F(Log, ConsoleLevelFiltersConsolesOnly)
{
	console c = make_console("ttyX");
	register_console(&c);
	printk(KERN_DEBUG "seven\n");
	printk(KERN_INFO "six\n");
	EXPECT_EQ((std::vector<std::string>{"ttyX:six\n"}), written);
	EXPECT_EQ("<7>seven\n<6>six\n", ring());
	EXPECT_EQ("<7>seven\r\n<6>six\r\n", fakes::uart());

	console_loglevel = 10; // "debug"
	printk(KERN_DEBUG "seven again\n");
	EXPECT_EQ("ttyX:seven again\n", written.back());
	console_loglevel = 4; // "quiet"
	written.clear();
	printk("warning\n");
	printk(KERN_ERR "error\n");
	EXPECT_EQ((std::vector<std::string>{"ttyX:error\n"}), written);
}

TEST_F(Log, RingKeepsTheNewest16K)
{
	std::string chunk(1000, 'x');
	for (int i = 0; i < 20; i++)
		printk("%s", chunk.c_str());
	EXPECT_EQ(20003u, log_end); // one level prefix: it is all one line
	EXPECT_EQ(20003u - LOG_BUF_LEN, log_start);
	EXPECT_EQ((u32)LOG_BUF_LEN, logged_chars);
}

TEST_F(Log, LongMessageIsCutButCounted)
{
	std::string big(2000, 'y');
	EXPECT_EQ(2000, printk("%s", big.c_str()));
	EXPECT_EQ(3u + 1023u, log_end);
}

TEST_F(Log, WrappingStretchGoesOutInTwoPieces)
{
	log_start = con_start = log_end = LOG_BUF_LEN - 5;
	console c = make_console("ttyX");
	register_console(&c);
	printk("0123456789\n");
	EXPECT_EQ((std::vector<std::string>{"ttyX:01", "ttyX:23456789\n"}), written);
}

TEST_F(Log, FirstConsoleIsPreferredOthersNeedAnEntry)
{
	console a = make_console("ttyA"), b = make_console("ttyB");
	register_console(&a);
	EXPECT_EQ(CON_ENABLED | CON_CONSDEV, a.flags);
	EXPECT_EQ(0, a.index);
	EXPECT_EQ(0, preferred_console);
	register_console(&b);
	EXPECT_EQ(0, b.flags);
	EXPECT_EQ(&a, console_drivers);
	EXPECT_EQ(nullptr, a.next);
}

TEST_F(Log, ConsoleOptionNamesPortIndexAndOptions)
{
	char opt1[] = "ttyS0,9600";
	EXPECT_EQ(1, console_setup(opt1));
	EXPECT_EQ("ttyS/0/9600", entry(0));
	EXPECT_EQ(0, preferred_console);

	char opt2[] = "0"; // the same choice, without options: it becomes preferred again
	char opt3[] = "tty1";
	console_setup(opt3);
	EXPECT_EQ(1, preferred_console);
	console_setup(opt2);
	EXPECT_EQ(0, preferred_console);
	EXPECT_EQ(0, console_cmdline[2].name[0]);

	char opt4[] = "1,115200n8";
	console_setup(opt4);
	EXPECT_EQ("ttyS/1/115200n8", entry(2));
}

TEST_F(Log, CommaEndsTheConsoleName)
{
	char opt[] = "lp,9600";
	console_setup(opt);
	EXPECT_EQ("lp/0/9600", entry(0));
}

TEST_F(Log, NinthConsoleChoiceIsIgnored)
{
	for (int i = 0; i < 9; i++) {
		char opt[16];
		snprintf(opt, sizeof(opt), "tty%d", i);
		EXPECT_EQ(1, console_setup(opt));
	}
	EXPECT_EQ(7, preferred_console);
	EXPECT_EQ(7, console_cmdline[7].index);
}

TEST_F(Log, RegisterFollowsTheConsoleEntries)
{
	char o1[] = "ttyS0,9600", o2[] = "ttyV1";
	console_setup(o1);
	console_setup(o2); // preferred
	console s = make_console("ttyS", -1, true);
	register_console(&s);
	EXPECT_EQ(1, setup_calls);
	EXPECT_EQ("9600", setup_options);
	EXPECT_EQ(CON_ENABLED, s.flags);
	EXPECT_EQ(0, s.index);

	console v = make_console("ttyV", 0); // index 0 does not match the entry's 1
	register_console(&v);
	EXPECT_EQ(0, v.flags);
	console v1 = make_console("ttyV", -1);
	register_console(&v1);
	EXPECT_EQ(CON_ENABLED | CON_CONSDEV, v1.flags);
	EXPECT_EQ(&v1, console_drivers); // the preferred device goes first
	EXPECT_EQ(&s, v1.next);

	setup_result = -1; // a setup that refuses leaves the console off
	console r = make_console("ttyS", -1, true);
	register_console(&r);
	EXPECT_EQ(0, r.flags);
}

TEST_F(Log, ReplayOfTheWholeRing)
{
	printk("early\n");
	console c = make_console("ttyX");
	c.flags = CON_PRINTBUFFER;
	register_console(&c);
	EXPECT_EQ("early\n", joined());
	console d = make_console("ttyY");
	char o[] = "ttyY";
	console_setup(o);
	register_console(&d);
	EXPECT_EQ("early\n", joined()); // no replay without the flag
}

TEST_F(Log, Unregister)
{
	console a = make_console("ttyA");
	register_console(&a);
	EXPECT_EQ(0, unregister_console(&a));
	EXPECT_EQ(1, unregister_console(&a));
	EXPECT_EQ(-1, preferred_console);
	EXPECT_EQ(nullptr, console_drivers);
}

TEST_F(Log, SyslogLevelCommands)
{
	EXPECT_EQ(-K_EINVAL, do_syslog(8, no_buf, 0));
	EXPECT_EQ(-K_EINVAL, do_syslog(8, no_buf, 9));
	EXPECT_EQ(0, do_syslog(8, no_buf, 1));
	EXPECT_EQ(1, console_loglevel);
	minimum_console_loglevel = 3;
	EXPECT_EQ(0, do_syslog(8, no_buf, 2));
	EXPECT_EQ(3, console_loglevel); // raised to the minimum
	EXPECT_EQ(0, do_syslog(6, no_buf, 0));
	EXPECT_EQ(3, console_loglevel);
	EXPECT_EQ(0, do_syslog(7, no_buf, 0));
	EXPECT_EQ(7, console_loglevel);
	EXPECT_EQ(-K_EINVAL, do_syslog(10, no_buf, 0));
	EXPECT_EQ(-K_EINVAL, do_syslog(-1, no_buf, 0));
	EXPECT_EQ(0, do_syslog(0, no_buf, 0));
	EXPECT_EQ(0, do_syslog(1, no_buf, 0));
}

TEST_F(Log, SyslogPrivileges)
{
	printk("x\n");
	char buf[8];
	EXPECT_EQ(5, sys_syslog(3, user(buf), 8)); // open to everyone
	EXPECT_EQ(-K_EPERM, sys_syslog(2, user(buf), 8));
	EXPECT_EQ(-K_EPERM, sys_syslog(9, no_buf, 0));
}

TEST_F(Log, SyslogReadsTheNewestWithoutConsuming)
{
	printk("hello\n");
	char buf[32] = {};
	EXPECT_EQ(3, do_syslog(3, user(buf), 3));
	EXPECT_EQ("lo\n", std::string(buf, 3));
	EXPECT_EQ(9, do_syslog(3, user(buf), 32)); // at most what was logged
	EXPECT_EQ("<4>hello\n", std::string(buf, 9));
	EXPECT_EQ(9, do_syslog(9, no_buf, 0));
	EXPECT_EQ(9, do_syslog(4, user(buf), 32)); // and clear
	EXPECT_EQ(0, do_syslog(3, user(buf), 32));
	EXPECT_EQ(0, do_syslog(3, user(buf), 0));
	EXPECT_EQ(-K_EINVAL, do_syslog(3, no_buf, 4));
	EXPECT_EQ(-K_EINVAL, do_syslog(3, user(buf), -1));
	printk("z\n");
	EXPECT_EQ(0, do_syslog(5, no_buf, 0));
	EXPECT_EQ(0, do_syslog(3, user(buf), 32));
}

TEST_F(Log, SyslogReadConsumes)
{
	printk("abc\n");
	char buf[32] = {};
	EXPECT_EQ(4, do_syslog(2, user(buf), 4));
	EXPECT_EQ("<4>a", std::string(buf, 4));
	EXPECT_EQ(3, do_syslog(9, no_buf, 0));
	EXPECT_EQ(3, do_syslog(2, user(buf), 32));
	EXPECT_EQ("bc\n", std::string(buf, 3));
	EXPECT_EQ(0, do_syslog(9, no_buf, 0));
	// Nothing to read and a signal pending (the fake's): the call is to be restarted.
	EXPECT_EQ(-K_ERESTARTSYS, do_syslog(2, user(buf), 32));
	EXPECT_EQ(0, do_syslog(2, user(buf), 0));
}

// A buffer that fails the range check, or whose copy faults at any point, makes the read
// fail with EFAULT; a refused buffer is not written at all.
TEST_F(Log, SyslogReadsIntoBadUserMemoryFail)
{
	printk("hello\n"); // "<4>hello\n", 9 characters
	struct Case {
		int type, len;
		unsigned limit_at, fault_at; // offsets into buf; ~0u: nowhere
		int result;
	} cases[] = {
		{3, 9, ~0u, ~0u, 9},
		{3, 9, 8, ~0u, -K_EFAULT}, // the range reaches one byte past the limit
		{3, 9, 9, ~0u, 9},         // it ends at the limit
		{3, 9, ~0u, 8, -K_EFAULT}, // the newest character, copied first, faults
		{3, 9, ~0u, 0, -K_EFAULT},
		{4, 9, 4, ~0u, -K_EFAULT},
		{2, 9, 4, ~0u, -K_EFAULT},
		{2, 9, ~0u, 5, 5},         // what reached the buffer; the rest stays unread
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "type " << c.type << " limit " << (int)c.limit_at
						<< " fault " << (int)c.fault_at);
		char buf[16];
		std::memset(buf, '.', sizeof(buf));
		unsigned long base = (unsigned long)buf;
		fakes::user_limit = c.limit_at == ~0u ? ~0ul : base + c.limit_at;
		fakes::user_fault_at = c.fault_at == ~0u ? ~0ul : base + c.fault_at;
		EXPECT_EQ(c.result, do_syslog(c.type, user(buf), c.len));
		if (c.limit_at != ~0u && c.result < 0) {
			EXPECT_EQ(std::string(16, '.'), std::string(buf, 16));
		}
		if (c.type == 2 && c.fault_at != ~0u) {
			EXPECT_EQ("<4>he", std::string(buf, 5));
			EXPECT_EQ(4, do_syslog(9, user(nullptr), 0)); // "llo\n" is still there
		}
		fakes::user_limit = fakes::user_fault_at = ~0ul;
		if (c.type == 3 && c.result == 9) {
			EXPECT_EQ("<4>hello\n", std::string(buf, 9));
		}
	}
}

TEST_F(Log, Tainted)
{
	tainted = 0;
	EXPECT_STREQ("Not tainted", print_tainted());
	tainted = 1;
	EXPECT_STREQ("Tainted: P ", print_tainted());
	tainted = 3;
	EXPECT_STREQ("Tainted: PF", print_tainted());
	tainted = 0;
}

} // namespace
