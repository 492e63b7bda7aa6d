// Identities and credentials of the current task.
#include <tavro/cred.h>

#include <tavro/sched.h>

namespace {
int in_supplementary(int gid)
{
	for (int i = 0; i < current->ngroups; i++)
		if (current->groups[i] == gid)
			return 1;
	return 0;
}
} // namespace

int in_group_p(int gid)
{
	return gid == current->fsgid || in_supplementary(gid);
}

int in_egroup_p(int gid)
{
	return gid == current->egid || in_supplementary(gid);
}
