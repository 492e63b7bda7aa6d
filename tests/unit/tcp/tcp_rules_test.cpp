// TCP's pure rules against values worked out by hand, and against small brute-force models
// (a 64-bit wide sequence comparison, a port scan over a set of used ports).
#include "../../../kernel/net/tcp/tcp_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace {

// --- sequence arithmetic -------------------------------------------------------------------

TEST(tcp_seq, wraps_modulo_2_32)
{
	EXPECT_TRUE(before(0xfffffff0u, 0x10u));
	EXPECT_TRUE(after(0x10u, 0xfffffff0u));
	EXPECT_FALSE(before(0x10u, 0xfffffff0u));
	EXPECT_FALSE(before(5u, 5u));
	EXPECT_FALSE(after(5u, 5u));
	// Half the space apart: 0x80000000 ahead reads as behind.
	EXPECT_TRUE(before(0x80000000u, 0u));
	EXPECT_TRUE(before(0u, 0x7fffffffu));
}

TEST(tcp_seq, before_matches_a_wide_model)
{
	// The model: a is before b when the forward distance from a to b is in 1 .. 2^31 (at
	// exactly 2^31 each is before the other).
	uint32_t samples[] = {0, 1, 2, 0x7ffffffe, 0x7fffffff, 0x80000000, 0x80000001,
			      0xfffffffe, 0xffffffff, 12345, 0xdeadbeef};
	for (uint32_t a : samples)
		for (uint32_t b : samples) {
			uint64_t fwd = (uint64_t(b) - a) & 0xffffffffu;
			bool model = fwd >= 1 && fwd <= 0x80000000u;
			EXPECT_EQ(before(a, b), model) << std::hex << a << " " << b;
			EXPECT_EQ(after(b, a), model);
		}
}

TEST(tcp_seq, between_is_a_forward_interval)
{
	struct {
		uint32_t s, low, high;
		bool in;
	} cases[] = {
		{5, 5, 5, true},          {6, 5, 5, false},        {4, 5, 5, false},
		{0, 0xfffffff0, 0x10, true}, {0x10, 0xfffffff0, 0x10, true},
		{0x11, 0xfffffff0, 0x10, false}, {0xffffffef, 0xfffffff0, 0x10, false},
		{100, 10, 200, true},     {201, 10, 200, false},   {9, 10, 200, false},
	};
	for (auto &c : cases)
		EXPECT_EQ(between(c.s, c.low, c.high), c.in) << c.s << " " << c.low << " " << c.high;
}

// --- hash functions ------------------------------------------------------------------------

TEST(tcp_hash, established_shifts_are_arithmetic)
{
	// 127.0.0.1 both ends (0x0100007f as stored), local port 80, remote port 0x3412.
	// x = 0x0100007f ^ 80 ^ 0x0100007f ^ 0x3412 = 0x3442; folds give 0x3442 ^ 0x34 = 0x3476.
	EXPECT_EQ(tcp_hashfn(0x0100007f, 80, 0x0100007f, 0x3412) & 255, 0x76);
	// A high bit: x = 0x80000000. Arithmetic shifts: h = 0x80000000 ^ 0xffff8000 = 0x7fff8000,
	// then ^ 0x007fff80 = 0x7f807f80 (logical shifts would give 0x80808080).
	EXPECT_EQ(tcp_hashfn(0x80000000u, 0, 0, 0) & 255, 0x80);
	EXPECT_EQ(tcp_hashfn(0x80000000u, 0, 0, 0), (int)0x7f807f80);
}

TEST(tcp_hash, synq_slot_shifts_are_logical)
{
	// 0x80000000 ^ 0: h ^= h >> 16 -> 0x80008000; h ^= h >> 8 -> 0x80808080; & 511 = 0x80.
	EXPECT_EQ(tcp_v4_synq_hash(0x80000000u, 0), 0x80u);
	// 10.0.0.2 stored 0x0200000a, port 0x5000 (80 as stored): x = 0x0200500a;
	// ^ >>16 = 0x0200520a; ^ >>8 = 0x02025258 -> & 511 = 0x058.
	EXPECT_EQ(tcp_v4_synq_hash(0x0200000au, 0x5000), 0x058u);
	for (uint32_t a = 0; a < 4096; a += 7)
		EXPECT_LT(tcp_v4_synq_hash(a * 2654435761u, (uint16_t)a), 512u);
}

// --- boot sizing ---------------------------------------------------------------------------

tcp_limits defaults()
{
	tcp_limits d{};
	d.port_low = 1024;
	d.port_high = 4999;
	d.max_tw_buckets = 16384;
	d.max_orphans = 8192;
	d.max_syn_backlog = 256;
	return d;
}

TEST(tcp_sizing, the_16_mib_target)
{
	EXPECT_EQ(tcp_hash_order(4095), 0);
	tcp_limits l = tcp_limits_for_order(0, defaults());
	EXPECT_EQ(l.port_low, 3072);
	EXPECT_EQ(l.port_high, 4999);
	EXPECT_EQ(l.max_tw_buckets, 2048);
	EXPECT_EQ(l.max_orphans, 1024);
	EXPECT_EQ(l.max_syn_backlog, 128);
	EXPECT_EQ(l.mem[0], 768);
	EXPECT_EQ(l.mem[1], 1024);
	EXPECT_EQ(l.mem[2], 1536);
	EXPECT_EQ(l.wmem_max, 65536);
	EXPECT_EQ(l.rmem[0], 4096);
	EXPECT_EQ(l.rmem[1], 43689);
	EXPECT_EQ(l.rmem[2], 87378);
}

TEST(tcp_sizing, orders_and_marks)
{
	// goal = P >> 11 up to 131071 pages, then P >> 9.
	EXPECT_EQ(tcp_hash_order(2048), 0);
	EXPECT_EQ(tcp_hash_order(4096), 1);
	EXPECT_EQ(tcp_hash_order(8192), 2);
	EXPECT_EQ(tcp_hash_order(8193), 2);
	EXPECT_EQ(tcp_hash_order(10240), 3);
	EXPECT_EQ(tcp_hash_order(131071), 6);
	EXPECT_EQ(tcp_hash_order(131072), 8);
	// Orders 3 and 4 keep the defaults; the marks still scale and are limited to 512 apart.
	tcp_limits l = tcp_limits_for_order(3, defaults());
	EXPECT_EQ(l.port_low, 1024);
	EXPECT_EQ(l.max_syn_backlog, 256);
	EXPECT_EQ(l.max_tw_buckets, 16384);
	EXPECT_EQ(l.mem[2], 1536 << 3);
	EXPECT_EQ(l.mem[1], (1536 << 3) - 512);
	EXPECT_EQ(l.mem[0], (1536 << 3) - 1024);
	EXPECT_EQ(l.wmem_max, 0);
	EXPECT_EQ(l.rmem[0], 0);
	l = tcp_limits_for_order(1, defaults());
	EXPECT_EQ(l.port_low, 2048);
	EXPECT_EQ(l.max_tw_buckets, 4096);
	EXPECT_EQ(l.mem[0], 2048); // {1536, 2048, 3072} pulled to 512 apart from the top
	EXPECT_EQ(l.mem[1], 2560);
	EXPECT_EQ(l.mem[2], 3072);
	l = tcp_limits_for_order(6, defaults());
	EXPECT_EQ(l.port_low, 32768);
	EXPECT_EQ(l.port_high, 61000);
	EXPECT_EQ(l.max_tw_buckets, 180000);
	EXPECT_EQ(l.max_orphans, 16384);
	EXPECT_EQ(l.max_syn_backlog, 1024);
}

// --- local ports ---------------------------------------------------------------------------

TEST(tcp_ports, rover_wraps_in_the_range)
{
	EXPECT_EQ(tcp_port_next(4999, 3072, 4999), 3072);
	EXPECT_EQ(tcp_port_next(3071, 3072, 4999), 3072);
	EXPECT_EQ(tcp_port_next(1023, 3072, 4999), 3072);
	EXPECT_EQ(tcp_port_next(3072, 3072, 4999), 3073);
	// One full turn visits each of the 1928 ports once.
	std::set<int> seen;
	int r = 4999;
	for (int i = 0; i < 1928; i++) {
		r = tcp_port_next(r, 3072, 4999);
		seen.insert(r);
	}
	EXPECT_EQ(seen.size(), 1928u);
	EXPECT_EQ(*seen.begin(), 3072);
	EXPECT_EQ(*seen.rbegin(), 4999);
}

TEST(tcp_ports, conflict_table)
{
	const u32 A = 0x0100007f, B = 0x0200007f;
	struct {
		tcp_port_user sk, owner;
		bool conflict;
	} cases[] = {
		{{0, 0, true, false}, {0, 0, true, false}, false},   // two reusers
		{{0, 0, false, false}, {0, 0, true, false}, true},   // newcomer without reuse
		{{0, 0, true, false}, {0, 0, false, false}, true},   // owner without reuse
		{{0, 0, true, false}, {0, 0, true, true}, true},     // owner listens
		{{0, A, true, true}, {0, 0, true, false}, false},    // listener joining reusers: the
								     // rule reads only the owner's listen
		{{0, A, false, false}, {0, B, false, false}, false}, // different addresses
		{{0, A, false, false}, {0, A, false, false}, true},
		{{0, A, false, false}, {0, 0, false, false}, true},  // wildcard owner
		{{1, 0, false, false}, {2, 0, false, false}, false}, // different interfaces
		{{1, 0, false, false}, {0, 0, false, false}, false}, // bound vs unbound interface
	};
	for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
		EXPECT_EQ(tcp_port_conflict(cases[i].sk, cases[i].owner), cases[i].conflict) << i;
	EXPECT_TRUE(tcp_port_fast_join({0, 0, true, false}));
	EXPECT_FALSE(tcp_port_fast_join({0, 0, true, true}));
	EXPECT_FALSE(tcp_port_fast_join({0, 0, false, false}));
}

// --- the memory pool -----------------------------------------------------------------------

tcp_pool target_pool(int allocated)
{
	tcp_pool p{};
	p.allocated = allocated;
	p.mem[0] = 768;
	p.mem[1] = 1024;
	p.mem[2] = 1536;
	p.sockets = 10;
	p.wmem_min = p.rmem_min = 4096;
	return p;
}

TEST(tcp_pool, one_byte_takes_a_page)
{
	tcp_pool p = target_pool(0);
	tcp_pool_sock s{0, 0, 0, 16384, false};
	EXPECT_EQ(tcp_pool_charge(p, s, 1, 0), 1);
	EXPECT_EQ(s.forward_alloc, 4096);
	EXPECT_EQ(p.allocated, 1);
	EXPECT_EQ(tcp_pool_charge(p, s, 4097, 1), 1);
	EXPECT_EQ(s.forward_alloc, 3 * 4096);
	EXPECT_EQ(p.allocated, 3);
}

TEST(tcp_pool, reclaim_returns_whole_pages)
{
	tcp_pool p = target_pool(10);
	tcp_pool_sock s{4095, 0, 0, 16384, false};
	tcp_pool_reclaim(p, s);
	EXPECT_EQ(s.forward_alloc, 4095);
	EXPECT_EQ(p.allocated, 10);
	s.forward_alloc = 8193;
	tcp_pool_reclaim(p, s);
	EXPECT_EQ(s.forward_alloc, 1);
	EXPECT_EQ(p.allocated, 8);
	// Pressure goes only below the low mark.
	p = target_pool(800);
	p.pressure = 1;
	s.forward_alloc = 4096 * 31;
	tcp_pool_reclaim(p, s);
	EXPECT_EQ(p.allocated, 769);
	EXPECT_EQ(p.pressure, 1);
	s.forward_alloc = 4096 * 2;
	tcp_pool_reclaim(p, s);
	EXPECT_EQ(p.allocated, 767);
	EXPECT_EQ(p.pressure, 0);
}

TEST(tcp_pool, marks_and_pressure)
{
	// Below the low mark: granted, pressure cleared.
	tcp_pool p = target_pool(100);
	p.pressure = 1;
	tcp_pool_sock s{0, 100000, 100000, 200000, false};
	EXPECT_EQ(tcp_pool_charge(p, s, 4096, 0), 1);
	EXPECT_EQ(p.pressure, 0);
	// Between low and pressure marks without pressure: granted, still no pressure.
	p = target_pool(900);
	EXPECT_EQ(tcp_pool_charge(p, s, 4096, 1), 1);
	EXPECT_EQ(p.pressure, 0);
	EXPECT_EQ(p.pressures_counted, 0u);
	// Above the pressure mark: pressure entered once; a big sock is refused a receive charge
	// (100 socks x its 50 pages exceed the high mark) and the charge is undone.
	p = target_pool(1100);
	p.sockets = 100;
	s = {0, 100000, 100000, 200000, false};
	EXPECT_EQ(tcp_pool_charge(p, s, 4096, 1), 0);
	EXPECT_EQ(p.pressure, 1);
	EXPECT_EQ(p.pressures_counted, 1u);
	EXPECT_EQ(p.allocated, 1100);
	EXPECT_EQ(s.forward_alloc, 0);
	EXPECT_EQ(tcp_pool_charge(p, s, 4096, 1), 0);
	EXPECT_EQ(p.pressures_counted, 1u); // counted on entry only
	// A receive charge always stands while rmem_alloc is under the minimum...
	s.rmem_alloc = 4095;
	EXPECT_EQ(tcp_pool_charge(p, s, 4096, 1), 1);
	// ...but not above the high mark.
	p = target_pool(1536);
	s = {0, 0, 0, 16384, false};
	EXPECT_EQ(tcp_pool_charge(p, s, 4096, 1), 0);
	// A small sock under pressure: 10 socks x 3 pages < 1536, granted.
	p = target_pool(1100);
	p.pressure = 1;
	s = {0, 8192, 0, 16384, false};
	EXPECT_EQ(tcp_pool_charge(p, s, 100, 0), 1);
}

TEST(tcp_pool, refused_send_moderates_the_buffer)
{
	// Above the high mark: the send buffer shrinks to max(min(sndbuf, queued / 2), 2048); a
	// sock then over its buffer is granted all the same.
	tcp_pool p = target_pool(2000);
	tcp_pool_sock s{0, 20000, 0, 65536, false};
	EXPECT_EQ(tcp_pool_charge(p, s, 100, 0), 1);
	EXPECT_EQ(s.sndbuf, 10000);
	// A locked buffer is left alone: 20000 + 100 < 65536, refused and undone.
	s = {0, 20000, 0, 65536, true};
	p = target_pool(2000);
	EXPECT_EQ(tcp_pool_charge(p, s, 100, 0), 0);
	EXPECT_EQ(s.sndbuf, 65536);
	EXPECT_EQ(p.allocated, 2000);
	EXPECT_EQ(s.forward_alloc, 0);
	// The floor of 2048.
	s = {0, 1000, 0, 65536, false};
	p = target_pool(2000);
	EXPECT_EQ(tcp_pool_charge(p, s, 100, 0), 0);
	EXPECT_EQ(s.sndbuf, 2048);
}

// --- the SYN queue -------------------------------------------------------------------------

TEST(tcp_synq, sizing)
{
	EXPECT_EQ(tcp_synq_max_qlen_log(128), 7);
	EXPECT_EQ(tcp_synq_max_qlen_log(129), 8);
	EXPECT_EQ(tcp_synq_max_qlen_log(1), 6);
	EXPECT_EQ(tcp_synq_max_qlen_log(64), 6);
	EXPECT_EQ(tcp_synq_max_qlen_log(256), 8);
	EXPECT_EQ(tcp_synq_max_qlen_log(1024), 10);
}

TEST(tcp_synq, refusal_rules)
{
	// Backlog 128: 128 requests fit, the 129th SYN is dropped unless it re-opens TIME-WAIT.
	EXPECT_FALSE(tcp_syn_refused(127, 7, false, false, 0));
	EXPECT_TRUE(tcp_syn_refused(128, 7, false, false, 0));
	EXPECT_FALSE(tcp_syn_refused(128, 7, true, false, 0));
	// A full accept queue drops only with two or more young requests.
	EXPECT_FALSE(tcp_syn_refused(5, 7, false, true, 1));
	EXPECT_TRUE(tcp_syn_refused(5, 7, false, true, 2));
	EXPECT_FALSE(tcp_syn_refused(5, 7, false, false, 2));
}

TEST(tcp_synq, flood_rule_keeps_the_last_quarter)
{
	// 128: 96 queued leave 32 places (not fewer than 32): admitted; 97 leave 31: dropped.
	EXPECT_FALSE(tcp_syn_flood_drop(128, 96, 0, 0, 0));
	EXPECT_TRUE(tcp_syn_flood_drop(128, 97, 0, 0, 0));
	// Known peers pass; syncookies turn the rule off.
	EXPECT_FALSE(tcp_syn_flood_drop(128, 97, 0, 1234, 0));
	EXPECT_FALSE(tcp_syn_flood_drop(128, 97, 0, 0, 8));
	EXPECT_FALSE(tcp_syn_flood_drop(128, 97, 1, 0, 0));
}

TEST(tcp_synq, recycling_paws)
{
	// Within 60 s of the stamp, a timestamp more than 1 behind the remembered one is rejected.
	EXPECT_TRUE(tcp_syn_paws_reject(1000, 990, 500, 498));
	EXPECT_FALSE(tcp_syn_paws_reject(1000, 990, 500, 499));
	EXPECT_FALSE(tcp_syn_paws_reject(1000, 990, 500, 600));
	EXPECT_FALSE(tcp_syn_paws_reject(1050, 990, 500, 100)); // stamp 60 s old
	EXPECT_TRUE(tcp_syn_paws_reject(1049, 990, 500, 100));
	// Wrapped timestamps compare signed.
	EXPECT_FALSE(tcp_syn_paws_reject(1000, 990, 0xfffffff0u, 0x10));
}

// --- TIME-WAIT -----------------------------------------------------------------------------

TEST(tcp_tw, calendar_and_death_row_places)
{
	struct {
		int timeo;
		bool calendar;
		int slot, ticks;
	} cases[] = {
		{20, true, 2, 32},      {16, true, 1, 16},     {1, true, 1, 16},
		{0, true, 0, 0},        {496, true, 31, 496},  {497, false, 1, 497},
		{750, false, 1, 750},   {751, false, 2, 751},  {5249, false, 7, 5249},
		{5999, false, 7, 5999}, {6000, false, 7, 6000}, {12000, false, 7, 12000},
		{1050, false, 2, 1050},
	};
	for (auto &c : cases) {
		tcp_tw_place w = tcp_tw_where(c.timeo);
		EXPECT_EQ(w.calendar, c.calendar) << c.timeo;
		EXPECT_EQ(w.slot, c.slot) << c.timeo;
		EXPECT_EQ(w.ticks, c.ticks) << c.timeo;
	}
	EXPECT_EQ(tcp_tw_rto35(300), 1050);
	EXPECT_EQ(tcp_tw_rto35(21), 74);
}

TEST(tcp_tw, paws)
{
	// Older timestamp within 24 days: rejected; a reset after 60 s of silence passes.
	EXPECT_TRUE(tcp_paws_reject(99, 100, 1000, 990, false));
	EXPECT_FALSE(tcp_paws_reject(100, 100, 1000, 990, false));
	EXPECT_TRUE(tcp_paws_reject(99, 100, 1049, 990, true));
	EXPECT_FALSE(tcp_paws_reject(99, 100, 1050, 990, true));
	EXPECT_FALSE(tcp_paws_reject(99, 100, 990 + 2073600, 990, false));
	EXPECT_TRUE(tcp_paws_reject(99, 100, 990 + 2073599, 990, false));
}

TEST(tcp_tw, window_test)
{
	const u32 r = 0xfffffff0; // rcv_nxt near the wrap, window 0x40
	const u32 e = r + 0x40;
	struct {
		u32 seq, end;
		bool in;
	} cases[] = {
		{r, r, true},                 // bare ACK at rcv_nxt
		{r - 10, r + 5, true},        // overlaps the left edge
		{r - 10, r, false},           // wholly old
		{e - 1, e + 10, true},        // starts inside
		{e, e, true},                 // zero-length at the right edge
		{e, e + 1, false},            // one byte beyond
		{e + 5, e + 5, false},
	};
	for (auto &c : cases)
		EXPECT_EQ(tcp_in_window(c.seq, c.end, r, e), c.in) << std::hex << c.seq;
}

TEST(tcp_tw, new_incarnation_isn)
{
	EXPECT_EQ(tcp_tw_isn(1000), 1000u + 65537u);
	EXPECT_EQ(tcp_tw_isn(0xfffeffffu), 1u); // would be 0
	EXPECT_EQ(tcp_tw_isn(0xffff0000u), 1u);
	EXPECT_EQ(tcp_tw_isn(0xffff0001u), 2u);
}

} // namespace
