// The Unix-domain family's one tunable: /proc/sys/net/unix/max_dgram_qlen, the datagram queue
// limit that new sockets start with.
#include <tavro/net/af_unix.h>
#include <tavro/sysctl.h>

namespace {

// The entry numbers of the sysctl call: net (3) / unix (4) / max_dgram_qlen (3).
enum { NET_UNIX = 4 };
enum { NET_UNIX_MAX_DGRAM_QLEN = 3 };

sysctl_table unix_table[] = {
	{NET_UNIX_MAX_DGRAM_QLEN, "max_dgram_qlen", &sysctl_unix_max_dgram_qlen, sizeof(int), 0600,
	 nullptr, proc_dointvec, nullptr, nullptr, nullptr, nullptr},
	{},
};

sysctl_table unix_net_table[] = {
	{NET_UNIX, "unix", nullptr, 0, 0555, unix_table, nullptr, nullptr, nullptr, nullptr, nullptr},
	{},
};

sysctl_table unix_root_table[] = {
	{CTL_NET, "net", nullptr, 0, 0555, unix_net_table, nullptr, nullptr, nullptr, nullptr,
	 nullptr},
	{},
};

sysctl_table_header *unix_sysctl_header;

} // namespace

void unix_sysctl_register()
{
	unix_sysctl_header = register_sysctl_table(unix_root_table, 0);
}

void unix_sysctl_unregister()
{
	unregister_sysctl_table(unix_sysctl_header);
}
