// The sender's ACK arithmetic (kernel/net/tcp/tcp_ack_rules.h) against a reference model of the
// estimator written here in 64-bit arithmetic, hand-worked values, and option bytes crafted to
// hit every rule of the parser's walk (each header sits at the very end of its allocation, so
// a read past it is caught by the sanitizer build).
#include "../../../kernel/net/tcp/tcp_ack_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

// --- the RTT estimator ----------------------------------------------------------------------

// The fields the estimator reads and writes, with tcp_sock's names.
struct rtt_rec {
	u32 srtt = 0, rtt_mdev = 300, rtt_mdev_max = 0, rttvar = 0, rttvar_seq = 0, rto = 300;
	u8 backoff = 0;
	u32 snd_una = 0, snd_nxt = 0;
};

// The reference: smoothed RTT with gain 1/8, deviation with gain 1/4 (1/32 when the RTT falls
// below the mean by more than the deviation), the period maximum of the deviation, RTTVAR
// following the largest deviation at once and decaying by a quarter of the excess per period,
// floors of 20 ticks, RTO = SRTT + RTTVAR capped at 12000. Wide signed integers throughout.
struct rtt_model {
	int64_t srtt8 = 0, mdev4 = 300, mdev_max = 0, var = 0;
	uint32_t period_end = 0;
	int64_t rto = 300;
	bool have = false;

	void sample(int64_t m, uint32_t una, uint32_t nxt)
	{
		if (m == 0)
			m = 1;
		if (!have) {
			have = true;
			srtt8 = 8 * m;
			mdev4 = 4 * m;
			mdev_max = var = std::max<int64_t>(4 * m, 20);
			period_end = nxt;
		} else {
			int64_t mean = srtt8 / 8; // srtt8 is never negative: floor
			int64_t err = m - mean;
			srtt8 += err;
			int64_t dev_step;
			if (err < 0) {
				int64_t d = -err - mdev4 / 4;
				dev_step = d > 0 ? d / 8 : d;
			} else {
				dev_step = err - mdev4 / 4;
			}
			mdev4 += dev_step;
			if (mdev4 > mdev_max)
				mdev_max = mdev4;
			if (mdev_max > var)
				var = mdev_max;
			if ((int32_t)(una - period_end) > 0) {
				if (mdev_max < var)
					var -= (var - mdev_max) / 4;
				period_end = nxt;
				mdev_max = 20;
			}
		}
		rto = std::min<int64_t>(srtt8 / 8 + var, 12000);
	}
};

struct rtt_step {
	uint32_t m;   // sample, ticks
	uint32_t una; // snd_una when it is taken
	uint32_t nxt; // snd_nxt then
};

void run_sequence(const std::vector<rtt_step> &seq, const char *name)
{
	rtt_rec r;
	rtt_model model;
	r.backoff = 5;
	for (size_t i = 0; i < seq.size(); i++) {
		r.snd_una = seq[i].una;
		r.snd_nxt = seq[i].nxt;
		tcp_rtt_estimator(r, seq[i].m);
		tcp_set_rto(r);
		model.sample(seq[i].m, seq[i].una, seq[i].nxt);
		SCOPED_TRACE(testing::Message() << name << " sample " << i << " = " << seq[i].m);
		ASSERT_EQ((int64_t)r.srtt, model.srtt8);
		ASSERT_EQ((int64_t)r.rtt_mdev, model.mdev4);
		ASSERT_EQ((int64_t)r.rttvar, model.var);
		ASSERT_EQ(r.rttvar_seq, model.period_end);
		ASSERT_EQ((int64_t)r.rto, model.rto);
		ASSERT_EQ(r.backoff, 0);
		ASSERT_GE(r.rttvar, 20u);
		ASSERT_LE(r.rto, 12000u);
	}
}

// Each sample acknowledges one more segment of 100 bytes, with a window of w segments in flight.
std::vector<rtt_step> steady_acks(std::vector<uint32_t> samples, uint32_t w, uint32_t base = 1000)
{
	std::vector<rtt_step> out;
	for (size_t i = 0; i < samples.size(); i++) {
		uint32_t una = base + 100 * (uint32_t)(i + 1);
		out.push_back({samples[i], una, una + 100 * w});
	}
	return out;
}

TEST(tcp_rtt, sequences_match_the_reference_model)
{
	struct {
		const char *name;
		std::vector<rtt_step> seq;
	} cases[] = {
		{"first sample zero", steady_acks({0}, 4)},
		{"steady", steady_acks({10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, 4)},
		{"rising", steady_acks({5, 10, 20, 40, 80, 160, 320}, 2)},
		{"falling", steady_acks({300, 200, 100, 50, 25, 12, 6, 3, 1, 0}, 3)},
		{"swings", steady_acks({10, 1000, 10, 1000, 10, 2, 500, 0, 0, 700}, 5)},
		{"huge", steady_acks({50000, 60000, 1, 90000, 100000}, 1)},
		{"one tick forever", steady_acks(std::vector<uint32_t>(40, 1), 8)},
		// A long window: many samples inside one period before it ends.
		{"long period", steady_acks({40, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}, 10)},
		// Sequence numbers wrapping through zero.
		{"wrap", steady_acks({20, 30, 25, 90, 15, 15}, 2, 0xfffffe00u)},
	};
	for (auto &c : cases)
		run_sequence(c.seq, c.name);
}

TEST(tcp_rtt, first_sample_initialises_the_estimator)
{
	// Hand-worked: a 0-tick sample counts as 1.
	rtt_rec r;
	r.snd_nxt = 777;
	tcp_rtt_estimator(r, 0);
	tcp_set_rto(r);
	EXPECT_EQ(r.srtt, 8u);
	EXPECT_EQ(r.rtt_mdev, 4u);
	EXPECT_EQ(r.rttvar, 20u);
	EXPECT_EQ(r.rtt_mdev_max, 20u);
	EXPECT_EQ(r.rto, 21u);
	EXPECT_EQ(r.rttvar_seq, 777u);

	rtt_rec s;
	tcp_rtt_estimator(s, 10);
	tcp_set_rto(s);
	EXPECT_EQ(s.srtt, 80u);
	EXPECT_EQ(s.rtt_mdev, 40u);
	EXPECT_EQ(s.rttvar, 40u);
	EXPECT_EQ(s.rto, 50u);
}

TEST(tcp_rtt, hand_worked_period_end_and_fall)
{
	rtt_rec r;
	r.snd_nxt = 1000;
	tcp_rtt_estimator(r, 10); // srtt 80, mdev 40, rttvar 40, period ends past 1000
	r.snd_una = 1001;
	r.snd_nxt = 3000;
	tcp_rtt_estimator(r, 20); // err 10: srtt 90, mdev 40; the period ends
	tcp_set_rto(r);
	EXPECT_EQ(r.srtt, 90u);
	EXPECT_EQ(r.rtt_mdev, 40u);
	EXPECT_EQ(r.rttvar, 40u);
	EXPECT_EQ(r.rtt_mdev_max, 20u);
	EXPECT_EQ(r.rttvar_seq, 3000u);
	EXPECT_EQ(r.rto, 51u);

	// Falling to 5: err -6, |err| - mdev/4 = -4 is not divided; mdev 36 becomes the period's
	// maximum, below rttvar, which holds until the period ends.
	r.snd_una = 2000;
	tcp_rtt_estimator(r, 5);
	EXPECT_EQ(r.srtt, 84u);
	EXPECT_EQ(r.rtt_mdev, 36u);
	EXPECT_EQ(r.rtt_mdev_max, 36u);
	EXPECT_EQ(r.rttvar, 40u);
	EXPECT_EQ(r.rttvar_seq, 3000u);
	// The window's data acknowledged: rttvar loses a quarter of its excess over 36.
	r.snd_una = 3001;
	r.snd_nxt = 5000;
	tcp_rtt_estimator(r, 10); // err 0: mdev 36 - 9 = 27
	EXPECT_EQ(r.rtt_mdev, 27u);
	EXPECT_EQ(r.rttvar, 39u);
	EXPECT_EQ(r.rttvar_seq, 5000u);
	EXPECT_EQ(r.rtt_mdev_max, 20u);
}

TEST(tcp_rtt, falls_move_the_deviation_slowly)
{
	rtt_rec r;
	r.snd_nxt = 100;
	tcp_rtt_estimator(r, 100); // srtt 800, mdev 400
	tcp_rtt_estimator(r, 0);   // m 1: err -99; 99 - 100 = -1: mdev 399
	EXPECT_EQ(r.rtt_mdev, 399u);
	EXPECT_EQ(r.srtt, 701u);
	rtt_rec s;
	tcp_rtt_estimator(s, 40);  // srtt 320, mdev 160
	tcp_rtt_estimator(s, 200); // err 160: srtt 480, mdev 160 + 160 - 40 = 280
	EXPECT_EQ(s.rtt_mdev, 280u);
	tcp_rtt_estimator(s, 1); // err 1 - 60 = -59; 59 - 70 < 0: mdev 280 - 11 = 269
	EXPECT_EQ(s.rtt_mdev, 269u);
	rtt_rec t;
	tcp_rtt_estimator(t, 8);   // srtt 64, mdev 32
	tcp_rtt_estimator(t, 200); // err 192: srtt 256, mdev 32 + 192 - 8 = 216
	tcp_rtt_estimator(t, 200); // err 200 - 32 = 168: srtt 424, mdev 216 + 168 - 54 = 330
	EXPECT_EQ(t.srtt, 424u);
	EXPECT_EQ(t.rtt_mdev, 330u);
	tcp_rtt_estimator(t, 1); // err 1 - 53 = -52; 52 - 82 < 0: mdev 330 - 30 = 300
	EXPECT_EQ(t.rtt_mdev, 300u);
	rtt_rec u;
	tcp_rtt_estimator(u, 1000); // srtt 8000, mdev 4000
	tcp_rtt_estimator(u, 1000); // err 0: mdev 3000
	tcp_rtt_estimator(u, 1000); // mdev 2250
	tcp_rtt_estimator(u, 0);    // err -999; 999 - 562 = 437 > 0: /8 = 54; mdev 2304
	EXPECT_EQ(u.rtt_mdev, 2304u);
}

TEST(tcp_rtt, rto_is_capped_and_backoff_interval_saturates)
{
	rtt_rec r;
	tcp_rtt_estimator(r, 50000);
	tcp_set_rto(r);
	EXPECT_EQ(r.rto, 12000u);
	struct {
		uint32_t rto;
		unsigned backoff;
		uint32_t want;
	} cases[] = {
		{300, 0, 300},   {300, 1, 600},    {300, 5, 9600},    {300, 6, 12000},
		{21, 9, 10752},  {21, 10, 12000},  {12000, 0, 12000}, {1, 13, 8192},
		{1, 14, 12000},  {1, 31, 12000},   {1, 200, 12000},   {5000, 2, 12000},
	};
	for (auto &c : cases)
		EXPECT_EQ(tcp_backoff_interval(c.rto, c.backoff), c.want) << c.rto << " << " << c.backoff;
}

// --- the congestion window ------------------------------------------------------------------

struct cwnd_rec {
	u32 snd_cwnd, snd_ssthresh;
	u16 cwnd_cnt, cwnd_clamp;
	u32 cwnd_stamp;
};

TEST(tcp_cwnd, growth_slow_start_then_linear)
{
	struct {
		cwnd_rec in;
		u32 cwnd;
		u16 cnt;
	} cases[] = {
		{{2, 0x7fffffff, 0, 0xffff, 0}, 3, 0},  // slow start
		{{8, 8, 5, 0xffff, 0}, 9, 5},           // at ssthresh: still slow start
		{{9, 8, 0, 0xffff, 0}, 9, 1},           // above: count
		{{9, 8, 8, 0xffff, 0}, 9, 9},
		{{9, 8, 9, 0xffff, 0}, 10, 0},          // a window's worth of ACKs: one more
		{{9, 8, 12, 0xffff, 0}, 10, 0},
		{{4, 10, 0, 4, 0}, 4, 0},               // clamped in slow start
		{{4, 2, 4, 4, 0}, 4, 0},                // clamped in avoidance: counter still resets
	};
	for (auto &c : cases) {
		cwnd_rec r = c.in;
		tcp_cong_avoid(r, 1234);
		EXPECT_EQ(r.snd_cwnd, c.cwnd) << c.in.snd_cwnd << "/" << c.in.snd_ssthresh;
		EXPECT_EQ(r.cwnd_cnt, c.cnt);
		EXPECT_EQ(r.cwnd_stamp, 1234u);
	}
}

TEST(tcp_cwnd, growth_over_many_acks_is_one_per_window)
{
	cwnd_rec r{10, 10, 0, 0xffff, 0};
	tcp_cong_avoid(r, 0); // 11: now above ssthresh
	EXPECT_EQ(r.snd_cwnd, 11u);
	int acks = 0;
	while (r.snd_cwnd == 11) {
		tcp_cong_avoid(r, 0);
		acks++;
	}
	EXPECT_EQ(acks, 12); // counter 0 .. 11, then the step
}

TEST(tcp_cwnd, rate_halving_steps)
{
	cwnd_rec r{20, 10, 0, 0xffff, 0};
	std::vector<u32> seen;
	for (int i = 0; i < 8; i++) {
		tcp_cwnd_down_step(r, 100, 7);
		seen.push_back(r.snd_cwnd);
	}
	// One segment less every second call.
	EXPECT_EQ(seen, (std::vector<u32>{20, 19, 19, 18, 18, 17, 17, 16}));
	EXPECT_EQ(r.cwnd_stamp, 7u);
	// Never below ssthresh / 2.
	cwnd_rec s{6, 10, 1, 0xffff, 0};
	tcp_cwnd_down_step(s, 100, 0);
	EXPECT_EQ(s.snd_cwnd, 5u);
	tcp_cwnd_down_step(s, 100, 0);
	tcp_cwnd_down_step(s, 100, 0);
	EXPECT_EQ(s.snd_cwnd, 5u);
	// At most one above what is in flight.
	cwnd_rec t{20, 10, 0, 0xffff, 0};
	tcp_cwnd_down_step(t, 3, 0);
	EXPECT_EQ(t.snd_cwnd, 4u);
}

TEST(tcp_cwnd, thresholds)
{
	EXPECT_EQ(tcp_recalc_ssthresh(1), 2u);
	EXPECT_EQ(tcp_recalc_ssthresh(5), 2u);
	EXPECT_EQ(tcp_recalc_ssthresh(6), 3u);
	EXPECT_EQ(tcp_recalc_ssthresh(101), 50u);
	EXPECT_EQ(tcp_current_ssthresh(10, 40, false), 30u);
	EXPECT_EQ(tcp_current_ssthresh(10, 40, true), 10u);
	EXPECT_EQ(tcp_current_ssthresh(0x7fffffff, 40, false), 0x7fffffffu);
	EXPECT_EQ(tcp_current_ssthresh(2, 7, false), 4u); // 3 + 1: each part floored
	EXPECT_TRUE(tcp_may_raise_cwnd(false, 10, 5, false));
	EXPECT_TRUE(tcp_may_raise_cwnd(true, 4, 5, false));
	EXPECT_FALSE(tcp_may_raise_cwnd(true, 5, 5, false));
	EXPECT_FALSE(tcp_may_raise_cwnd(false, 4, 5, true));
}

// --- the send window ------------------------------------------------------------------------

TEST(tcp_window, update_rule)
{
	struct {
		u32 ack, una, seq, wl1, nwin, wnd;
		bool take;
	} cases[] = {
		{1100, 1000, 500, 500, 100, 4000, true},   // new data acknowledged: even a smaller window
		{1000, 1000, 501, 500, 100, 4000, true},   // a newer segment
		{1000, 1000, 500, 500, 4001, 4000, true},  // the same segment offering more
		{1000, 1000, 500, 500, 4000, 4000, false}, // the same segment, same window
		{1000, 1000, 500, 500, 3000, 4000, false}, // the same segment shrinking: stale
		{1000, 1000, 499, 500, 9000, 4000, false}, // an older segment
		{999, 1000, 600, 500, 100, 4000, true},    // older ACK, newer segment (tcp_ack filters)
		// Across the wrap.
		{5, 0xfffffff0u, 1, 1, 0, 0, true},
		{0xfffffff0u, 0xfffffff0u, 3, 0xfffffffeu, 0, 10, true},
		{0xfffffff0u, 0xfffffff0u, 0xfffffffdu, 0xfffffffeu, 99, 10, false},
	};
	for (auto &c : cases)
		EXPECT_EQ(tcp_may_update_window(c.ack, c.una, c.seq, c.wl1, c.nwin, c.wnd), c.take)
			<< c.ack << " " << c.una << " " << c.seq << " " << c.wl1 << " " << c.nwin;
}

// --- options --------------------------------------------------------------------------------

struct opt_rec {
	u8 saw_ts = 7;
	u16 user_mss = 0, mss_clamp = 0xffff;
	u8 ws_ok = 0, snd_wscale = 0;
	u8 sack_ok = 0, dsack_pending = 1, sacks_to_send = 2, sack_count = 3;
	u8 ts_ok = 0;
	u32 rcv_tsval = 0, rcv_tsecr = 0;
};

// A TCP header of 20 bytes plus opts (padded with EOL to a multiple of 4 unless doff_words says
// otherwise), at the end of its own allocation.
struct hdr {
	std::unique_ptr<u8[]> bytes;
	size_t len;
	hdr(std::vector<u8> opts, u8 flags, int doff_words = -1)
	{
		while (doff_words < 0 && opts.size() % 4)
			opts.push_back(0);
		int words = doff_words >= 0 ? doff_words : 5 + (int)opts.size() / 4;
		len = (size_t)words * 4;
		bytes.reset(new u8[len]());
		for (size_t i = 0; i < opts.size() && 20 + i < len; i++)
			bytes[20 + i] = opts[i];
		bytes[12] = (u8)(words << 4);
		bytes[13] = flags;
	}
};

const u8 SYN = 0x02, ACKF = 0x10;
const std::vector<u8> MSS1460 = {2, 4, 0x05, 0xb4};
const std::vector<u8> WS7 = {3, 3, 7};
const std::vector<u8> SACKPERM = {4, 2};
const std::vector<u8> TS = {8, 10, 0, 0, 1, 2, 0xde, 0xad, 0xbe, 0xef};

std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
	std::vector<u8> v;
	for (auto &p : parts)
		v.insert(v.end(), p.begin(), p.end());
	return v;
}

int parse(const hdr &h, opt_rec &r, int estab, u8 *sacked, tcp_opt_tunables t = {1, 1, 1})
{
	return tcp_parse_option_bytes(h.bytes.get(), r, estab, t, sacked);
}

TEST(tcp_options, syn_with_every_option)
{
	hdr h(cat({MSS1460, {1}, WS7, SACKPERM, TS}), SYN);
	opt_rec r;
	u8 sacked = 0;
	EXPECT_EQ(parse(h, r, 0, &sacked), -1);
	EXPECT_EQ(r.mss_clamp, 1460);
	EXPECT_EQ(r.ws_ok, 1);
	EXPECT_EQ(r.snd_wscale, 7);
	EXPECT_EQ(r.sack_ok, 1);
	EXPECT_EQ(r.dsack_pending, 0);
	EXPECT_EQ(r.sacks_to_send, 0);
	EXPECT_EQ(r.sack_count, 0);
	EXPECT_EQ(r.saw_ts, 1);
	EXPECT_EQ(r.rcv_tsval, 0x0102u);
	EXPECT_EQ(r.rcv_tsecr, 0xdeadbeefu);
	EXPECT_EQ(sacked, 0);
}

// The layouts the system sends are taken whole: each must leave exactly what the walk leaves
// for the same options in another order, in every state, under every tunable, on a SYN or not,
// including a window scale above 14.
TEST(tcp_options, sent_layouts_match_the_walk)
{
	auto same = [](const opt_rec &a, const opt_rec &b) {
		return a.saw_ts == b.saw_ts && a.user_mss == b.user_mss && a.mss_clamp == b.mss_clamp &&
		       a.ws_ok == b.ws_ok && a.snd_wscale == b.snd_wscale && a.sack_ok == b.sack_ok &&
		       a.dsack_pending == b.dsack_pending && a.sacks_to_send == b.sacks_to_send &&
		       a.sack_count == b.sack_count && a.ts_ok == b.ts_ok && a.rcv_tsval == b.rcv_tsval &&
		       a.rcv_tsecr == b.rcv_tsecr;
	};
	const std::vector<u8> ws15 = {3, 3, 15}, mss0 = {2, 4, 0, 0};
	struct {
		std::vector<u8> sent, walked;
	} layouts[] = {
		{cat({MSS1460, SACKPERM, TS, {1}, WS7}), cat({MSS1460, {1}, WS7, SACKPERM, TS})},
		{cat({MSS1460, SACKPERM, TS, {1}, ws15}), cat({TS, ws15, {1}, SACKPERM, MSS1460})},
		{cat({mss0, SACKPERM, TS, {1}, WS7}), cat({SACKPERM, mss0, {1}, WS7, TS})},
		{cat({{1, 1}, TS}), cat({TS, {1, 1}})},
	};
	int n = 0;
	for (auto &l : layouts)
		for (u8 flags : {SYN, (u8)(SYN | ACKF), ACKF})
			for (int estab = 0; estab < 2; estab++)
				for (int tun = 0; tun < 8; tun++)
					for (u8 ts_ok = 0; ts_ok < 2; ts_ok++)
						for (u16 user_mss : {0, 1000}) {
							tcp_opt_tunables t{tun & 1, (tun >> 1) & 1, (tun >> 2) & 1};
							hdr hs(l.sent, flags), hw(l.walked, flags);
							opt_rec rs, rw;
							rs.ts_ok = rw.ts_ok = ts_ok;
							rs.user_mss = rw.user_mss = user_mss;
							u8 ss = 0, sw = 0;
							ASSERT_EQ(parse(hs, rs, estab, &ss, t), parse(hw, rw, estab, &sw, t));
							ASSERT_TRUE(same(rs, rw)) << n;
							ASSERT_EQ(ss, sw);
							n++;
						}
	// The SYN's own fields, once by hand.
	hdr h(cat({MSS1460, SACKPERM, TS, {1}, ws15}), SYN);
	opt_rec r;
	u8 sacked = 0;
	EXPECT_EQ(parse(h, r, 0, &sacked), 15);
	EXPECT_EQ(r.mss_clamp, 1460);
	EXPECT_EQ(r.snd_wscale, 14);
	EXPECT_EQ(r.sack_ok, 1);
	EXPECT_EQ(r.rcv_tsval, 0x0102u);
	EXPECT_EQ(r.rcv_tsecr, 0xdeadbeefu);
	// The scratch record of a listener takes the same walk.
	tcp_opt_record o = {};
	o.mss_clamp = 536;
	EXPECT_EQ(tcp_parse_option_bytes(h.bytes.get(), o, 0, tcp_opt_tunables{1, 1, 1}, &sacked), 15);
	EXPECT_EQ(o.mss_clamp, 1460);
	EXPECT_EQ(o.ws_ok, 1);
	EXPECT_EQ(o.snd_wscale, 14);
	EXPECT_EQ(o.saw_ts, 1);
	EXPECT_EQ(o.rcv_tsecr, 0xdeadbeefu);
}

// The documented walk, written out plainly: what the parser must leave for any option bytes.
int reference_walk(const u8 *th, opt_rec &r, int estab, u8 *sacked, tcp_opt_tunables t)
{
	int len = (th[12] >> 4) * 4 - 20, bad = -1;
	bool syn_opts = (th[13] & SYN) && !estab;
	bool ts_taken = estab ? r.ts_ok : t.timestamps;
	r.saw_ts = 0;
	for (int i = 0; i < len;) {
		const u8 *o = th + 20 + i;
		if (o[0] == 0)
			break;
		if (o[0] == 1) {
			i++;
			continue;
		}
		if (len - i < 2 || o[1] < 2 || o[1] > len - i)
			break;
		int kind = o[0], size = o[1];
		if (kind == 2 && size == 4 && syn_opts) {
			u16 m = (u16)(o[2] << 8 | o[3]);
			if (m)
				r.mss_clamp = r.user_mss && r.user_mss < m ? r.user_mss : m;
		} else if (kind == 3 && size == 3 && syn_opts && t.window_scaling) {
			r.ws_ok = 1;
			r.snd_wscale = o[2] > 14 ? 14 : o[2];
			if (o[2] > 14)
				bad = o[2];
		} else if (kind == 4 && size == 2 && syn_opts && t.sack) {
			r.sack_ok = 1;
			r.dsack_pending = r.sacks_to_send = r.sack_count = 0;
		} else if (kind == 5 && size >= 10 && (size - 2) % 8 == 0 && r.sack_ok) {
			*sacked = (u8)(20 + i);
		} else if (kind == 8 && size == 10 && ts_taken) {
			r.saw_ts = 1;
			r.rcv_tsval = (u32)o[2] << 24 | (u32)o[3] << 16 | (u32)o[4] << 8 | o[5];
			r.rcv_tsecr = (u32)o[6] << 24 | (u32)o[7] << 16 | (u32)o[8] << 8 | o[9];
		}
		i += size;
	}
	return bad;
}

// A layout one byte away from a sent one (any byte, the values' too) is no sent layout: the
// parser must leave what the walk leaves, under every flag, state and tunable.
TEST(tcp_options, near_misses_of_the_sent_layouts_take_the_walk)
{
	const std::vector<u8> sent[] = {cat({MSS1460, SACKPERM, TS, {1}, WS7}), cat({{1, 1}, TS})};
	int n = 0;
	for (auto &l : sent)
		for (size_t pos = 0; pos < l.size(); pos++)
			for (int v : {0, 1, 2, 3, 4, 5, 8, 10, 12, 20, 0xff, l[pos] ^ 1, l[pos] ^ 0x80}) {
				std::vector<u8> opts = l;
				opts[pos] = (u8)v;
				for (u8 flags : {SYN, ACKF})
					for (int estab = 0; estab < 2; estab++)
						for (int tun = 0; tun < 8; tun++)
							for (u8 ts_ok = 0; ts_ok < 2; ts_ok++) {
								tcp_opt_tunables t{tun & 1, (tun >> 1) & 1,
										   (tun >> 2) & 1};
								hdr h(opts, flags);
								opt_rec a, b;
								a.ts_ok = b.ts_ok = ts_ok;
								a.user_mss = b.user_mss = 1000;
								a.sack_ok = b.sack_ok = (u8)(tun & 1);
								u8 sa = 0, sb = 0;
								ASSERT_EQ(parse(h, a, estab, &sa, t),
									  reference_walk(h.bytes.get(), b, estab,
											 &sb, t))
									<< pos << " " << v;
								ASSERT_EQ(a.saw_ts, b.saw_ts) << pos << " " << v;
								ASSERT_EQ(a.mss_clamp, b.mss_clamp) << pos << " " << v;
								ASSERT_EQ(a.ws_ok, b.ws_ok) << pos << " " << v;
								ASSERT_EQ(a.snd_wscale, b.snd_wscale) << pos;
								ASSERT_EQ(a.sack_ok, b.sack_ok) << pos << " " << v;
								ASSERT_EQ(a.sack_count, b.sack_count) << pos;
								ASSERT_EQ(a.dsack_pending, b.dsack_pending) << pos;
								ASSERT_EQ(a.sacks_to_send, b.sacks_to_send) << pos;
								ASSERT_EQ(a.rcv_tsval, b.rcv_tsval) << pos << " " << v;
								ASSERT_EQ(a.rcv_tsecr, b.rcv_tsecr) << pos << " " << v;
								ASSERT_EQ(sa, sb) << pos << " " << v;
								n++;
							}
			}
	EXPECT_GT(n, 10000);
}

TEST(tcp_options, syn_only_options_need_a_syn_before_establishment)
{
	struct {
		u8 flags;
		int estab;
	} cases[] = {{ACKF, 0}, {SYN | ACKF, 1}, {ACKF, 1}};
	for (auto &c : cases) {
		hdr h(cat({MSS1460, WS7, SACKPERM}), c.flags);
		opt_rec r;
		u8 sacked = 0;
		parse(h, r, c.estab, &sacked);
		EXPECT_EQ(r.mss_clamp, 0xffff) << (int)c.flags << " " << c.estab;
		EXPECT_EQ(r.ws_ok, 0);
		EXPECT_EQ(r.sack_ok, 0);
		EXPECT_EQ(r.sack_count, 3);
	}
}

TEST(tcp_options, mss_rules)
{
	struct {
		std::vector<u8> opt;
		u16 user_mss;
		u16 want;
	} cases[] = {
		{{2, 4, 0x05, 0xb4}, 0, 1460},
		{{2, 4, 0x05, 0xb4}, 1000, 1000}, // the user's limit is smaller
		{{2, 4, 0x02, 0x00}, 1000, 512},  // the user's limit is larger
		{{2, 4, 0, 0}, 0, 0xffff},        // an MSS of 0 is ignored
		{{2, 5, 0x05, 0xb4, 0}, 0, 0xffff}, // wrong size
	};
	for (auto &c : cases) {
		hdr h(c.opt, SYN);
		opt_rec r;
		r.user_mss = c.user_mss;
		u8 sacked = 0;
		parse(h, r, 0, &sacked);
		EXPECT_EQ(r.mss_clamp, c.want);
	}
}

TEST(tcp_options, window_scale_above_14_is_cut)
{
	hdr h({3, 3, 15}, SYN);
	opt_rec r;
	u8 sacked = 0;
	EXPECT_EQ(parse(h, r, 0, &sacked), 15);
	EXPECT_EQ(r.snd_wscale, 14);
	EXPECT_EQ(r.ws_ok, 1);
	hdr h14({3, 3, 14}, SYN);
	opt_rec r14;
	EXPECT_EQ(parse(h14, r14, 0, &sacked), -1);
	EXPECT_EQ(r14.snd_wscale, 14);
	// Turned off by the tunable: not agreed.
	opt_rec off;
	EXPECT_EQ(parse(h, off, 0, &sacked, {1, 0, 1}), -1);
	EXPECT_EQ(off.ws_ok, 0);
	EXPECT_EQ(off.snd_wscale, 0);
}

TEST(tcp_options, timestamps_depend_on_state_and_tunable)
{
	struct {
		int estab;
		u8 ts_ok;
		int tunable;
		bool seen;
	} cases[] = {
		{0, 0, 1, true}, {0, 0, 0, false}, {1, 1, 0, true}, {1, 0, 1, false},
	};
	for (auto &c : cases) {
		hdr h(cat({{1, 1}, TS}), ACKF);
		opt_rec r;
		r.ts_ok = c.ts_ok;
		u8 sacked = 0;
		parse(h, r, c.estab, &sacked, {c.tunable, 1, 1});
		EXPECT_EQ(r.saw_ts, c.seen ? 1 : 0) << c.estab << " " << (int)c.ts_ok << " " << c.tunable;
		EXPECT_EQ(r.rcv_tsecr, c.seen ? 0xdeadbeefu : 0u);
	}
}

TEST(tcp_options, sack_block_offset)
{
	std::vector<u8> sack2 = {5, 18, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4};
	struct {
		std::vector<u8> opts;
		u8 sack_ok;
		u8 want;
	} cases[] = {
		{cat({{1, 1}, TS, {1, 1}, sack2}), 1, 34}, // after the aligned timestamp
		{cat({{1, 1}, sack2}), 1, 22},
		{cat({{1, 1}, sack2}), 0, 0},              // SACK not agreed
		{{1, 1, 5, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0}, 1, 0}, // size not 2 + 8n
		{{1, 1, 5, 2}, 1, 0},                      // no block at all
		{cat({{1, 1, 5, 34}, std::vector<u8>(32, 9)}), 1, 22}, // four blocks
	};
	for (auto &c : cases) {
		hdr h(c.opts, ACKF);
		opt_rec r;
		r.sack_ok = c.sack_ok;
		u8 sacked = 0;
		parse(h, r, 1, &sacked);
		EXPECT_EQ(sacked, c.want) << c.opts.size();
	}
}

TEST(tcp_options, walk_ends_on_bad_sizes_and_eol)
{
	// Each case: whether the timestamp after the leading bytes is still found.
	struct {
		const char *what;
		std::vector<u8> lead;
		bool ts_seen;
	} cases[] = {
		{"NOP run", {1, 1, 1, 1, 1, 1, 1}, true},
		{"EOL ends the list", {0}, false},
		{"size byte 0", {19, 0}, false},
		{"size byte 1", {19, 1}, false},
		{"unknown kind skipped by its size", {19, 6, 9, 9, 9, 9}, true},
		{"zero-length unknown with size 2", {30, 2}, true},
		{"MSS in a non-SYN is skipped", {2, 4, 1, 1}, true},
	};
	for (auto &c : cases) {
		hdr h(cat({c.lead, TS}), ACKF);
		opt_rec r;
		u8 sacked = 0;
		parse(h, r, 0, &sacked);
		EXPECT_EQ(r.saw_ts, c.ts_seen ? 1 : 0) << c.what;
	}
}

TEST(tcp_options, partial_options_are_not_parsed)
{
	// A timestamp whose size runs past the header (doff 7: 8 option bytes).
	hdr h(TS, ACKF, 7);
	opt_rec r;
	u8 sacked = 0;
	parse(h, r, 0, &sacked);
	EXPECT_EQ(r.saw_ts, 0);
	EXPECT_EQ(r.rcv_tsval, 0u);
	// A kind byte alone in the last option byte: its size would lie past the header.
	hdr k({1, 1, 1, 8}, ACKF);
	opt_rec rk;
	parse(k, rk, 0, &sacked);
	EXPECT_EQ(rk.saw_ts, 0);
	// A timestamp of the wrong size.
	hdr w({8, 8, 0, 0, 0, 1, 0, 0}, ACKF);
	opt_rec rw;
	parse(w, rw, 0, &sacked);
	EXPECT_EQ(rw.saw_ts, 0);
	// No options at all: saw_ts is still cleared.
	hdr none({}, ACKF);
	opt_rec rn;
	parse(none, rn, 0, &sacked);
	EXPECT_EQ(rn.saw_ts, 0);
}

} // namespace
