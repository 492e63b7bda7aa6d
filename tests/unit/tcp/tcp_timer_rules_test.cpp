// The timers' pure rules against hand-worked values and a small model of the retransmission
// timer driven expiry by expiry: the back-off to 120 s, the abort at the 16th expiry, the route
// advice from the 4th, SYN retries, the orphan limits, the FIN-WAIT-2 remainder, the delayed-ACK
// timeout and the SYN-ACK thresholds.
#include "../../../kernel/net/tcp/tcp_timer_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The retransmission timer of a peer that never answers, as tcp_retransmit_timer runs it:
// the give-up test, then a retransmission, a back-off and the route dropped after the 3rd.
struct expiry_log {
	int abort_at = 0;            // the expiry that gave up
	int retransmissions = 0;
	std::vector<unsigned> waits; // the timer's wait before each expiry
	std::vector<int> advised;    // expiries at which the route got negative advice
	std::vector<int> dropped;    // expiries after which the cached route was dropped
};

expiry_log run_silent_peer(unsigned rto, bool syn_state, int syn_retries, int retries1 = 3,
			   int retries2 = 15)
{
	expiry_log log;
	int rto_count = 0;
	log.waits.push_back(rto);
	for (int expiry = 1; expiry <= 100; expiry++) {
		tcp_timeout_plan p =
			tcp_write_timeout_plan(syn_state, rto_count, syn_retries, 5, retries1, retries2);
		if (p.advice)
			log.advised.push_back(expiry);
		if (rto_count >= p.limit) {
			log.abort_at = expiry;
			return log;
		}
		log.retransmissions++;
		rto_count++;
		rto = tcp_backoff_rto(rto);
		log.waits.push_back(rto);
		if (rto_count > retries1)
			log.dropped.push_back(expiry);
	}
	return log;
}

TEST(tcp_timer_rules, backoff_doubles_to_120_seconds)
{
	unsigned rto = 300;
	unsigned expect[] = {600, 1200, 2400, 4800, 9600, 12000, 12000};
	for (unsigned e : expect) {
		rto = tcp_backoff_rto(rto);
		EXPECT_EQ(rto, e);
	}
	EXPECT_EQ(tcp_backoff_rto(5999), 11998u);
	EXPECT_EQ(tcp_backoff_rto(6000), 12000u);
	EXPECT_EQ(tcp_backoff_rto(0xffffffffu), 12000u); // no wrap to a short wait
}

TEST(tcp_timer_rules, silent_peer_is_given_up_at_the_16th_expiry)
{
	expiry_log log = run_silent_peer(300, false, 0);
	EXPECT_EQ(log.abort_at, 16);
	EXPECT_EQ(log.retransmissions, 15);
	// Waits: 3 s, then doubling to the 120 s cap.
	std::vector<unsigned> waits = {300, 600, 1200, 2400, 4800, 9600};
	waits.resize(16, 12000);
	log.waits.resize(16);
	EXPECT_EQ(log.waits, waits);
	unsigned long total = 0;
	for (unsigned w : waits)
		total += w;
	EXPECT_EQ(total, 138900u); // 23 min 9 s from the first send to the abort
	// Negative advice from the 4th expiry on (the abort's included); the route dropped after
	// each retransmission from the 4th.
	std::vector<int> advised, dropped;
	for (int e = 4; e <= 16; e++)
		advised.push_back(e);
	for (int e = 4; e <= 15; e++)
		dropped.push_back(e);
	EXPECT_EQ(log.advised, advised);
	EXPECT_EQ(log.dropped, dropped);
}

TEST(tcp_timer_rules, retries2_and_syn_retries_set_the_limit)
{
	EXPECT_EQ(run_silent_peer(300, false, 0, 3, 8).abort_at, 9);
	// A connect without answer: 5 SYN retransmissions, or the socket's own count.
	expiry_log syn = run_silent_peer(300, true, 0);
	EXPECT_EQ(syn.abort_at, 6);
	EXPECT_EQ(syn.retransmissions, 5);
	EXPECT_EQ(syn.advised, (std::vector<int>{2, 3, 4, 5, 6}));
	EXPECT_EQ(run_silent_peer(300, true, 2).abort_at, 3);
}

TEST(tcp_timer_rules, orphan_retries)
{
	struct {
		int sysctl;
		bool err_soft, alive;
		int retries;
	} cases[] = {
		{0, false, true, 8},  {0, false, false, 0}, {0, true, true, 8},
		{0, true, false, 0},  {3, false, false, 3}, {3, true, false, 0},
		{3, true, true, 3},   {12, false, true, 12},
	};
	for (auto &c : cases)
		EXPECT_EQ(tcp_orphan_retries_rule(c.sysctl, c.err_soft, c.alive), c.retries)
			<< c.sysctl << " " << c.err_soft << " " << c.alive;
}

TEST(tcp_timer_rules, orphan_load_and_the_reset_of_a_killed_orphan)
{
	EXPECT_EQ(tcp_orphan_load(100, 24000, true, false), 100);
	EXPECT_EQ(tcp_orphan_load(100, 24001, true, false), 200);
	EXPECT_EQ(tcp_orphan_load(100, 10, false, false), 200);
	EXPECT_EQ(tcp_orphan_load(100, 10, true, true), 200);
	EXPECT_EQ(tcp_orphan_load(100, 30000, false, true), 400);

	EXPECT_TRUE(tcp_orphan_kill_resets(true, 100000, 1000, 3));
	EXPECT_TRUE(tcp_orphan_kill_resets(false, 6000, 1000, 3));
	EXPECT_FALSE(tcp_orphan_kill_resets(false, 6001, 1000, 3));
	EXPECT_TRUE(tcp_orphan_kill_resets(false, 6001, 0, 0));
	EXPECT_FALSE(tcp_orphan_kill_resets(false, 6001, 0, 1));
}

TEST(tcp_timer_rules, zero_window_prober_saturates_its_shift)
{
	EXPECT_TRUE(tcp_probe_peer_alive(300, 5));  // 9600
	EXPECT_FALSE(tcp_probe_peer_alive(300, 6)); // 19200
	EXPECT_FALSE(tcp_probe_peer_alive(300, 31));
	EXPECT_FALSE(tcp_probe_peer_alive(300, 40)); // would wrap to 300 << 8 as a 32-bit shift
	EXPECT_FALSE(tcp_probe_peer_alive(1, 32));
	EXPECT_TRUE(tcp_probe_peer_alive(1, 13)); // 8192
}

TEST(tcp_timer_rules, fin_wait2_remainder)
{
	EXPECT_EQ(tcp_fin_wait2_rest(0, 6000, 20), 0);     // the default: nothing left
	EXPECT_EQ(tcp_fin_wait2_rest(0, 9000, 20), 3000);
	EXPECT_EQ(tcp_fin_wait2_rest(12000, 6000, 20), 6000);
	EXPECT_EQ(tcp_fin_wait2_rest(0, 6000, 3000), 4500); // 3.5 RTO = 10500
	EXPECT_EQ(tcp_fin_wait2_rest(100, 6000, 20), -5900);
}

TEST(tcp_timer_rules, delayed_ack_timeout_after_the_timer_fired)
{
	u32 ato = 4;
	u32 expect[] = {8, 16, 32, 64, 128, 200, 200};
	for (u32 e : expect) {
		ato = tcp_delack_timer_ato(ato, false, 200);
		EXPECT_EQ(ato, e);
	}
	EXPECT_EQ(tcp_delack_timer_ato(40, true, 200), 4u); // interactive mode ends
}

TEST(tcp_timer_rules, synack_threshold_falls_with_old_requests_but_not_below_2)
{
	// Less than half full: untouched.
	EXPECT_EQ(tcp_synack_thresh(5, 31, 0, 6), 5);
	// Half full (32 of 64), young 16: 32 >= 32 -> 4; 32 < 64 stops.
	EXPECT_EQ(tcp_synack_thresh(5, 32, 16, 6), 4);
	// No young requests at all: down to 2.
	EXPECT_EQ(tcp_synack_thresh(5, 60, 0, 6), 2);
	EXPECT_EQ(tcp_synack_thresh(5, 60, 31, 6), 5); // 60 < 62
	EXPECT_EQ(tcp_synack_thresh(5, 60, 30, 6), 4); // 60 >= 60, then 60 < 120
	EXPECT_EQ(tcp_synack_thresh(5, 60, 8, 6), 3); // 60 >= 16, 60 >= 32, 60 < 64
	EXPECT_EQ(tcp_synack_thresh(2, 64, 0, 6), 2);

	EXPECT_TRUE(tcp_synack_retry(1, 2, false, 5));
	EXPECT_FALSE(tcp_synack_retry(2, 2, false, 5));
	EXPECT_TRUE(tcp_synack_retry(2, 2, true, 5));
	EXPECT_FALSE(tcp_synack_retry(5, 2, true, 5));
}

TEST(tcp_timer_rules, synack_waits_double_to_120_seconds)
{
	u32 expect[] = {300, 600, 1200, 2400, 4800, 9600, 12000, 12000};
	for (int r = 0; r < 8; r++)
		EXPECT_EQ(tcp_synack_timeo(r), expect[r]) << r;
	EXPECT_EQ(tcp_synack_timeo(255), 12000u);
}

TEST(tcp_timer_rules, keepalive_probes_then_gives_up)
{
	// A connection silent for 2 h is probed 9 times 75 s apart; the 10th expiry gives up.
	u32 keep = 720000, intvl = 7500;
	u32 idle = 0;
	auto s = tcp_keepalive_decide(idle, keep, 0, 9);
	EXPECT_EQ(s.action, 0);
	EXPECT_EQ(s.wait, keep);
	idle += s.wait;
	int probes = 0, expiries = 1;
	for (;;) {
		s = tcp_keepalive_decide(idle, keep, probes, 9);
		expiries++;
		if (s.action != 1)
			break;
		probes++;
		idle += intvl;
	}
	EXPECT_EQ(s.action, 2);
	EXPECT_EQ(probes, 9);
	EXPECT_EQ(idle, keep + 9 * intvl);
	// Traffic 100 ticks ago: wait the rest.
	s = tcp_keepalive_decide(100, keep, 0, 9);
	EXPECT_EQ(s.action, 0);
	EXPECT_EQ(s.wait, keep - 100);
}

} // namespace
