// The socket diagnostics' filter programs, kept apart so that the host can check them: the
// audit of a program's operation words, the test of whether an offset starts an operation, the
// evaluation against the fields of one socket, and the millisecond conversion of the replies.
//
// A program is a sequence of 4-byte operations {u8 code, u8 yes, u16 no} (machine order), some
// followed by arguments; it accepts a socket when execution lands exactly on its end.
#pragma once

#include <tavro/types.h>

#define TCPDIAG_BC_NOP 0
#define TCPDIAG_BC_JMP 1
#define TCPDIAG_BC_S_GE 2
#define TCPDIAG_BC_S_LE 3
#define TCPDIAG_BC_D_GE 4
#define TCPDIAG_BC_D_LE 5
#define TCPDIAG_BC_AUTO 6
#define TCPDIAG_BC_S_COND 7
#define TCPDIAG_BC_D_COND 8

#define TCPDIAG_HOSTCOND_LEN 8 // u8 family, u8 prefix length, 2 reserved, s32 port; then words

// What a program may test of a socket: ports in host order, addresses as stored.
struct tcpdiag_target {
	u16 sport;   // the local port (num)
	u16 dport;
	u32 saddr;   // bound address
	u32 daddr;
	bool autoport; // the local port was chosen automatically
};

// Operation fields read bytewise: a yes step may leave an operation at any offset.
inline u16 tcpdiag_u16(const u8 *p)
{
	u16 v;
	__builtin_memcpy(&v, p, 2);
	return v;
}
inline s32 tcpdiag_s32(const u8 *p)
{
	s32 v;
	__builtin_memcpy(&v, p, 4);
	return v;
}

// 1 when offset is the start of an operation reached by walking yes steps from 0 (the end of
// the code counts as such a start).
inline int valid_cc(const u8 *bc, int len, int offset)
{
	int pos = 0;
	while (pos <= len) {
		if (pos == offset)
			return 1;
		if (pos > offset || len - pos < 4)
			return 0;
		int yes = bc[pos + 1];
		if (yes < 4)
			return 0;
		pos += yes;
	}
	return 0;
}

// 0 when every operation word reached through yes steps is known, its yes and no steps stay
// within 4 bytes past the end, every failing branch lands on an operation, and the walk ends
// exactly at the end; else -22 (EINVAL). A trailing fragment shorter than an operation word is
// refused rather than read past.
inline int tcpdiag_bc_audit_rule(const u8 *bc, int len)
{
	int pos = 0;
	while (pos < len) {
		int rem = len - pos;
		if (rem < 4)
			return -22;
		int code = bc[pos], yes = bc[pos + 1], no = tcpdiag_u16(bc + pos + 2);
		switch (code) {
		case TCPDIAG_BC_NOP:
			if (yes < 4 || yes > rem + 4)
				return -22;
			break;
		case TCPDIAG_BC_S_GE:
		case TCPDIAG_BC_S_LE:
		case TCPDIAG_BC_D_GE:
		case TCPDIAG_BC_D_LE:
		case TCPDIAG_BC_AUTO:
		case TCPDIAG_BC_S_COND:
		case TCPDIAG_BC_D_COND:
			if (yes < 4 || yes > rem + 4)
				return -22;
			[[fallthrough]];
		case TCPDIAG_BC_JMP:
			if (no < 4 || no > rem + 4)
				return -22;
			if (no < rem && !valid_cc(bc, len, pos + no))
				return -22;
			break;
		default:
			return -22;
		}
		pos += yes;
	}
	return pos == len ? 0 : -22;
}

// The first bits of two addresses (words in network order) agree.
inline bool bitstring_match(const u8 *a1, const u8 *a2, int bits)
{
	int words = bits >> 5;
	bits &= 0x1f;
	for (int i = 0; i < 4 * words; i++)
		if (a1[i] != a2[i])
			return false;
	if (bits) {
		// The top bits of the next word in network order are its first bytes.
		const u8 *w1 = a1 + 4 * words, *w2 = a2 + 4 * words;
		for (int i = 0; bits > 0; i++, bits -= 8) {
			u8 mask = bits >= 8 ? 0xff : (u8)(0xff << (8 - bits));
			if ((w1[i] ^ w2[i]) & mask)
				return false;
		}
	}
	return true;
}

// Runs an audited program against one socket: 1 accept, 0 reject. An operation whose
// arguments do not lie inside the code, or a host condition longer than the socket's one-word
// address, fails the socket instead of reading beyond either.
inline int tcpdiag_bc_run_rule(const u8 *bc, int len, const tcpdiag_target &t)
{
	int pos = 0;
	while (pos < len) {
		int rem = len - pos;
		if (rem < 4)
			return 0;
		const u8 *op = bc + pos;
		bool yes = true;
		switch (op[0]) {
		case TCPDIAG_BC_NOP:
			break;
		case TCPDIAG_BC_JMP:
			yes = false;
			break;
		case TCPDIAG_BC_S_GE:
		case TCPDIAG_BC_S_LE:
		case TCPDIAG_BC_D_GE:
		case TCPDIAG_BC_D_LE: {
			if (rem < 8)
				return 0;
			u16 arg = tcpdiag_u16(op + 6);
			u16 port = op[0] <= TCPDIAG_BC_S_LE ? t.sport : t.dport;
			yes = (op[0] & 1) == 0 ? port >= arg : port <= arg;
			break;
		}
		case TCPDIAG_BC_AUTO:
			yes = t.autoport;
			break;
		case TCPDIAG_BC_S_COND:
		case TCPDIAG_BC_D_COND: {
			if (rem < 4 + TCPDIAG_HOSTCOND_LEN)
				return 0;
			const u8 *cond = op + 4;
			int prefix = cond[1];
			s32 port = tcpdiag_s32(cond + 4);
			bool src = op[0] == TCPDIAG_BC_S_COND;
			if (port != -1 && port != (src ? t.sport : t.dport)) {
				yes = false;
				break;
			}
			if (!prefix)
				break;
			if (prefix > 32 || rem < 4 + TCPDIAG_HOSTCOND_LEN + 4)
				return 0;
			u32 addr = src ? t.saddr : t.daddr;
			u8 mine[4];
			__builtin_memcpy(mine, &addr, 4);
			yes = bitstring_match(mine, cond + TCPDIAG_HOSTCOND_LEN, prefix);
			break;
		}
		default:
			return 0;
		}
		pos += yes ? op[1] : tcpdiag_u16(op + 2);
	}
	return pos == len;
}

// Milliseconds, rounded up, of a tick count in 32-bit unsigned arithmetic: a timer's expiry in
// a reply (an overdue timer gives a large value, as the difference wraps).
inline u32 tcpdiag_ms(u32 ticks)
{
	return (ticks * 1000u + 99u) / 100u;
}

// A TIME-WAIT bucket's remaining life in milliseconds: none once past, else as above with
// the difference taken as signed.
inline u32 tcpdiag_tw_ms(s32 ticks_left)
{
	if (ticks_left < 0)
		ticks_left = 0;
	return tcpdiag_ms((u32)ticks_left);
}
