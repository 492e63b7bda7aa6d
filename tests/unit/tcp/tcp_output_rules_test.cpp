// The output engine's arithmetic against values worked out by hand: option blocks read back by
// a small independent option decoder, header lengths, the receive-window offer and the first
// window of a connection, the MSS, the Nagle/Minshall test, the restart after idle and the
// delayed-ACK and probe timings, and the segment checksum against RFC 1071 over the wire bytes.
#include "../../../kernel/net/tcp/tcp_output_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// What an option block says, decoded by kind and length the way a receiver walks it.
struct decoded {
	bool ok = true; // every option well formed, the block ends exactly
	int mss = -1;
	bool sack_perm = false;
	bool ts = false;
	uint32_t tsval = 0, tsecr = 0;
	int wscale = -1;
	std::vector<std::pair<uint32_t, uint32_t>> sacks;
};

uint32_t be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

decoded decode(const uint8_t *p, size_t n)
{
	decoded d;
	size_t i = 0;
	while (i < n) {
		uint8_t kind = p[i];
		if (kind == 1) {
			i++;
			continue;
		}
		if (kind == 0 || i + 1 >= n || p[i + 1] < 2 || i + p[i + 1] > n) {
			d.ok = false;
			return d;
		}
		uint8_t len = p[i + 1];
		const uint8_t *v = p + i + 2;
		switch (kind) {
		case 2:
			d.ok &= len == 4;
			d.mss = v[0] << 8 | v[1];
			break;
		case 3:
			d.ok &= len == 3;
			d.wscale = v[0];
			break;
		case 4:
			d.ok &= len == 2;
			d.sack_perm = true;
			break;
		case 5:
			d.ok &= (len - 2) % 8 == 0;
			for (int b = 0; b < (len - 2) / 8; b++)
				d.sacks.push_back({be32(v + 8 * b), be32(v + 8 * b + 4)});
			break;
		case 8:
			d.ok &= len == 10;
			d.ts = true;
			d.tsval = be32(v);
			d.tsecr = be32(v + 4);
			break;
		default:
			d.ok = false;
		}
		i += len;
	}
	return d;
}

// --- option layouts ----------------------------------------------------------------------------

TEST(tcp_output_options, syn_layouts_for_every_choice_of_tunables)
{
	struct {
		bool ts, ws, sack;
		int header_len;
		std::vector<uint8_t> bytes; // the block after the 20-byte header
	} cases[] = {
		{true, true, true, 40,
		 {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0x11, 0x22, 0x33, 0x44, 0xa1, 0xb2, 0xc3, 0xd4, 1, 3, 3, 7}},
		{false, false, true, 28, {2, 4, 0x05, 0xb4, 1, 1, 4, 2}},
		{true, false, false, 36,
		 {2, 4, 0x05, 0xb4, 1, 1, 8, 10, 0x11, 0x22, 0x33, 0x44, 0xa1, 0xb2, 0xc3, 0xd4}},
		{true, false, true, 36,
		 {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0x11, 0x22, 0x33, 0x44, 0xa1, 0xb2, 0xc3, 0xd4}},
		{true, true, false, 40,
		 {2, 4, 0x05, 0xb4, 1, 1, 8, 10, 0x11, 0x22, 0x33, 0x44, 0xa1, 0xb2, 0xc3, 0xd4, 1, 3, 3, 7}},
		{false, true, true, 32, {2, 4, 0x05, 0xb4, 1, 1, 4, 2, 1, 3, 3, 7}},
		{false, true, false, 28, {2, 4, 0x05, 0xb4, 1, 3, 3, 7}},
		{false, false, false, 24, {2, 4, 0x05, 0xb4}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "ts " << c.ts << " ws " << c.ws << " sack " << c.sack);
		EXPECT_EQ(tcp_syn_header_len(c.ts, c.ws, c.sack), c.header_len);
		uint8_t buf[64];
		memset(buf, 0xee, sizeof buf);
		uint8_t *end = tcp_write_syn_options(buf, 1460, c.ts, c.sack, c.ws, 7, 0x11223344,
						     0xa1b2c3d4);
		ASSERT_EQ(end - buf, c.header_len - 20);
		EXPECT_EQ(std::vector<uint8_t>(buf, end), c.bytes);
		EXPECT_EQ(buf[end - buf], 0xee) << "wrote past the block";
		decoded d = decode(buf, size_t(end - buf));
		EXPECT_TRUE(d.ok);
		EXPECT_EQ(d.mss, 1460);
		EXPECT_EQ(d.sack_perm, c.sack);
		EXPECT_EQ(d.ts, c.ts);
		EXPECT_EQ(d.wscale, c.ws ? 7 : -1);
		if (c.ts) {
			EXPECT_EQ(d.tsval, 0x11223344u);
			EXPECT_EQ(d.tsecr, 0xa1b2c3d4u);
		}
	}
}

TEST(tcp_output_options, data_segments_carry_timestamp_and_sack_blocks)
{
	struct {
		int header_len, nsacks, total;
	} lens[] = {{20, 0, 20}, {32, 0, 32}, {32, 2, 52}, {20, 1, 32}, {20, 4, 56}, {32, 3, 60}};
	for (auto &l : lens)
		EXPECT_EQ(tcp_data_header_len(l.header_len, l.nsacks), l.total)
			<< l.header_len << " " << l.nsacks;

	const u32 blocks[2][2] = {{0x01020304, 0x05060708}, {0xfffffff0, 0x10}};
	uint8_t buf[64];
	uint8_t *end = tcp_write_options(buf, true, 1000, 0xdeadbeef, 2, blocks);
	ASSERT_EQ(end - buf, 52 - 20);
	const std::vector<uint8_t> want = {1, 1, 8, 10, 0, 0, 0x03, 0xe8, 0xde, 0xad, 0xbe, 0xef,
					   1, 1, 5, 18, 1, 2, 3, 4, 5, 6, 7, 8,
					   0xff, 0xff, 0xff, 0xf0, 0, 0, 0, 0x10};
	EXPECT_EQ(std::vector<uint8_t>(buf, end), want);
	decoded d = decode(buf, size_t(end - buf));
	EXPECT_TRUE(d.ok);
	ASSERT_EQ(d.sacks.size(), 2u);
	EXPECT_EQ(d.sacks[1].first, 0xfffffff0u);

	// Without the timestamp the SACK block is still aligned by its two NOPs.
	end = tcp_write_options(buf, false, 0, 0, 1, blocks);
	ASSERT_EQ(end - buf, 12);
	EXPECT_EQ(buf[0], 1);
	EXPECT_EQ(buf[1], 1);
	EXPECT_EQ(buf[2], 5);
	EXPECT_EQ(buf[3], 10);
	EXPECT_EQ(tcp_write_options(buf, false, 0, 0, 0, blocks), buf);
}

// --- windows -----------------------------------------------------------------------------------

tcp_rcv_window window(int rcvbuf, int rmem, u32 clamp, u32 ssthresh, u32 rcv_wnd, u16 mss)
{
	tcp_rcv_window w{};
	w.rcvbuf = rcvbuf;
	w.rmem_alloc = rmem;
	w.window_clamp = clamp;
	w.rcv_ssthresh = ssthresh;
	w.rcv_wnd = rcv_wnd;
	w.ack_rcv_mss = mss;
	w.adv_mss = 1460;
	w.ack_quick = 3;
	return w;
}

TEST(tcp_output_window, win_from_space_by_scale)
{
	EXPECT_EQ(tcp_win_from_space(87380, 2), 65535);
	EXPECT_EQ(tcp_win_from_space(43689, 2), 32767);
	EXPECT_EQ(tcp_win_from_space(1000, 1), 500);
	EXPECT_EQ(tcp_win_from_space(1000, 0), 1000);
	EXPECT_EQ(tcp_win_from_space(1000, -1), 500);
	EXPECT_EQ(tcp_win_from_space(1000, -2), 250);
}

TEST(tcp_output_window, offer_moves_in_whole_segments)
{
	struct {
		const char *what;
		tcp_rcv_window w;
		u32 offer;
	} cases[] = {
		// 87380 bytes of buffer are 65535 of window: 44 segments of 1460.
		{"empty buffer of 87380", window(87380, 0, 65535, 0x7fffffff, 5840, 1460), 64240},
		{"offer within one MSS of the free space stays",
		 window(87380, 0, 65535, 0x7fffffff, 64500, 1460), 64500},
		{"an offer a full MSS below the free space grows",
		 window(87380, 0, 65535, 0x7fffffff, 65535 - 1460, 1460), 64240},
		{"offer above the free space is cut",
		 window(87380, 40000, 65535, 0x7fffffff, 64240, 1460), 35040},
		{"rcv_ssthresh caps the offer", window(87380, 0, 65535, 10000, 5840, 1460), 8760},
		// The clamp bounds the rounding unit, not the offer (the caller clamps that).
		{"window clamp caps the MSS", window(87380, 0, 1000, 0x7fffffff, 0, 1460), 65000},
		{"full buffer offers nothing", window(87380, 87000, 65535, 0x7fffffff, 5840, 1460), 0},
	};
	for (auto &c : cases) {
		tcp_rcv_window w = c.w;
		EXPECT_EQ(tcp_window_offer(w, 2), c.offer) << c.what;
	}
}

TEST(tcp_output_window, a_filling_buffer_ends_quick_acks_and_heeds_pressure)
{
	// Less than half the buffer free: quick ACKs end.
	tcp_rcv_window w = window(87380, 50000, 65535, 0x7fffffff, 20000, 1460);
	// 37380 bytes free are 28035 of window: 19 segments.
	EXPECT_EQ(tcp_window_offer(w, 2), 27740u);
	EXPECT_EQ(w.ack_quick, 0);
	EXPECT_EQ(w.rcv_ssthresh, 0x7fffffffu);

	// Under memory pressure the threshold drops to four segments of the advertised MSS.
	w = window(87380, 50000, 65535, 0x7fffffff, 20000, 1460);
	w.memory_pressure = true;
	EXPECT_EQ(tcp_window_offer(w, 2), 4u * 1460);
	EXPECT_EQ(w.rcv_ssthresh, 4u * 1460);

	// With more than half free nothing changes.
	w = window(87380, 1000, 65535, 0x7fffffff, 20000, 1460);
	w.memory_pressure = true;
	tcp_window_offer(w, 2);
	EXPECT_EQ(w.ack_quick, 3);
	EXPECT_EQ(w.rcv_ssthresh, 0x7fffffffu);
}

TEST(tcp_output_window, the_open_window_never_shrinks)
{
	EXPECT_EQ(tcp_receive_window(1000, 5000, 3000), 3000u);
	EXPECT_EQ(tcp_receive_window(1000, 5000, 7000), 0u);
	EXPECT_EQ(tcp_receive_window(0xfffffff0, 0x100, 0x10), 0xe0u);
	EXPECT_EQ(tcp_window_no_shrink(2920, 3000), 3000u);
	EXPECT_EQ(tcp_window_no_shrink(4380, 3000), 4380u);
}

TEST(tcp_output_window, initial_window_of_a_connection)
{
	struct {
		const char *what;
		int space;
		u32 mss, clamp;
		bool ws;
		int app_win;
		u32 rcv_wnd, window_clamp;
		int wscale;
	} cases[] = {
		{"rcvbuf 87380, MSS 1460", 65535, 1460, 0, true, 31, 5840, 65535, 0},
		{"same without scaling", 65535, 1460, 0, false, 31, 5840, 65535, 0},
		// 131070 -> 89 segments = 129940; one shift makes it fit.
		{"large buffer scales by one", 131070, 1460, 0, true, 31, 5840, 131070, 1},
		{"large buffer without scaling", 131070, 1460, 0, false, 31, 5840, 65535, 0},
		// After the shift 50000 - 25000 leaves less than 32 KiB: the shift is given back.
		{"application share undoes the shift", 100000, 1000, 0, true, 1, 4000, 65535, 0},
		{"small clamp", 65535, 1460, 4000, true, 31, 2920, 4000, 0},
		{"negative space", -5, 1460, 0, true, 31, 0, 65535, 0},
		// Above three segments of 1460 the first offer is two segments, above 1460 three.
		{"jumbo MSS", 65535, 8000, 0, true, 31, 16000, 65535, 0},
		{"MSS of 3000", 65535, 3000, 0, true, 31, 9000, 65535, 0},
		{"loopback MSS", 65535, 16396, 0, true, 31, 32767, 65535, 0},
	};
	for (auto &c : cases) {
		tcp_initial_window w = tcp_select_initial_window(c.space, c.mss, c.clamp, c.ws, c.app_win);
		EXPECT_EQ(w.rcv_wnd, c.rcv_wnd) << c.what;
		EXPECT_EQ(w.window_clamp, c.window_clamp) << c.what;
		EXPECT_EQ(w.rcv_wscale, c.wscale) << c.what;
	}
	// The largest shift is 14.
	tcp_initial_window w = tcp_select_initial_window(0x7fffffff, 1460, 0, true, 0);
	EXPECT_EQ(w.rcv_wscale, 14);
	EXPECT_EQ(w.window_clamp, 65535u << 14);
}

TEST(tcp_output_window, initial_receive_mss)
{
	EXPECT_EQ(tcp_initial_rcv_mss(1460, 1448, 0), 88);
	EXPECT_EQ(tcp_initial_rcv_mss(1460, 1448, 5840), 536);
	EXPECT_EQ(tcp_initial_rcv_mss(300, 1448, 5840), 300);
	EXPECT_EQ(tcp_initial_rcv_mss(1460, 1448, 400), 200);
}

// --- MSS ---------------------------------------------------------------------------------------

TEST(tcp_output_mss, path_clamp_options_and_peer_window)
{
	struct {
		const char *what;
		tcp_mss_path p;
		int mss;
	} cases[] = {
		{"1500 with timestamps", {1500, 20, 65535, 0, 32, 0}, 1448},
		{"1500 without timestamps", {1500, 20, 65535, 0, 20, 0}, 1460},
		{"peer window of 1000", {1500, 20, 65535, 0, 32, 1000}, 500},
		{"clamped to 536", {1500, 20, 536, 0, 32, 0}, 524},
		{"IP options", {1500, 20, 65535, 8, 32, 0}, 1440},
		{"tiny path keeps 48 before the timestamp", {68, 20, 65535, 0, 32, 0}, 36},
		{"tiny peer window floors at 68 less the header", {1500, 20, 65535, 0, 32, 40}, 36},
		{"large peer window changes nothing", {1500, 20, 65535, 0, 32, 65535}, 1448},
		{"loopback", {16436, 20, 65535, 0, 32, 0}, 16384},
	};
	for (auto &c : cases)
		EXPECT_EQ(tcp_mss_for(c.p), c.mss) << c.what;
}

// --- the send test -------------------------------------------------------------------------------

TEST(tcp_output_nagle, minshall_and_cork)
{
	// A small segment sent earlier (snd_small_end 1100) is unacknowledged while snd_una is
	// below it.
	tcp_nagle_state unacked{false, 1, 1100, 1000, 1100};
	tcp_nagle_state acked{false, 1, 1100, 1100, 1200};
	tcp_nagle_state idle{false, 0, 1100, 1000, 1100};
	tcp_nagle_state urgent{true, 1, 1100, 1000, 1100};
	tcp_nagle_seg small{100, false}, full{1460, false}, fin{100, true};
	struct {
		const char *what;
		tcp_nagle_seg s;
		tcp_nagle_state t;
		int nagle;
		bool passes;
	} cases[] = {
		{"small waits for the unacknowledged small", small, unacked, 0, false},
		{"small goes once the small one is acknowledged", small, acked, 0, true},
		{"small goes when nothing is in flight", small, idle, 0, true},
		{"full segment goes", full, unacked, 0, true},
		{"FIN goes", fin, unacked, 0, true},
		{"no Nagle", small, unacked, 1, true},
		{"urgent mode", small, urgent, 0, true},
		{"cork holds small even when idle", small, idle, 2, false},
		{"cork holds small after acknowledgement", small, acked, 2, false},
		{"cork lets a full segment go", full, idle, 2, true},
		{"cork lets a FIN go", fin, idle, 2, true},
		{"cork yields to urgent mode", small, urgent, 2, true},
	};
	for (auto &c : cases)
		EXPECT_EQ(tcp_nagle_passes(c.s, c.t, 1460, c.nagle), c.passes) << c.what;
	// snd_small_end beyond snd_nxt is stale (a wrapped or reset record): it holds nothing.
	tcp_nagle_state stale{false, 1, 5000, 1000, 1100};
	EXPECT_TRUE(tcp_nagle_passes(small, stale, 1460, 0));
}

// --- congestion window ---------------------------------------------------------------------------

TEST(tcp_output_cwnd, restart_after_idle)
{
	struct {
		u32 cwnd, restart;
		s32 idle;
		u32 rto, want;
	} cases[] = {
		{32, 4, 3000, 300, 4},  // ten rto: halved down to the restart window
		{32, 4, 300, 300, 32},  // one rto: no halving
		{32, 4, 600, 300, 16},  // two rto: once
		{32, 4, 601, 300, 8},   // more than two: twice
		{32, 10, 3000, 300, 10}, // never below restart
		{3, 4, 3000, 300, 3},   // restart no larger than the window
	};
	for (auto &c : cases)
		EXPECT_EQ(tcp_restart_cwnd(c.cwnd, c.restart, c.idle, c.rto), c.want)
			<< c.cwnd << " " << c.idle;
}

TEST(tcp_output_cwnd, current_ssthresh_keeps_a_reduction)
{
	EXPECT_EQ(tcp_current_ssthresh(10, 32, 0), 24u);
	EXPECT_EQ(tcp_current_ssthresh(100, 32, 0), 100u);
	EXPECT_EQ(tcp_current_ssthresh(10, 32, 1), 24u);
	EXPECT_EQ(tcp_current_ssthresh(10, 32, 2), 10u); // CWR
	EXPECT_EQ(tcp_current_ssthresh(10, 32, 3), 10u); // recovery
	EXPECT_EQ(tcp_current_ssthresh(10, 32, 4), 24u); // loss
}

// --- timings -------------------------------------------------------------------------------------

TEST(tcp_output_timing, delayed_ack_delay)
{
	EXPECT_EQ(tcp_delack_delay(40, false, 80), 10u); // srtt of 10 ticks
	EXPECT_EQ(tcp_delack_delay(40, true, 0), 20u);
	EXPECT_EQ(tcp_delack_delay(40, false, 0), 40u);
	EXPECT_EQ(tcp_delack_delay(100, false, 0), 50u);
	EXPECT_EQ(tcp_delack_delay(100, false, 8), 4u); // an RTT of one tick still waits 4
	EXPECT_EQ(tcp_delack_delay(3, true, 8), 3u);    // the minimum is left alone
	EXPECT_EQ(tcp_delack_delay(100, true, 800), 20u);
}

TEST(tcp_output_timing, probe_backoff_saturates)
{
	EXPECT_EQ(tcp_backoff_when(300, 1, 12000), 600u);
	EXPECT_EQ(tcp_backoff_when(300, 2, 12000), 1200u);
	EXPECT_EQ(tcp_backoff_when(300, 3, 12000), 2400u);
	EXPECT_EQ(tcp_backoff_when(300, 6, 12000), 12000u);
	// A shift that would wrap (or exceed the word) saturates instead of coming back small.
	EXPECT_EQ(tcp_backoff_when(300, 24, 12000), 12000u);
	EXPECT_EQ(tcp_backoff_when(300, 32, 12000), 12000u);
	EXPECT_EQ(tcp_backoff_when(300, 200, 12000), 12000u);
	EXPECT_EQ(tcp_backoff_when(300, 0, 50), 50u);
	EXPECT_EQ(tcp_backoff_when(20, 1, 50), 40u);
}

TEST(tcp_output_seq, acceptable_sequence_stays_in_the_peer_window)
{
	EXPECT_EQ(tcp_acceptable_seq_for(1000, 5000, 3000), 3000u);
	EXPECT_EQ(tcp_acceptable_seq_for(1000, 5000, 6000), 6000u);
	EXPECT_EQ(tcp_acceptable_seq_for(1000, 1000, 3000), 2000u); // window shrank
	EXPECT_EQ(tcp_acceptable_seq_for(0xfffffff0, 0x100, 0x20), 0x20u);
	EXPECT_EQ(tcp_acceptable_seq_for(0xfffffff0, 0x20, 0x20), 0x10u);
}

// RFC 1071 over the bytes as they go on the wire: big-endian 16-bit words, an odd last byte
// padded with zero, end-around carry; the complement is the field's value in network order.
uint16_t rfc1071_check(const std::vector<uint8_t> &bytes)
{
	uint32_t sum = 0;
	for (size_t i = 0; i < bytes.size(); i += 2) {
		sum += uint32_t(bytes[i]) << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
		sum = (sum & 0xffff) + (sum >> 16);
	}
	return uint16_t(~sum);
}

// The payload's partial sum as the copy-and-sum routines leave it on this little-endian
// machine: 16-bit words in memory order, not folded.
uint32_t memory_order_sum(const std::vector<uint8_t> &payload, uint32_t start)
{
	uint64_t sum = start;
	for (size_t i = 0; i < payload.size(); i += 2)
		sum += payload[i] | (i + 1 < payload.size() ? uint32_t(payload[i + 1]) << 8 : 0);
	while (sum >> 32)
		sum = (sum & 0xffffffff) + (sum >> 32);
	return uint32_t(sum);
}

uint32_t stored32(const uint8_t *b)
{
	return b[0] | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

TEST(tcp_output_checksum, header_words_and_pseudo_header_match_rfc1071)
{
	std::mt19937 rng(12345);
	struct fill {
		const char *what;
		int byte; // -1: random
	};
	const fill fills[] = {{"random", -1}, {"all ones (a carry out of every add)", 0xff},
			      {"zeros", 0x00}};
	for (const fill &f : fills) {
		for (unsigned hlen = 20; hlen <= 60; hlen += 4) {
			for (unsigned plen : {0u, 1u, 2u, 7u, 536u, 1461u}) {
				SCOPED_TRACE(testing::Message() << f.what << " hlen " << hlen << " plen " << plen);
				auto byte = [&]() { return f.byte < 0 ? uint8_t(rng()) : uint8_t(f.byte); };
				uint8_t addr[8];
				for (uint8_t &b : addr)
					b = byte();
				alignas(4) uint8_t hdr[60];
				for (unsigned i = 0; i < hlen; i++)
					hdr[i] = byte();
				hdr[16] = hdr[17] = 0; // the checksum field is 0 while summing
				std::vector<uint8_t> payload(plen);
				for (uint8_t &b : payload)
					b = byte();
				unsigned len = hlen + plen;

				std::vector<uint8_t> wire(addr, addr + 8);
				wire.insert(wire.end(), {0, 6, uint8_t(len >> 8), uint8_t(len)});
				wire.insert(wire.end(), hdr, hdr + hlen);
				wire.insert(wire.end(), payload.begin(), payload.end());
				uint16_t want = rfc1071_check(wire);

				// Any partial sum of the payload will do that is the same modulo 0xffff:
				// multiples of 0xffff added to it exercise the carries of every add.
				for (uint32_t extra : {0u, 0xffff0000u, 0xfffe0001u, 0xffffffffu}) {
					SCOPED_TRACE(testing::Message() << "partial sum + " << extra);
					uint16_t got = tcp_v4_header_check(hdr, hlen, stored32(addr),
									   stored32(addr + 4), len,
									   memory_order_sum(payload, extra));
					// Stored in memory order: the low byte goes first on the wire.
					EXPECT_EQ(got & 0xff, want >> 8);
					EXPECT_EQ(got >> 8, want & 0xff);
				}
			}
		}
	}
}

} // namespace
