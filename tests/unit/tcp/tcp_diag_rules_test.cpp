// The diagnostics' filter programs on a table of programs, good and bad: the audit's verdict,
// then the verdict of the run against sockets that the program should and should not accept;
// the prefix match, and the millisecond conversion of the replies.
#include "../../../kernel/net/tcp/tcp_diag_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Program builders: one operation word, a port argument word, a host condition.
struct program {
	std::vector<u8> code;
	program &op(u8 c, u8 yes, u16 no)
	{
		code.push_back(c);
		code.push_back(yes);
		code.push_back((u8)no);
		code.push_back((u8)(no >> 8));
		return *this;
	}
	program &port(u16 p) { return op(0, 0, p); }
	program &cond(u8 prefix, s32 port, const char *addr = nullptr)
	{
		code.push_back(2);
		code.push_back(prefix);
		code.push_back(0);
		code.push_back(0);
		u8 p[4];
		memcpy(p, &port, 4);
		code.insert(code.end(), p, p + 4);
		if (addr) {
			unsigned a, b, c, d;
			sscanf(addr, "%u.%u.%u.%u", &a, &b, &c, &d);
			u8 w[4] = {(u8)a, (u8)b, (u8)c, (u8)d};
			code.insert(code.end(), w, w + 4);
		}
		return *this;
	}
	program &raw(std::initializer_list<u8> bytes)
	{
		code.insert(code.end(), bytes);
		return *this;
	}
	int len() const { return (int)code.size(); }
};

// An address as a sock stores it (network order in memory).
u32 addr(u8 a, u8 b, u8 c, u8 d)
{
	u8 w[4] = {a, b, c, d};
	u32 v;
	memcpy(&v, w, 4);
	return v;
}

tcpdiag_target sock_of(u16 sport, u16 dport, u32 saddr = addr(127, 0, 0, 1),
		       u32 daddr = addr(10, 0, 0, 2), bool autoport = false)
{
	return {sport, dport, saddr, daddr, autoport};
}

TEST(tcpdiag_bc, audit_refuses_malformed_programs)
{
	struct {
		const char *what;
		program p;
		int verdict;
	} cases[] = {
		{"empty", program{}, 0},
		{"one JMP landing on the end", program{}.op(1, 4, 4), 0},
		{"yes of 2", program{}.op(0, 2, 4).op(1, 4, 4), -22},
		{"unknown code", program{}.op(9, 4, 4), -22},
		{"yes beyond end + 4", program{}.op(0, 12, 4), -22},
		{"walk ends past the end", program{}.op(0, 8, 4), -22},
		{"no below 4", program{}.op(1, 4, 2), -22},
		{"no beyond end + 4", program{}.op(1, 4, 12), -22},
		{"no into an argument", program{}.op(2, 8, 4).port(1024), -22},
		{"trailing half word", program{}.op(0, 4, 4).raw({0, 4}), -22},
		{"port range", program{}.op(2, 8, 20).port(1000).op(3, 8, 12).port(2000), 0},
		{"no onto the next operation", program{}.op(4, 4, 8).op(0, 4, 4).op(1, 4, 4), 0},
		{"host condition", program{}.op(7, 16, 20).cond(24, -1, "10.1.2.0"), 0},
		// Arguments are not audited: a port word missing is caught by the run.
		{"port word missing", program{}.op(2, 4, 8), 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(tcpdiag_bc_audit_rule(c.p.code.data(), c.p.len()), c.verdict) << c.what;
}

TEST(tcpdiag_bc, valid_cc_walks_yes_steps)
{
	program p = program{}.op(2, 8, 20).port(1000).op(3, 8, 12).port(2000);
	EXPECT_EQ(valid_cc(p.code.data(), p.len(), 0), 1);
	EXPECT_EQ(valid_cc(p.code.data(), p.len(), 8), 1);
	EXPECT_EQ(valid_cc(p.code.data(), p.len(), 16), 1); // the end
	EXPECT_EQ(valid_cc(p.code.data(), p.len(), 4), 0);  // an argument
	EXPECT_EQ(valid_cc(p.code.data(), p.len(), 12), 0);
	EXPECT_EQ(valid_cc(p.code.data(), p.len(), 20), 0);
}

TEST(tcpdiag_bc, programs_accept_what_they_describe)
{
	program every = program{}.op(1, 4, 4);
	program none = program{}.op(1, 4, 8);
	program range = program{}.op(2, 8, 20).port(1000).op(3, 8, 12).port(2000);
	program dport_ge = program{}.op(4, 8, 12).port(80);
	program dport_le = program{}.op(5, 8, 12).port(80);
	program not_dport_22 = program{}.op(8, 12, 16).cond(0, 22).op(1, 4, 8);
	program auto_bound = program{}.op(6, 4, 8);
	program subnet = program{}.op(7, 16, 20).cond(24, -1, "10.1.2.0");
	program subnet_port = program{}.op(7, 16, 20).cond(24, 3000, "10.1.2.0");
	program peer_host = program{}.op(8, 16, 20).cond(32, -1, "10.0.0.2");
	program empty;
	struct {
		const char *what;
		const program &p;
		tcpdiag_target t;
		int verdict;
	} cases[] = {
		{"every", every, sock_of(1, 2), 1},
		{"none", none, sock_of(1, 2), 0},
		{"empty", empty, sock_of(1, 2), 1},
		{"range low edge", range, sock_of(1000, 9), 1},
		{"range high edge", range, sock_of(2000, 9), 1},
		{"below range", range, sock_of(999, 9), 0},
		{"above range", range, sock_of(2001, 9), 0},
		{"dport >= 80", dport_ge, sock_of(5000, 80), 1},
		{"dport 79", dport_ge, sock_of(5000, 79), 0},
		{"dport <= 80", dport_le, sock_of(5000, 79), 1},
		{"dport 81", dport_le, sock_of(5000, 81), 0},
		{"dport 22 refused", not_dport_22, sock_of(5000, 22), 0},
		{"dport 23 passes", not_dport_22, sock_of(5000, 23), 1},
		{"auto bound", auto_bound, sock_of(3072, 1, 0, 0, true), 1},
		{"bound by the user", auto_bound, sock_of(3072, 1, 0, 0, false), 0},
		{"in the subnet", subnet, sock_of(1, 2, addr(10, 1, 2, 77)), 1},
		{"outside the subnet", subnet, sock_of(1, 2, addr(10, 1, 3, 77)), 0},
		{"subnet and port", subnet_port, sock_of(3000, 2, addr(10, 1, 2, 1)), 1},
		{"subnet, other port", subnet_port, sock_of(3001, 2, addr(10, 1, 2, 1)), 0},
		{"the peer", peer_host, sock_of(1, 2), 1},
		{"another peer", peer_host, sock_of(1, 2, addr(127, 0, 0, 1), addr(10, 0, 0, 3)), 0},
	};
	for (auto &c : cases) {
		ASSERT_EQ(tcpdiag_bc_audit_rule(c.p.code.data(), c.p.len()), 0) << c.what;
		EXPECT_EQ(tcpdiag_bc_run_rule(c.p.code.data(), c.p.len(), c.t), c.verdict) << c.what;
	}
}

TEST(tcpdiag_bc, run_never_reads_beyond_the_code)
{
	// Each passes the audit (which checks operation words only) yet lacks its arguments or
	// asks for more address than a socket has: the socket is rejected. The code is copied to
	// a buffer of exactly its length so that a read past it would be caught by the sanitizer.
	program missing_port = program{}.op(2, 4, 8);
	program missing_cond = program{}.op(7, 4, 8);
	program missing_addr = program{}.op(7, 12, 16).cond(24, -1);
	program long_prefix = program{}.op(7, 20, 24).cond(40, -1, "10.1.2.0").raw({0, 0, 0, 0});
	for (const program *p : {&missing_port, &missing_cond, &missing_addr, &long_prefix}) {
		EXPECT_EQ(tcpdiag_bc_audit_rule(p->code.data(), p->len()), 0);
		std::unique_ptr<u8[]> exact(new u8[p->code.size()]);
		memcpy(exact.get(), p->code.data(), p->code.size());
		EXPECT_EQ(tcpdiag_bc_run_rule(exact.get(), p->len(),
					      sock_of(1, 2, addr(10, 1, 2, 3))),
			  0);
	}
}

TEST(tcpdiag_bc, prefix_match)
{
	auto m = [](u32 a, u32 b, int bits) {
		return bitstring_match(reinterpret_cast<const u8 *>(&a), reinterpret_cast<const u8 *>(&b),
				       bits);
	};
	EXPECT_TRUE(m(addr(10, 1, 2, 0), addr(10, 1, 2, 200), 24));
	EXPECT_FALSE(m(addr(10, 1, 2, 0), addr(10, 1, 3, 0), 24));
	EXPECT_TRUE(m(addr(10, 1, 2, 0), addr(10, 1, 2, 127), 25));
	EXPECT_FALSE(m(addr(10, 1, 2, 0), addr(10, 1, 2, 128), 25));
	EXPECT_TRUE(m(addr(10, 0, 0, 0), addr(10, 127, 0, 0), 9));
	EXPECT_FALSE(m(addr(10, 0, 0, 0), addr(10, 128, 0, 0), 9));
	EXPECT_TRUE(m(addr(1, 2, 3, 4), addr(1, 2, 3, 4), 32));
	EXPECT_FALSE(m(addr(1, 2, 3, 4), addr(1, 2, 3, 5), 32));
	EXPECT_TRUE(m(addr(1, 2, 3, 4), addr(200, 2, 3, 5), 0));
}

TEST(tcpdiag_bc, expiry_in_milliseconds)
{
	EXPECT_EQ(tcpdiag_ms(0), 0u);
	EXPECT_EQ(tcpdiag_ms(1), 10u);
	EXPECT_EQ(tcpdiag_ms(300), 3000u);
	// Overdue by a tick: (2^32 - 1000 + 99) / 100 in 32-bit arithmetic.
	EXPECT_EQ(tcpdiag_ms(0xffffffffu), 42949663u);
	EXPECT_EQ(tcpdiag_tw_ms(-5), 0u);
	EXPECT_EQ(tcpdiag_tw_ms(6000), 60000u);
}

} // namespace
