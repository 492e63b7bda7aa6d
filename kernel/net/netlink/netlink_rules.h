// The pure decisions of netlink and the routing service, kept apart so that they can be checked
// on the host: the walk over a request buffer, the routing service's acceptance rules and
// attribute table, the automatic pid sequence, the size of an error message and the receive
// wake's threshold.
#pragma once

#include <abi/netlink.h>
#include <tavro/types.h>

// --- netlink ----------------------------------------------------------------------------------

// Automatic pids: the process id first, then -4097, -4098, ... for each pid already taken.
constexpr s32 nl_autobind_first_negative = -4097;
inline s32 nl_autobind_next(s32 candidate)
{
	return candidate > 0 ? nl_autobind_first_negative : candidate - 1;
}

// A user message may be at most the sender's send buffer less 32 bytes (compared unsigned, so
// a send buffer below 32 refuses everything).
inline bool nl_msg_too_big(u32 length, s32 sndbuf)
{
	return length > (u32)(sndbuf - 32);
}

// The bytes an error message needs: 36 for an acknowledgement; for a failure room for the
// whole request (padded to 4) behind the 20-byte header and code.
inline u32 nl_ack_alloc_size(int error, u32 request_length)
{
	return error ? NETLINK_ALIGN(request_length) + 20 : NETLINK_ACK_LENGTH;
}

// The receive wake acts while the queue holds at most rcvbuf / 2 buffers (a buffer count
// against half the byte limit, as the rule states; halved with truncation towards zero).
inline bool nl_wake_allowed(u32 queued, s32 rcvbuf)
{
	return (s32)queued <= rcvbuf / 2;
}

// The step of the message at the front of a buffer of `remaining` bytes: its length padded to
// 4 and capped at what remains; 0 when the buffer is used up (fewer than 16 bytes left) or the
// message is malformed (length below 16 or beyond the buffer), which drops the rest.
inline u32 nl_msg_step(const netlink_header *h, u32 remaining)
{
	if (remaining < NETLINK_HDRLEN)
		return 0;
	if (h->length < NETLINK_HDRLEN || h->length > remaining)
		return 0;
	u32 step = NETLINK_ALIGN(h->length);
	return step > remaining ? remaining : step;
}

// --- the routing service ----------------------------------------------------------------------

// Minimum message length (header included) and highest attribute type of each group.
constexpr u8 rtm_min[RTNL_GROUPS] = {32, 24, 28, 28, 28, 36, 36, 36};
constexpr u8 rta_max[RTNL_GROUPS] = {10, 6, 12, 3, 12, 5, 5, 5};

enum rtnl_action {
	RTNL_IGNORE, // not a request, a control type, or no family byte: acknowledged only on ack
	RTNL_REJECT, // answered with `error`
	RTNL_DUMP,   // a get with a dump flag: start the dump
	RTNL_HANDLE, // pass to the family's handler, with the attributes parsed
};

struct rtnl_verdict {
	rtnl_action action;
	int error;  // RTNL_REJECT: the negative errno
	int family; // the first payload byte (RTNL_DUMP, RTNL_HANDLE)
	int index;  // type - 16: the entry in a family's table
	int group;  // (type - 16) / 4
	int kind;   // type & 3
};

// Acceptance rules 1 to 8 of one message whose length is known to be valid for its buffer.
// eff_caps is the sending task's effective capability set as the buffer carries it.
inline rtnl_verdict rtnl_classify(const netlink_header *h, u8 family_byte, u32 eff_caps)
{
	rtnl_verdict v = {RTNL_IGNORE, 0, 0, 0, 0, 0};
	if (!(h->flags & NETLINK_F_REQUEST) || h->type < NETLINK_MSG_MIN_TYPE)
		return v;
	if (h->type > RTNL_MAX_TYPE) {
		v.action = RTNL_REJECT;
		v.error = -22; // EINVAL
		return v;
	}
	if (h->length < NETLINK_HDRLEN + 1)
		return v;
	v.family = family_byte;
	if (v.family >= 32) {
		v.action = RTNL_REJECT;
		v.error = -124; // EAFNOSUPPORT
		return v;
	}
	v.index = h->type - NETLINK_MSG_MIN_TYPE;
	v.kind = h->type & 3;
	v.group = v.index / 4;
	// Only reading needs no privilege: bit 12 is network administration.
	if (v.kind != RTNL_KIND_GET && !(eff_caps & (1u << 12))) {
		v.action = RTNL_REJECT;
		v.error = -1; // EPERM
		return v;
	}
	v.action = (v.kind == RTNL_KIND_GET && (h->flags & NETLINK_F_DUMP)) ? RTNL_DUMP : RTNL_HANDLE;
	return v;
}

// Rule 9: the message's length against its group's minimum and its attributes into the
// 12-slot table (slot i: the last attribute of type i + 1). 0, or -EINVAL for a message too
// short for its group or an attribute type above the group's highest.
inline int rtnl_parse_attrs(const netlink_header *h, int group, const rtattr **slots)
{
	for (int i = 0; i < RTNL_ATTR_SLOTS; i++)
		slots[i] = nullptr;
	u32 min = rtm_min[group];
	if (h->length < min)
		return -22;
	if (h->length == min)
		return 0;
	u32 offset = NETLINK_ALIGN(min);
	s32 left = (s32)(h->length - offset);
	const u8 *p = (const u8 *)h + offset;
	while (left > 0) {
		const rtattr *a = (const rtattr *)p;
		if ((u32)left < sizeof(rtattr) || a->length < sizeof(rtattr) || a->length > (u32)left)
			break;
		if (a->type) {
			if (a->type > rta_max[group])
				return -22;
			slots[a->type - 1] = a;
		}
		u32 step = RTA_ALIGN(a->length);
		left -= (s32)step;
		p += step;
	}
	return 0;
}
