// The IPv4 counter blocks. Each exists in two copies: copy 0 is bumped from bottom-half context
// (or with bottom halves disabled), copy 1 from process context, each by a plain increment, so
// the two contexts never interleave a read-modify-write on one word; readers add both copies.
#pragma once

#include <tavro/softirq.h>
#include <tavro/types.h>

struct ip_mib {
	u32 IpInReceives;
	u32 IpInHdrErrors;
	u32 IpInAddrErrors;
	u32 IpForwDatagrams;
	u32 IpInUnknownProtos;
	u32 IpInDiscards;
	u32 IpInDelivers;
	u32 IpOutRequests;
	u32 IpOutDiscards;
	u32 IpOutNoRoutes;
	u32 IpReasmTimeout;
	u32 IpReasmReqds;
	u32 IpReasmOKs;
	u32 IpReasmFails;
	u32 IpFragOKs;
	u32 IpFragFails;
	u32 IpFragCreates;
};
static_assert(sizeof(ip_mib) == 17 * 4);

// The 26 ICMP counters of the MIB group, in the order /proc/net/snmp prints them, each under
// its own name. There is no spare word: an ICMP type without a counter of its own (1, 2, 6, 7,
// 9, 10, 15, 16 outgoing; 15, 16 incoming) counts nothing here, so every word is printed under
// its name.
struct icmp_mib {
	u32 IcmpInMsgs;
	u32 IcmpInErrors;
	u32 IcmpInDestUnreachs;
	u32 IcmpInTimeExcds;
	u32 IcmpInParmProbs;
	u32 IcmpInSrcQuenchs;
	u32 IcmpInRedirects;
	u32 IcmpInEchos;
	u32 IcmpInEchoReps;
	u32 IcmpInTimestamps;
	u32 IcmpInTimestampReps;
	u32 IcmpInAddrMasks;
	u32 IcmpInAddrMaskReps;
	u32 IcmpOutMsgs;
	u32 IcmpOutErrors;
	u32 IcmpOutDestUnreachs;
	u32 IcmpOutTimeExcds;
	u32 IcmpOutParmProbs;
	u32 IcmpOutSrcQuenchs;
	u32 IcmpOutRedirects;
	u32 IcmpOutEchos;
	u32 IcmpOutEchoReps;
	u32 IcmpOutTimestamps;
	u32 IcmpOutTimestampReps;
	u32 IcmpOutAddrMasks;
	u32 IcmpOutAddrMaskReps;
};
static_assert(sizeof(icmp_mib) == 26 * 4);

struct tcp_mib {
	u32 TcpRtoAlgorithm;
	u32 TcpRtoMin;
	u32 TcpRtoMax;
	u32 TcpMaxConn;
	u32 TcpActiveOpens;
	u32 TcpPassiveOpens;
	u32 TcpAttemptFails;
	u32 TcpEstabResets;
	u32 TcpCurrEstab;
	u32 TcpInSegs;
	u32 TcpOutSegs;
	u32 TcpRetransSegs;
	u32 TcpInErrs;
	u32 TcpOutRsts;
};
static_assert(sizeof(tcp_mib) == 14 * 4);

struct udp_mib {
	u32 UdpInDatagrams;
	u32 UdpNoPorts;
	u32 UdpInErrors;
	u32 UdpOutDatagrams;
};
static_assert(sizeof(udp_mib) == 4 * 4);

// The extended TCP counters of /proc/net/netstat (ArpFilter is ARP's).
struct tcpext_mib {
	u32 SyncookiesSent;
	u32 SyncookiesRecv;
	u32 SyncookiesFailed;
	u32 EmbryonicRsts;
	u32 PruneCalled;
	u32 RcvPruned;
	u32 OfoPruned;
	u32 OutOfWindowIcmps;
	u32 LockDroppedIcmps;
	u32 ArpFilter;
	u32 TimeWaited;
	u32 TimeWaitRecycled;
	u32 TimeWaitKilled;
	u32 PAWSPassiveRejected;
	u32 PAWSActiveRejected;
	u32 PAWSEstabRejected;
	u32 DelayedACKs;
	u32 DelayedACKLocked;
	u32 DelayedACKLost;
	u32 ListenOverflows;
	u32 ListenDrops;
	u32 TCPPrequeued;
	u32 TCPDirectCopyFromBacklog;
	u32 TCPDirectCopyFromPrequeue;
	u32 TCPPrequeueDropped;
	u32 TCPHPHits;
	u32 TCPHPHitsToUser;
	u32 TCPPureAcks;
	u32 TCPHPAcks;
	u32 TCPRenoRecovery;
	u32 TCPSackRecovery;
	u32 TCPSACKReneging;
	u32 TCPFACKReorder;
	u32 TCPSACKReorder;
	u32 TCPRenoReorder;
	u32 TCPTSReorder;
	u32 TCPFullUndo;
	u32 TCPPartialUndo;
	u32 TCPDSACKUndo;
	u32 TCPLossUndo;
	u32 TCPLoss;
	u32 TCPLostRetransmit;
	u32 TCPRenoFailures;
	u32 TCPSackFailures;
	u32 TCPLossFailures;
	u32 TCPFastRetrans;
	u32 TCPForwardRetrans;
	u32 TCPSlowStartRetrans;
	u32 TCPTimeouts;
	u32 TCPRenoRecoveryFail;
	u32 TCPSackRecoveryFail;
	u32 TCPSchedulerFailed;
	u32 TCPRcvCollapsed;
	u32 TCPDSACKOldSent;
	u32 TCPDSACKOfoSent;
	u32 TCPDSACKRecv;
	u32 TCPDSACKOfoRecv;
	u32 TCPAbortOnSyn;
	u32 TCPAbortOnData;
	u32 TCPAbortOnClose;
	u32 TCPAbortOnMemory;
	u32 TCPAbortOnTimeout;
	u32 TCPAbortOnLinger;
	u32 TCPAbortFailed;
	u32 TCPMemoryPressures;
};
static_assert(sizeof(tcpext_mib) == 65 * 4);

// Copy 0: bottom-half context; copy 1: process context.
extern ip_mib ip_statistics[2];
extern icmp_mib icmp_statistics[2];
extern tcp_mib tcp_statistics[2];
extern udp_mib udp_statistics[2];
extern tcpext_mib net_statistics[2];

// The copy that belongs to the bumping code's context: 0 in interrupt or bottom-half context
// (or with bottom halves held off), 1 in process context.
inline unsigned snmp_copy()
{
	return in_interrupt() ? 0 : 1;
}
#define SNMP_INC_STATS(block, field) ((block)[snmp_copy()].field++)
#define SNMP_INC_STATS_BH(block, field) ((block)[0].field++)
#define SNMP_INC_STATS_USER(block, field) ((block)[1].field++)
#define SNMP_ADD_STATS_BH(block, field, n) ((block)[0].field += (n))
#define SNMP_ADD_STATS_USER(block, field, n) ((block)[1].field += (n))
#define IP_INC_STATS(field) SNMP_INC_STATS(ip_statistics, field)
#define IP_INC_STATS_BH(field) SNMP_INC_STATS_BH(ip_statistics, field)
#define ICMP_INC_STATS(field) SNMP_INC_STATS(icmp_statistics, field)
#define ICMP_INC_STATS_BH(field) SNMP_INC_STATS_BH(icmp_statistics, field)
#define UDP_INC_STATS(field) SNMP_INC_STATS(udp_statistics, field)
#define UDP_INC_STATS_BH(field) SNMP_INC_STATS_BH(udp_statistics, field)
#define UDP_INC_STATS_USER(field) SNMP_INC_STATS_USER(udp_statistics, field)
#define TCP_INC_STATS(field) SNMP_INC_STATS(tcp_statistics, field)
#define TCP_INC_STATS_BH(field) SNMP_INC_STATS_BH(tcp_statistics, field)
#define TCP_INC_STATS_USER(field) SNMP_INC_STATS_USER(tcp_statistics, field)
#define NET_INC_STATS(field) SNMP_INC_STATS(net_statistics, field)
#define NET_INC_STATS_BH(field) SNMP_INC_STATS_BH(net_statistics, field)
#define NET_INC_STATS_USER(field) SNMP_INC_STATS_USER(net_statistics, field)
#define NET_ADD_STATS_BH(field, n) SNMP_ADD_STATS_BH(net_statistics, field, n)
#define NET_ADD_STATS_USER(field, n) SNMP_ADD_STATS_USER(net_statistics, field, n)

// The sum of counter `index` over both copies of a block whose copy is `copy_size` bytes.
unsigned long fold_field(const void *block, int copy_size, int index);

// The text of /proc/net/snmp, /proc/net/netstat and /proc/net/sockstat (get-info producers).
int snmp_get_info(char *buffer, char **start, long offset, int length);
int netstat_get_info(char *buffer, char **start, long offset, int length);
int afinet_get_info(char *buffer, char **start, long offset, int length);

// The two IPv4 switches of the sysctl directory.
struct ipv4_config_t {
	s32 autoconfig;   // stored only
	s32 no_pmtu_disc; // fragmentation-needed reports are ignored while set
};
extern ipv4_config_t ipv4_config;

// Address text: the four bytes in memory order into one static buffer (each call overwrites
// it); the dotted text back into a network-order address (missing octets 0, nothing checked).
char *in_ntoa(u32 addr);
u32 in_aton(const char *str);
