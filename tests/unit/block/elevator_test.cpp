// The request-merging rules of a request queue: where a buffer goes (back merge, front merge,
// insertion in sector order), the latency budgets, the sector, segment, direction and device
// limits, the joins after a merge, the no-op elevator and the elevator ioctl record. Each
// expectation is worked out by hand from the rules, not from the code.
#include <tavro/elevator.h>

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace {

constexpr u16 dev0 = 0x0300, dev1 = 0x0340;

// A queue as `__make_request` drives it, with requests from a pool instead of free lists.
struct queue_model {
	elv_queue q;
	std::deque<elv_request> pool;
	std::vector<elv_request *> released;

	explicit queue_model(const struct elevator &e = elevator_quarl)
	{
		q.queue_head.init();
		elevator_init(&q.elevator, &e);
		q.plugged = false;
		q.head_active = false;
	}

	// Submits a buffer of `bytes` at `sector` whose data lies at `data`; returns where it went.
	elv_placement submit(u32 sector, u32 bytes, uintptr_t data, int rw = BLK_CMD_READ,
			     u16 dev = dev0, u32 max_sectors = BLK_DEFAULT_MAX_SECTORS)
	{
		const elv_buffer bh = {sector, bytes, dev, data};
		elv_placement p = elv_place_buffer(&q, &bh, rw, max_sectors);
		if (p.plug)
			q.plugged = true; // what the plug function does
		if (p.joined)
			released.push_back(p.joined);
		if (p.kind == ELEVATOR_NO_MERGE) {
			pool.emplace_back();
			EXPECT_TRUE(elv_add_request(&q, &pool.back(), p.insert_after, &bh, rw));
			p.rq = &pool.back();
		}
		return p;
	}
	// Links a fresh request for the buffer at the tail, as if nothing had merged.
	elv_request *add(u32 sector, u32 bytes, uintptr_t data, int rw = BLK_CMD_READ,
			 u16 dev = dev0)
	{
		const elv_buffer bh = {sector, bytes, dev, data};
		pool.emplace_back();
		EXPECT_TRUE(elv_add_request(&q, &pool.back(), q.queue_head.head.prev, &bh, rw));
		return &pool.back();
	}
	std::vector<elv_request *> pending()
	{
		std::vector<elv_request *> v;
		for (elv_request *r : q.queue_head)
			v.push_back(r);
		return v;
	}
	std::vector<u32> starts()
	{
		std::vector<u32> v;
		for (elv_request *r : q.queue_head)
			v.push_back(r->sector);
		return v;
	}
};

TEST(Elevator, ContiguousReadsBecomeOneRequest)
{
	// Two 1024-byte reads of sectors 100 and 102: one request of 4 sectors; one segment
	// when their memory is contiguous, two when it is not.
	for (uintptr_t second : {0x10400, 0x20000}) {
		SCOPED_TRACE(second);
		queue_model m;
		elv_placement first = m.submit(100, 1024, 0x10000);
		EXPECT_TRUE(first.plug);
		elv_placement p = m.submit(102, 1024, second);
		EXPECT_EQ(p.kind, ELEVATOR_BACK_MERGE);
		ASSERT_EQ(m.pending().size(), 1u);
		elv_request *r = m.pending()[0];
		EXPECT_EQ(r->sector, 100u);
		EXPECT_EQ(r->nr_sectors, 4u);
		EXPECT_EQ(r->hard_nr_sectors, 4u);
		EXPECT_EQ(r->current_nr_sectors, 2u); // still the first buffer's
		EXPECT_EQ(r->nr_segments, second == 0x10400 ? 1u : 2u);
		EXPECT_EQ(r->tail_end, second + 1024);
	}
}

TEST(Elevator, FrontMergeCostsTheRequestItsSectors)
{
	// A read at 98 after a request at 100 joins it at the front, and the request's budget
	// falls by 2 beyond the 1 of being passed by the scan.
	queue_model m;
	m.submit(100, 1024, 0x10400);
	elv_placement p = m.submit(98, 1024, 0x10000);
	EXPECT_EQ(p.kind, ELEVATOR_FRONT_MERGE);
	elv_request *r = m.pending()[0];
	EXPECT_EQ(r->elevator_sequence, 8192 - 1 - 2);
	EXPECT_EQ(r->sector, 98u);
	EXPECT_EQ(r->hard_sector, 98u);
	EXPECT_EQ(r->nr_sectors, 4u);
	EXPECT_EQ(r->current_nr_sectors, 2u);
	EXPECT_EQ(r->buffer, 0x10000u);
	EXPECT_EQ(r->nr_segments, 1u);
}

TEST(Elevator, MergeLowersTheBudgetOfLaterRequests)
{
	queue_model m;
	m.submit(100, 1024, 0x10000);  // A
	m.submit(200, 1024, 0x30000);  // B, after A
	elv_placement p = m.submit(102, 1024, 0x10400);
	EXPECT_EQ(p.kind, ELEVATOR_BACK_MERGE);
	std::vector<elv_request *> v = m.pending();
	ASSERT_EQ(v.size(), 2u);
	EXPECT_EQ(v[0]->elevator_sequence, 8192 - 2);     // passed by B's scan and by this one
	EXPECT_EQ(v[1]->elevator_sequence, 8192 - 1 - 2); // passed once, then waits for A's 2
	// Writes start with the write budget.
	m.submit(5000, 512, 0x50000, BLK_CMD_WRITE);
	EXPECT_EQ(m.pending().back()->elevator_sequence, 16384);
}

struct budget_case {
	int sequence; // the request's budget before the scan
	int kind;     // what a 2-sector buffer continuing it gets
	int after;    // the budget after the scan
};

TEST(Elevator, ABudgetMustPayForTheMerge)
{
	const budget_case cases[] = {
		{0, ELEVATOR_NO_MERGE, -1},  // spent: the scan stops at it
		{-5, ELEVATOR_NO_MERGE, -6},
		{1, ELEVATOR_NO_MERGE, 0},   // 0 left is less than the 2 sectors
		{2, ELEVATOR_NO_MERGE, 1},
		{3, ELEVATOR_BACK_MERGE, 2},
		{8192, ELEVATOR_BACK_MERGE, 8191},
	};
	for (const budget_case &t : cases) {
		SCOPED_TRACE(t.sequence);
		queue_model m;
		m.submit(100, 1024, 0x10000);
		elv_request *r = m.pending()[0];
		r->elevator_sequence = t.sequence;
		EXPECT_EQ(m.submit(102, 1024, 0x10400).kind, t.kind);
		EXPECT_EQ(r->elevator_sequence, t.after);
		EXPECT_EQ(r->nr_sectors, t.kind == ELEVATOR_BACK_MERGE ? 4u : 2u);
	}
}

TEST(Elevator, ARequestIsPassedOverAtMostItsLatency)
{
	queue_model m;
	m.submit(1000, 1024, 0x10000);
	elv_request *r = m.pending()[0];
	const elv_buffer other = {5000, 1024, dev1, 0x90000};
	for (int i = 0; i < 8192; i++) {
		elv_request *at = nullptr;
		ASSERT_EQ(elevator_quarl_merge(&m.q, &at, &m.q.queue_head.head, &other,
					       BLK_CMD_READ, 255), ELEVATOR_NO_MERGE);
	}
	EXPECT_EQ(r->elevator_sequence, 0);
	// Now nothing goes in front of it: neither a front merge nor an insertion before it.
	const elv_buffer before = {998, 1024, dev0, 0xf800};
	elv_request *at = nullptr;
	EXPECT_EQ(elevator_quarl_merge(&m.q, &at, &m.q.queue_head.head, &before, BLK_CMD_READ, 255),
		  ELEVATOR_NO_MERGE);
	EXPECT_EQ(at, nullptr);
	EXPECT_EQ(m.submit(998, 1024, 0xf800).kind, ELEVATOR_NO_MERGE);
	EXPECT_EQ(m.starts(), (std::vector<u32>{1000, 998}));
}

TEST(Elevator, NewRequestsAreInsertedInSectorOrder)
{
	queue_model m;
	m.submit(100, 1024, 0x10000);
	m.submit(300, 1024, 0x20000);
	m.submit(200, 1024, 0x30000);
	EXPECT_EQ(m.starts(), (std::vector<u32>{100, 200, 300}));
	m.submit(400, 1024, 0x40000);
	EXPECT_EQ(m.starts(), (std::vector<u32>{100, 200, 300, 400}));
	// Below every pending request: the sweep has passed it, it waits for the next one.
	m.submit(50, 1024, 0x50000);
	EXPECT_EQ(m.starts(), (std::vector<u32>{100, 200, 300, 400, 50}));
	m.submit(60, 1024, 0x60000);
	EXPECT_EQ(m.starts(), (std::vector<u32>{100, 200, 300, 400, 50, 60}));
}

TEST(Elevator, MergesKeepTheLimits)
{
	struct limit_case {
		const char *what;
		u32 first_bytes;      // the pending request
		int rw;               // of the new buffer
		u16 dev;
		u32 max_sectors;
		int kind;
	};
	const limit_case cases[] = {
		{"fits the default limit", 253 * 512, BLK_CMD_READ, dev0, 255, ELEVATOR_BACK_MERGE},
		{"one sector too many", 254 * 512, BLK_CMD_READ, dev0, 255, ELEVATOR_NO_MERGE},
		{"a device's own limit", 8 * 512, BLK_CMD_READ, dev0, 9, ELEVATOR_NO_MERGE},
		{"a write after a read", 1024, BLK_CMD_WRITE, dev0, 255, ELEVATOR_NO_MERGE},
		{"another device", 1024, BLK_CMD_READ, dev1, 255, ELEVATOR_NO_MERGE},
	};
	for (const limit_case &t : cases) {
		SCOPED_TRACE(t.what);
		queue_model m;
		m.submit(1000, t.first_bytes, 0x100000);
		u32 end = 1000 + t.first_bytes / 512;
		EXPECT_EQ(m.submit(end, 1024, 0x100000 + t.first_bytes, t.rw, t.dev, t.max_sectors).kind,
			  t.kind);
	}
}

TEST(Elevator, SegmentLimit)
{
	queue_model m;
	m.submit(100, 1024, 0x10000);
	elv_request *r = m.pending()[0];
	r->nr_segments = BLK_MAX_SEGMENTS;
	// Contiguous memory needs no new segment and still joins.
	EXPECT_EQ(m.submit(102, 1024, 0x10400).kind, ELEVATOR_BACK_MERGE);
	// Memory elsewhere would be segment 129: a request of its own, right after it.
	elv_placement p = m.submit(104, 1024, 0x80000);
	EXPECT_EQ(p.kind, ELEVATOR_NO_MERGE);
	EXPECT_EQ(m.starts(), (std::vector<u32>{100, 104}));
	EXPECT_EQ(r->nr_sectors, 4u);
	// The same at the front: the new request goes in front of it.
	elv_placement f = m.submit(98, 1024, 0x90000);
	EXPECT_EQ(f.kind, ELEVATOR_NO_MERGE);
	EXPECT_EQ(m.starts(), (std::vector<u32>{98, 100, 104}));
}

TEST(Elevator, AMergeThatClosesAGapJoinsTheNeighbours)
{
	// Requests at 100 and 104; a buffer at 102 joins them into one. The scan meets the one
	// at 104 first: a front merge, then the one at 100 takes it over.
	queue_model m;
	m.submit(100, 1024, 0x10000);
	m.submit(104, 1024, 0x10800);
	elv_request *a = m.pending()[0], *c = m.pending()[1];
	c->elevator_sequence = 50;
	elv_placement p = m.submit(102, 1024, 0x10400);
	EXPECT_EQ(p.kind, ELEVATOR_FRONT_MERGE);
	EXPECT_EQ(p.rq, c);
	EXPECT_EQ(p.joined, c);
	EXPECT_EQ(p.joined_into, a);
	ASSERT_EQ(m.pending().size(), 1u);
	EXPECT_EQ(a->sector, 100u);
	EXPECT_EQ(a->nr_sectors, 6u);
	EXPECT_EQ(a->hard_nr_sectors, 6u);
	EXPECT_EQ(a->nr_segments, 1u);
	EXPECT_EQ(a->tail_end, 0x10c00u);
	EXPECT_EQ(a->elevator_sequence, 50 - 1 - 2); // the smaller budget of the two

}

TEST(Elevator, JoiningTwoRequests)
{
	struct join_case {
		const char *what;
		u32 second_start;
		uintptr_t second_data;
		u32 first_segments, second_segments;
		int max_segments;
		u32 max_sectors;
		bool joined;
		u32 segments; // of the joined request
	};
	const join_case cases[] = {
		{"memory continues", 104, 0x10800, 1, 1, 128, 255, true, 1},
		{"memory elsewhere", 104, 0x20000, 1, 1, 128, 255, true, 2},
		{"segments within the limit", 104, 0x20000, 64, 64, 128, 255, true, 128},
		{"one segment too many", 104, 0x20000, 64, 65, 128, 255, false, 64},
		{"the shared segment makes it fit", 104, 0x10800, 64, 65, 128, 255, true, 128},
		{"a gap between them", 106, 0x10800, 1, 1, 128, 255, false, 1},
		{"too many sectors together", 104, 0x10800, 1, 1, 128, 5, false, 1},
	};
	for (const join_case &t : cases) {
		SCOPED_TRACE(t.what);
		queue_model m;
		elv_request *a = m.add(100, 2048, 0x10000), *b = m.add(t.second_start, 1024, t.second_data);
		a->nr_segments = t.first_segments;
		b->nr_segments = t.second_segments;
		b->elevator_sequence = 9;
		elv_request *got = attempt_merge(&m.q, a, t.max_sectors, t.max_segments);
		EXPECT_EQ(got, t.joined ? b : nullptr);
		EXPECT_EQ(a->nr_segments, t.segments);
		EXPECT_EQ(m.pending().size(), t.joined ? 1u : 2u);
		EXPECT_EQ(a->nr_sectors, t.joined ? 6u : 4u);
		EXPECT_EQ(a->hard_nr_sectors, t.joined ? 6u : 4u);
		EXPECT_EQ(a->elevator_sequence, t.joined ? 9 : 8192);
	}
	// A different command or device never joins.
	for (int variant : {0, 1}) {
		queue_model m;
		elv_request *a = m.add(100, 1024, 0x10000);
		m.add(102, 1024, 0x10400, variant ? BLK_CMD_WRITE : BLK_CMD_READ, variant ? dev0 : dev1);
		EXPECT_EQ(attempt_merge(&m.q, a, 255, 128), nullptr);
	}
}

TEST(Elevator, ARequestSomeoneWaitsForIsNeverExtendedOrJoined)
{
	queue_model m;
	m.submit(100, 1024, 0x10000);
	m.pending()[0]->waiting = true;
	EXPECT_EQ(m.submit(102, 1024, 0x10400).kind, ELEVATOR_NO_MERGE);
	EXPECT_EQ(m.submit(98, 1024, 0xfc00).kind, ELEVATOR_NO_MERGE);
	EXPECT_EQ(m.pending().size(), 3u);
	for (elv_request *r : m.pending())
		EXPECT_EQ(r->nr_sectors, 2u);

	// Joins, on either side.
	for (int waiter : {0, 1}) {
		SCOPED_TRACE(waiter);
		queue_model j;
		elv_request *r[2] = {j.add(100, 1024, 0x10000), j.add(102, 1024, 0x10400)};
		r[waiter]->waiting = true;
		EXPECT_EQ(attempt_merge(&j.q, r[0], 255, BLK_MAX_SEGMENTS), nullptr);
		r[waiter]->waiting = false;
		EXPECT_EQ(attempt_merge(&j.q, r[0], 255, BLK_MAX_SEGMENTS), r[1]);
	}
}

TEST(Elevator, HeadActiveDriverKeepsItsFirstRequest)
{
	queue_model m;
	m.q.head_active = true;
	m.submit(100, 1024, 0x10000); // plugs the empty queue
	m.q.plugged = false;          // the driver runs and works on it
	elv_placement p = m.submit(102, 1024, 0x10400);
	EXPECT_EQ(p.kind, ELEVATOR_NO_MERGE);
	EXPECT_EQ(m.starts(), (std::vector<u32>{100, 102}));
	// Below it: still after it.
	m.submit(50, 1024, 0x50000);
	EXPECT_EQ(m.starts().front(), 100u);
	// Putting a request before it is a programming error.
	elv_request extra;
	const elv_buffer bh = {10, 512, dev0, 0};
	EXPECT_FALSE(elv_add_request(&m.q, &extra, &m.q.queue_head.head, &bh, BLK_CMD_READ));
	EXPECT_EQ(m.pending().size(), 3u);
	// While the queue is plugged the driver has not started: the first request is open.
	m.q.plugged = true;
	EXPECT_EQ(m.submit(98, 1024, 0xfc00).kind, ELEVATOR_FRONT_MERGE);
}

struct between_case {
	u32 r, n;  // starts of a request and the one after it
	bool same_dev;
	u32 s;     // the buffer's sector
	int want;
};

TEST(Elevator, BufferBetweenTwoRequests)
{
	const between_case cases[] = {
		{100, 200, true, 150, 1},  {100, 200, true, 250, 0}, {100, 200, true, 50, 0},
		{100, 200, true, 100, 0},  {100, 200, true, 200, 0},
		{200, 100, true, 250, 1},  // wrapped: above the request
		{200, 100, true, 50, 1},   // wrapped: below the next
		{200, 100, true, 150, 0},
		{100, 50, false, 150, 1},  // next on another device: above the request
		{100, 50, false, 80, 0},
	};
	for (const between_case &t : cases) {
		SCOPED_TRACE(testing::Message() << t.r << " " << t.n << " " << t.s);
		queue_model m;
		m.q.plugged = true;
		elv_request a{}, b{};
		const elv_buffer ba = {t.r, 512, dev0, 0}, bb = {t.n, 512, t.same_dev ? dev0 : dev1, 0};
		elv_add_request(&m.q, &a, &m.q.queue_head.head, &ba, BLK_CMD_READ);
		elv_add_request(&m.q, &b, &a.queue, &bb, BLK_CMD_READ);
		const elv_buffer bh = {t.s, 512, dev0, 0};
		EXPECT_EQ(bh_rq_in_between(&bh, &a, &m.q.queue_head.head) != 0, t.want != 0);
		EXPECT_EQ(bh_rq_in_between(&bh, &b, &m.q.queue_head.head), 0); // the last request
	}
}

TEST(Elevator, NoopMergesButNeverSorts)
{
	queue_model m(elevator_noop);
	m.submit(100, 1024, 0x10000);
	m.submit(300, 1024, 0x20000);
	m.submit(200, 1024, 0x30000);
	EXPECT_EQ(m.starts(), (std::vector<u32>{100, 300, 200}));
	EXPECT_EQ(m.submit(102, 1024, 0x10400).kind, ELEVATOR_BACK_MERGE);
	EXPECT_EQ(m.submit(298, 1024, 0x1fc00).kind, ELEVATOR_FRONT_MERGE);
	EXPECT_EQ(m.submit(200, 1024, 0x40000, BLK_CMD_WRITE).kind, ELEVATOR_NO_MERGE);
	EXPECT_EQ(m.starts(), (std::vector<u32>{100, 298, 200, 200}));
	for (elv_request *r : m.pending())
		EXPECT_EQ(r->elevator_sequence, 0); // no budgets
}

int crap_merge(elv_queue *, elv_request **, list_node *, const elv_buffer *, int, u32)
{
	return 7;
}

TEST(Elevator, ABrokenElevatorsAnswerReachesTheCaller)
{
	struct elevator broken = elevator_quarl;
	broken.elevator_merge_fn = crap_merge;
	queue_model m(broken);
	m.submit(100, 1024, 0x10000);
	const elv_buffer bh = {500, 1024, dev0, 0};
	EXPECT_EQ(elv_place_buffer(&m.q, &bh, BLK_CMD_READ, 255).kind, 7);
}

TEST(Elevator, QueuesAreNumberedAndTheIoctlRecord)
{
	struct elevator a, b;
	elevator_init(&a, &elevator_quarl);
	elevator_init(&b, &elevator_quarl);
	EXPECT_EQ(b.queue_ID, a.queue_ID + 1);
	EXPECT_EQ(a.read_latency, 8192);
	EXPECT_EQ(a.write_latency, 16384);

	blkelv_ioctl_arg got = elevator_get_arg(&b);
	EXPECT_EQ(got.queue_ID, (s32)b.queue_ID);
	EXPECT_EQ(got.read_latency, 8192);
	EXPECT_EQ(got.write_latency, 16384);
	EXPECT_EQ(got.max_bomb_segments, 0);

	const blkelv_ioctl_arg bad_write = {99, 10, -1, 5}, bad_read = {99, -1, 10, 5};
	EXPECT_EQ(elevator_set_arg(&b, &bad_write), -22);
	EXPECT_EQ(elevator_set_arg(&b, &bad_read), -22);
	EXPECT_EQ(b.read_latency, 8192); // unchanged by a refusal
	const blkelv_ioctl_arg good = {99, 0, 20, 5};
	EXPECT_EQ(elevator_set_arg(&b, &good), 0);
	got = elevator_get_arg(&b);
	EXPECT_EQ(got.queue_ID, (s32)b.queue_ID); // the identifier is not taken from the user
	EXPECT_EQ(got.read_latency, 0);
	EXPECT_EQ(got.write_latency, 20);
	EXPECT_EQ(got.max_bomb_segments, 0);
}

} // namespace
