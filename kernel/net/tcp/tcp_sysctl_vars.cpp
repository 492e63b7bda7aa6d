// TCP's tunables and global counters, with the values the system starts with (tcp_init
// rescales some of them to the memory size).
#include <tavro/net/tcp.h>

int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_fack = 1;
int sysctl_tcp_dsack = 1;
int sysctl_tcp_reordering = 3;
int sysctl_tcp_ecn = 0;
int sysctl_tcp_app_win = 31;
int sysctl_tcp_adv_win_scale = 2;
int sysctl_tcp_stdurg = 0;
int sysctl_tcp_rfc1337 = 0;
int sysctl_tcp_retrans_collapse = 1;
int sysctl_tcp_syn_retries = 5;
int sysctl_tcp_synack_retries = 5;
int sysctl_tcp_keepalive_time = 720000;
int sysctl_tcp_keepalive_probes = 9;
int sysctl_tcp_keepalive_intvl = 7500;
int sysctl_tcp_retries1 = 3;
int sysctl_tcp_retries2 = 15;
int sysctl_tcp_orphan_retries = 0;
int sysctl_tcp_fin_timeout = 6000;
int sysctl_tcp_max_orphans = 8192;
int sysctl_tcp_max_tw_buckets = 16384;
int sysctl_tcp_tw_recycle = 0;
int sysctl_tcp_abort_on_overflow = 0;
int sysctl_max_syn_backlog = 256;
int sysctl_tcp_syncookies = 0; // nothing sets it; the SYN-flood rule reads it
int sysctl_local_port_range[2] = {1024, 4999};
int sysctl_tcp_mem[3];
int sysctl_tcp_wmem[3] = {4096, 16384, 131072};
int sysctl_tcp_rmem[3] = {4096, 87380, 174760};

s32 tcp_memory_allocated;
s32 tcp_memory_pressure;
s32 tcp_sockets_allocated;
s32 tcp_orphan_count;
