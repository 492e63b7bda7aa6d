// TCP's pure decisions, kept apart so that the host can check them: the boot sizing of the
// tables and limits, the local-port rules, the memory pool's marks, the SYN queue's size and
// drop rules, and TIME-WAIT's scheduling arithmetic and window tests.
#pragma once

#include <tavro/net/tcp_seq.h>
#include <tavro/types.h>

// --- boot sizing ---------------------------------------------------------------------------------

// The starting order of the tables for a machine of `pages` page frames.
inline int tcp_hash_order(unsigned long pages)
{
	unsigned long goal = pages > 131071 ? pages >> 9 : pages >> 11;
	int order = 0;
	while ((1UL << order) < goal)
		order++;
	return order;
}

// What the order the bind table settled on makes of the tunables.
struct tcp_limits {
	int port_low, port_high;
	int max_tw_buckets;
	int max_orphans;
	int max_syn_backlog;
	int mem[3];
	int wmem_max;   // 0: unchanged
	int rmem[3];    // rmem[0] 0: unchanged
};

// The defaults go in (as the tunables start), the rescaled values come out.
inline tcp_limits tcp_limits_for_order(int order, tcp_limits d)
{
	tcp_limits l = d;
	if (order > 4) {
		l.port_low = 32768;
		l.port_high = 61000;
		l.max_tw_buckets = 180000;
		l.max_orphans = 4096 << (order - 4);
		l.max_syn_backlog = 1024;
	} else if (order < 3) {
		l.port_low = 1024 * (3 - order);
		l.max_tw_buckets >>= 3 - order;
		l.max_orphans >>= 3 - order;
		l.max_syn_backlog = 128;
	}
	l.mem[0] = 768 << order;
	l.mem[1] = 1024 << order;
	l.mem[2] = 1536 << order;
	if (l.mem[2] - l.mem[1] > 512)
		l.mem[1] = l.mem[2] - 512;
	if (l.mem[1] - l.mem[0] > 512)
		l.mem[0] = l.mem[1] - 512;
	l.wmem_max = 0;
	l.rmem[0] = 0;
	if (order < 3) {
		l.wmem_max = 65536;
		l.rmem[0] = 4096;
		l.rmem[1] = 43689;
		l.rmem[2] = 87378;
	}
	return l;
}

// --- local ports ---------------------------------------------------------------------------------

// The automatic allocation's next candidate after rover, wrapping into [low, high].
inline int tcp_port_next(int rover, int low, int high)
{
	rover++;
	if (rover < low || rover > high)
		rover = low;
	return rover;
}

// What the conflict rule reads of a sock wanting a port and of an owner of it.
struct tcp_port_user {
	int ifindex;
	u32 addr; // bound address, 0 = any
	bool reuse;
	bool listening;
};

inline bool tcp_port_conflict(const tcp_port_user &sk, const tcp_port_user &owner)
{
	if (owner.ifindex != sk.ifindex)
		return false;
	if (sk.reuse && owner.reuse && !owner.listening)
		return false;
	return !sk.addr || !owner.addr || sk.addr == owner.addr;
}

// A reusing non-listener may join a fast-reuse bucket without a conflict scan.
inline bool tcp_port_fast_join(const tcp_port_user &sk)
{
	return sk.reuse && !sk.listening;
}

// --- the memory pool -----------------------------------------------------------------------------

struct tcp_pool {
	s32 allocated; // pages
	s32 pressure;
	s32 mem[3];
	s32 sockets;
	s32 wmem_min, rmem_min;
	u32 pressures_counted; // times pressure was entered
};
struct tcp_pool_sock {
	s32 forward_alloc, wmem_queued, rmem_alloc, sndbuf;
	bool sndbuf_locked;
};

inline int tcp_pages(int bytes)
{
	return (bytes + 4095) / 4096;
}

inline void tcp_pool_enter_pressure(tcp_pool &p)
{
	if (!p.pressure) {
		p.pressures_counted++;
		p.pressure = 1;
	}
}

// 1 when the charge of size bytes (kind 0 send, 1 receive) stands, 0 when refused and undone.
inline int tcp_pool_charge(tcp_pool &p, tcp_pool_sock &s, int size, int kind)
{
	int pages = tcp_pages(size);
	s.forward_alloc += pages * 4096;
	p.allocated += pages;
	if (p.allocated < p.mem[0]) {
		p.pressure = 0;
		return 1;
	}
	if (p.allocated > p.mem[2]) {
		tcp_pool_enter_pressure(p);
	} else {
		if (p.allocated > p.mem[1])
			tcp_pool_enter_pressure(p);
		if (kind ? s.rmem_alloc < p.rmem_min : s.wmem_queued < p.wmem_min)
			return 1;
		if (!p.pressure)
			return 1;
		if (p.sockets * tcp_pages(s.wmem_queued + s.rmem_alloc + s.forward_alloc) < p.mem[2])
			return 1;
	}
	if (kind == 0) {
		if (!s.sndbuf_locked) {
			int half = s.wmem_queued / 2;
			int b = s.sndbuf < half ? s.sndbuf : half;
			s.sndbuf = b > 2048 ? b : 2048;
		}
		if (s.wmem_queued + size >= s.sndbuf)
			return 1;
	}
	s.forward_alloc -= pages * 4096;
	p.allocated -= pages;
	return 0;
}

inline void tcp_pool_reclaim(tcp_pool &p, tcp_pool_sock &s)
{
	if (s.forward_alloc >= 4096) {
		p.allocated -= s.forward_alloc / 4096;
		s.forward_alloc &= 4095;
		if (p.pressure && p.allocated < p.mem[0])
			p.pressure = 0;
	}
}

// --- the SYN queue -------------------------------------------------------------------------------

// log2 of the queue limit: at least 6, raised until 2^log covers the backlog.
inline int tcp_synq_max_qlen_log(int max_syn_backlog)
{
	int log = 6;
	while ((1 << log) < max_syn_backlog)
		log++;
	return log;
}

// Steps 2 and 3 of the SYN admission: a SYN is dropped before any work when the SYN queue is
// full (unless it re-opens a TIME-WAIT pair), or the accept queue is full with more than one
// young request.
inline bool tcp_syn_refused(int qlen, int max_qlen_log, bool preset_isn, bool acceptq_full,
			    int qlen_young)
{
	if ((qlen >> max_qlen_log) != 0 && !preset_isn)
		return true;
	return acceptq_full && qlen_young > 1;
}

// The SYN-flood rule: the last quarter of the backlog is kept for peers known by timestamps
// or RTT metrics.
inline bool tcp_syn_flood_drop(int max_syn_backlog, int qlen, int syncookies, s32 peer_stamp,
			       u32 route_rtt)
{
	return !syncookies && max_syn_backlog - qlen < (max_syn_backlog >> 2) && peer_stamp == 0 &&
	       route_rtt == 0;
}

// The recycling check of a timestamped SYN against the peer's remembered timestamp: true
// rejects (PAWSPassive).
inline bool tcp_syn_paws_reject(s32 now_sec, s32 peer_stamp, u32 peer_ts, u32 syn_ts)
{
	return now_sec < peer_stamp + 60 && (s32)(peer_ts - syn_ts) > 1;
}

// --- TIME-WAIT -----------------------------------------------------------------------------------

#define TCP_TW_RECYCLE_TICK 16
#define TCP_TW_PERIOD 750

// Where a bucket waiting timeo ticks goes: the calendar (slots of 16 ticks, rounded up) when
// it fits, otherwise the death row (slots of 750 ticks ahead of the next one emptied).
struct tcp_tw_place {
	bool calendar;
	int slot; // calendar: slots ahead; death row: slots ahead of tcp_tw_death_row_slot
	int ticks; // calendar: 16 x slot; death row: timeo
};
inline tcp_tw_place tcp_tw_where(int timeo)
{
	int slot = (timeo + TCP_TW_RECYCLE_TICK - 1) / TCP_TW_RECYCLE_TICK;
	if (slot >= 32) {
		int d = timeo >= 6000 ? 7 : (timeo + TCP_TW_PERIOD - 1) / TCP_TW_PERIOD;
		if (d > 7)
			d = 7;
		return {false, d, timeo};
	}
	return {true, slot, slot * TCP_TW_RECYCLE_TICK};
}

// 3.5 RTO, the recycling wait.
inline int tcp_tw_rto35(int rto)
{
	return 4 * rto - rto / 2;
}

// PAWS for a segment hitting a bucket (or an open request): an older timestamp is rejected
// within 24 days of the stamp, except a reset after 60 s of silence.
inline bool tcp_paws_reject(u32 tsval, u32 ts_recent, s32 now_sec, s32 stamp, bool rst)
{
	return before(tsval, ts_recent) && now_sec < stamp + 2073600 && !(rst && now_sec >= stamp + 60);
}

// The segment [seq, end_seq) lies in the window [s_win, e_win].
inline bool tcp_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win)
{
	if (seq == s_win)
		return true;
	if (after(end_seq, s_win) && before(seq, e_win))
		return true;
	return seq == e_win && seq == end_seq;
}

// The initial sequence of a new incarnation of a TIME-WAIT pair: never 0.
inline u32 tcp_tw_isn(u32 snd_nxt)
{
	u32 isn = snd_nxt + 65537;
	return isn ? isn : 1;
}
