// The pure decisions of TCP's send and poll paths, kept apart so that the host can check them:
// the linear size of a new segment, the send buffer's moderation, the forced push, the write
// space that poll and the write-space callback report, and the memory wait's pause.
#pragma once

#include <tavro/net/tcp_seq.h>
#include <tavro/types.h>

// A scatter-gather route keeps this much of a large segment linear; the rest goes to pages.
constexpr unsigned TCP_SG_LINEAR = 3872;
constexpr unsigned TCP_SG_LINEAR_MSS_MAX = 24352;
// Moderation never takes the send buffer below this.
constexpr s32 TCP_SNDBUF_FLOOR = 2048;
// A wait of this many ticks has no limit (the sock's SOCK_NO_TIMEOUT).
constexpr long TCP_IO_NO_TIMEOUT = 0x7fffffff;

// Linear bytes of a new segment of the current MSS.
inline unsigned tcp_linear_size(unsigned mss, bool sg)
{
	if (sg && mss >= TCP_SG_LINEAR && mss <= TCP_SG_LINEAR_MSS_MAX)
		return TCP_SG_LINEAR;
	return mss;
}

// The send buffer after a failed allocation: half of what is queued, unless the user fixed it.
inline s32 tcp_moderated_sndbuf(s32 sndbuf, s32 wmem_queued, bool user_fixed)
{
	if (user_fixed)
		return sndbuf;
	s32 v = sndbuf < wmem_queued / 2 ? sndbuf : wmem_queued / 2;
	return v > TCP_SNDBUF_FLOOR ? v : TCP_SNDBUF_FLOOR;
}

// Half the peer's largest window queued since the last push: push now.
inline bool tcp_forced_push(u32 write_seq, u32 pushed_seq, u32 max_snd_wnd)
{
	return after(write_seq, pushed_seq + (max_snd_wnd >> 1));
}

// Writable: the free send space is at least half of what is queued.
inline bool tcp_wspace_ok(s32 sndbuf, s32 wmem_queued)
{
	return sndbuf - wmem_queued >= wmem_queued / 2;
}

// The pause before retrying when TCP memory, not the send buffer, ran short: 2 to 21 ticks.
inline long tcp_memory_pause(u32 random)
{
	return (long)(random % 20) + 2;
}

// The caller's timeout once a pause has used `consumed` ticks of it.
inline long tcp_timeout_after_pause(long timeo, long consumed)
{
	if (timeo == TCP_IO_NO_TIMEOUT)
		return timeo;
	timeo -= consumed;
	return timeo < 0 ? 0 : timeo;
}
