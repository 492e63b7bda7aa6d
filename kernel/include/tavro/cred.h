// Identities of the current task: group membership tests used by permission checks.
#pragma once

// 1 when `gid` is the current task's filesystem gid or one of its supplementary groups, else 0.
int in_group_p(int gid);
// 1 when `gid` is the current task's effective gid or one of its supplementary groups, else 0.
int in_egroup_p(int gid);
