// The walk over an IPv4 option area that checks each option and fills the parsed record: shared
// by the kernel's ip_options_compile and its host unit tests, which feed it byte strings.
#pragma once

#include <tavro/net/ip.h>
#include <tavro/string.h>

// What the walk needs of its surroundings.
struct ip_opt_env {
	bool received;    // a received header (else a user's option block: no route, no ICMP)
	u32 spec_dst;     // our address on the datagram's route (network order)
	u32 now;          // the time to store: milliseconds since midnight UT, network order
	bool (*is_unicast)(u32 addr);  // the address is someone else's (route type unicast)
	bool (*may_raw)();             // the caller holds the raw-network capability
};

// Walks the opt->opt_len option bytes at `bytes` (which stand right behind a 20-byte header) and
// records what it found in opt. 0 when the area is sound, else the offset from the start of the
// header of the faulty byte (never below 20).
inline int ip_options_parse(ip_options *opt, u8 *bytes, const ip_opt_env *env)
{
	int l = opt->opt_len;
	u8 *optptr = bytes;
	u8 *pp = nullptr;
	auto offset_of = [bytes](const u8 *p) { return 20 + (int)(p - bytes); };

	while (l > 0) {
		if (*optptr == IPOPT_END) {
			// The rest of the area must be END too; anything else is overwritten.
			for (optptr++, l--; l > 0; optptr++, l--) {
				if (*optptr != IPOPT_END) {
					*optptr = IPOPT_END;
					opt->flags |= IPOPT_F_CHANGED;
				}
			}
			break;
		}
		if (*optptr == IPOPT_NOOP) {
			l--;
			optptr++;
			continue;
		}
		// The length byte must lie inside the area, and the option within what is left.
		if (l < 2 || optptr[1] < 2 || optptr[1] > l) {
			pp = optptr;
			goto error;
		}
		int optlen = optptr[1];
		switch (*optptr) {
		case IPOPT_SSRR:
		case IPOPT_LSRR:
			if (optlen < 3) {
				pp = optptr + 1;
				goto error;
			}
			if (optptr[2] < 4) {
				pp = optptr + 2;
				goto error;
			}
			if (opt->srr_offset) {
				pp = optptr;
				goto error;
			}
			if (!env->received) {
				// A user's route: the first hop leaves the option, the rest move up; the
				// freed last slot gets the final destination on output.
				if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
					pp = optptr + 1;
					goto error;
				}
				memcpy(&opt->first_hop, &optptr[3], 4);
				if (optlen > 7)
					memmove(&optptr[3], &optptr[7], (size_t)(optlen - 7));
			}
			if (*optptr == IPOPT_SSRR)
				opt->flags |= IPOPT_F_STRICT_ROUTE;
			else
				opt->flags &= (u8)~IPOPT_F_STRICT_ROUTE;
			opt->srr_offset = (u8)offset_of(optptr);
			break;
		case IPOPT_RR:
			if (opt->rr_offset) {
				pp = optptr;
				goto error;
			}
			if (optlen < 3) {
				pp = optptr + 1;
				goto error;
			}
			if (optptr[2] < 4) {
				pp = optptr + 2;
				goto error;
			}
			if (optptr[2] <= optlen) {
				if (optptr[2] + 3 > optlen) {
					pp = optptr + 2;
					goto error;
				}
				if (env->received) {
					memcpy(&optptr[optptr[2] - 1], &env->spec_dst, 4);
					opt->flags |= IPOPT_F_CHANGED;
				}
				optptr[2] = (u8)(optptr[2] + 4);
				opt->flags |= IPOPT_F_RR_NEED_ADDR;
			}
			opt->rr_offset = (u8)offset_of(optptr);
			break;
		case IPOPT_TIMESTAMP:
			if (opt->ts_offset) {
				pp = optptr;
				goto error;
			}
			if (optlen < 4) {
				pp = optptr + 1;
				goto error;
			}
			if (optptr[2] < 5) {
				pp = optptr + 2;
				goto error;
			}
			if (optptr[2] <= optlen) {
				u8 *timeptr = nullptr;
				if (optptr[2] + 3 > optlen) {
					pp = optptr + 2;
					goto error;
				}
				switch (optptr[3] & 15) {
				case IPOPT_TS_TSONLY:
					opt->ts_offset = (u8)offset_of(optptr);
					if (env->received)
						timeptr = &optptr[optptr[2] - 1];
					opt->flags |= IPOPT_F_TS_NEED_TIME;
					optptr[2] = (u8)(optptr[2] + 4);
					break;
				case IPOPT_TS_TSANDADDR:
					if (optptr[2] + 7 > optlen) {
						pp = optptr + 2;
						goto error;
					}
					opt->ts_offset = (u8)offset_of(optptr);
					if (env->received) {
						memcpy(&optptr[optptr[2] - 1], &env->spec_dst, 4);
						timeptr = &optptr[optptr[2] + 3];
					}
					opt->flags |= IPOPT_F_TS_NEED_ADDR | IPOPT_F_TS_NEED_TIME;
					optptr[2] = (u8)(optptr[2] + 8);
					break;
				case IPOPT_TS_PRESPEC: {
					if (optptr[2] + 7 > optlen) {
						pp = optptr + 2;
						goto error;
					}
					opt->ts_offset = (u8)offset_of(optptr);
					u32 addr;
					memcpy(&addr, &optptr[optptr[2] - 1], 4);
					// A slot prespecified for another host is left for it.
					if (env->is_unicast(addr))
						break;
					if (env->received)
						timeptr = &optptr[optptr[2] + 3];
					opt->flags |= IPOPT_F_TS_NEED_TIME;
					optptr[2] = (u8)(optptr[2] + 8);
					break;
				}
				default:
					if (!env->received && !env->may_raw()) {
						pp = optptr + 3;
						goto error;
					}
					break;
				}
				if (timeptr) {
					memcpy(timeptr, &env->now, 4);
					opt->flags |= IPOPT_F_CHANGED;
				}
			} else {
				// Full: each host that could not stamp counts itself in the overflow nibble.
				if ((optptr[3] & 0xf0) == 0xf0) {
					pp = optptr + 3;
					goto error;
				}
				opt->ts_offset = (u8)offset_of(optptr);
				if (env->received) {
					optptr[3] = (u8)((optptr[3] & 0x0f) | ((optptr[3] + 0x10) & 0xf0));
					opt->flags |= IPOPT_F_CHANGED;
				}
			}
			break;
		case IPOPT_RA:
			if (optlen < 4) {
				pp = optptr + 1;
				goto error;
			}
			if (optptr[2] == 0 && optptr[3] == 0)
				opt->ra_offset = (u8)offset_of(optptr);
			break;
		default:
			if (!env->received && !env->may_raw()) {
				pp = optptr;
				goto error;
			}
			break;
		}
		l -= optlen;
		optptr += optlen;
	}
	return 0;

error:
	return offset_of(pp);
}
