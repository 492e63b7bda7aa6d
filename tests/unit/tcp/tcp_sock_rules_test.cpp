// The pure rules of TCP's socket calls against values worked out by hand from their definitions:
// the close-state table, the orphan's FIN-WAIT-2 time, the option conversions, the readable
// count, and the send path's segment size, buffer moderation, forced push and write space.
#include "../../../kernel/net/tcp/tcp_close_rules.h"
#include "../../../kernel/net/tcp/tcp_io_rules.h"

#include <gtest/gtest.h>

namespace {

using namespace tcp_close_rules;

TEST(tcp_close_state, every_state_has_its_next_state_and_fin)
{
	struct {
		unsigned from;
		unsigned next;
		bool fin;
	} cases[] = {
		{0, ST_CLOSE, false},           {ST_ESTABLISHED, ST_FIN_WAIT1, true}, {ST_SYN_SENT, ST_CLOSE, false},
		{ST_SYN_RECV, ST_FIN_WAIT1, true}, {ST_FIN_WAIT1, ST_FIN_WAIT1, false},  {ST_FIN_WAIT2, ST_FIN_WAIT2, false},
		{ST_TIME_WAIT, ST_CLOSE, false},   {ST_CLOSE, ST_CLOSE, false},          {ST_CLOSE_WAIT, ST_LAST_ACK, true},
		{ST_LAST_ACK, ST_LAST_ACK, false}, {ST_LISTEN, ST_CLOSE, false},         {ST_CLOSING, ST_CLOSING, false},
		{12, 0, false},              {15, 0, false},
	};
	for (const auto &c : cases) {
		tcp_close_step s = tcp_close_next(c.from);
		EXPECT_EQ(s.next, c.next) << "from " << c.from;
		EXPECT_EQ(s.fin, c.fin) << "from " << c.from;
	}
}

TEST(tcp_close_state, orphan_fin_wait2_time)
{
	EXPECT_EQ(tcp_orphan_fin_time(0, 6000, 300), 6000);      // the system's 60 s
	EXPECT_EQ(tcp_orphan_fin_time(12000, 6000, 300), 12000); // the user's 120 s
	EXPECT_EQ(tcp_orphan_fin_time(100, 6000, 300), 1050);    // 4 * 300 - 150
	EXPECT_EQ(tcp_orphan_fin_time(0, 6000, 2000), 7000);     // a long RTO wins
	EXPECT_EQ(tcp_orphan_fin_time(0, 6000, 3), 6000);
}

TEST(tcp_options, deferred_accept_in_retransmissions)
{
	// 1..3 s wait one SYN-ACK retransmission, 4..6 two, 7..12 three; read back as 3 * 2^(d-1).
	struct {
		int seconds;
		int d;
		int back;
	} cases[] = {
		{-5, 0, 0}, {0, 0, 0}, {1, 1, 3},   {2, 1, 3},   {3, 1, 3},   {4, 2, 6},
		{6, 2, 6},  {7, 3, 12}, {12, 3, 12}, {13, 4, 24}, {3072, 11, 3072}, {3073, 12, 6144},
		{0x7fffffff, 31, (int)(3u << 30)},
	};
	for (const auto &c : cases) {
		u8 d = tcp_defer_accept_from_seconds(c.seconds);
		EXPECT_EQ(d, c.d) << c.seconds << " s";
		EXPECT_EQ(tcp_defer_accept_seconds(d), c.back) << c.seconds << " s";
	}
}

TEST(tcp_options, fin_wait2_time_and_window_clamp)
{
	EXPECT_EQ(tcp_linger2_from_seconds(-1, 6000), -1);
	EXPECT_EQ(tcp_linger2_from_seconds(-100, 6000), -1);
	EXPECT_EQ(tcp_linger2_from_seconds(0, 6000), 0);
	EXPECT_EQ(tcp_linger2_from_seconds(10, 6000), 1000);
	EXPECT_EQ(tcp_linger2_from_seconds(60, 6000), 6000);
	EXPECT_EQ(tcp_linger2_from_seconds(61, 6000), 0); // above the system's: the system's
	EXPECT_EQ(tcp_linger2_seconds(-1, 6000), -1);
	EXPECT_EQ(tcp_linger2_seconds(0, 6000), 60);
	EXPECT_EQ(tcp_linger2_seconds(1000, 6000), 10);
	EXPECT_EQ(tcp_window_clamp_from(50), 128u);
	EXPECT_EQ(tcp_window_clamp_from(-3), 128u);
	EXPECT_EQ(tcp_window_clamp_from(128), 128u);
	EXPECT_EQ(tcp_window_clamp_from(70000), 70000u);
}

TEST(tcp_ioctl, readable_bytes)
{
	// Six bytes unread.
	EXPECT_EQ(tcp_readable_bytes(106, 100, false, false, 0), 6);
	// A FIN at the end of the queue is no byte; with nothing else unread, nothing is taken.
	EXPECT_EQ(tcp_readable_bytes(107, 100, true, false, 0), 6);
	EXPECT_EQ(tcp_readable_bytes(100, 100, true, false, 0), 0);
	// An out-of-line urgent byte inside the unread range: the bytes before the mark.
	EXPECT_EQ(tcp_readable_bytes(106, 100, false, true, 104), 4);
	EXPECT_EQ(tcp_readable_bytes(106, 100, false, true, 100), 0);
	// A mark outside the unread range (read already, or not arrived) counts nothing.
	EXPECT_EQ(tcp_readable_bytes(106, 100, false, true, 99), 6);
	EXPECT_EQ(tcp_readable_bytes(106, 100, false, true, 106), 6);
	// Across the wrap of the sequence space.
	EXPECT_EQ(tcp_readable_bytes(0x5, 0xfffffffd, false, true, 0x1), 4);
}

TEST(tcp_send, linear_size_of_a_new_segment)
{
	EXPECT_EQ(tcp_linear_size(536, true), 536u);
	EXPECT_EQ(tcp_linear_size(3871, true), 3871u);
	EXPECT_EQ(tcp_linear_size(3872, true), 3872u);
	EXPECT_EQ(tcp_linear_size(16384, true), 3872u);
	EXPECT_EQ(tcp_linear_size(24352, true), 3872u);
	EXPECT_EQ(tcp_linear_size(24353, true), 24353u);
	EXPECT_EQ(tcp_linear_size(16384, false), 16384u);
}

TEST(tcp_send, send_buffer_moderation)
{
	EXPECT_EQ(tcp_moderated_sndbuf(16384, 10000, false), 5000);
	EXPECT_EQ(tcp_moderated_sndbuf(16384, 40000, false), 16384); // never grows
	EXPECT_EQ(tcp_moderated_sndbuf(16384, 3000, false), 2048);   // the floor
	EXPECT_EQ(tcp_moderated_sndbuf(1000, 3000, false), 2048);
	EXPECT_EQ(tcp_moderated_sndbuf(16384, 10000, true), 16384);  // fixed by the user
}

TEST(tcp_send, forced_push_and_write_space)
{
	EXPECT_FALSE(tcp_forced_push(1000 + 32767, 1000, 65535));
	EXPECT_TRUE(tcp_forced_push(1000 + 32768, 1000, 65535));
	EXPECT_TRUE(tcp_forced_push(5, 0xfffffff0u, 0));
	// Free space at least half of what is queued: at most two thirds of the buffer queued.
	EXPECT_TRUE(tcp_wspace_ok(16384, 0));
	EXPECT_TRUE(tcp_wspace_ok(16384, 10923));
	EXPECT_FALSE(tcp_wspace_ok(16384, 10924));
	EXPECT_FALSE(tcp_wspace_ok(16384, 20000));
}

TEST(tcp_send, memory_pause)
{
	EXPECT_EQ(tcp_memory_pause(0), 2);
	EXPECT_EQ(tcp_memory_pause(19), 21);
	EXPECT_EQ(tcp_memory_pause(20), 2);
	EXPECT_EQ(tcp_memory_pause(0xffffffffu), 0xffffffffu % 20 + 2);
	EXPECT_EQ(tcp_timeout_after_pause(100, 7), 93);
	EXPECT_EQ(tcp_timeout_after_pause(5, 7), 0);
	EXPECT_EQ(tcp_timeout_after_pause(TCP_IO_NO_TIMEOUT, 7), TCP_IO_NO_TIMEOUT);
}

} // namespace
