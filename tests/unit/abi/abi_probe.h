// The facts a probe reports about the ABI headers it was compiled with: a name ("ENOENT",
// "sizeof stat", "stat.st_size") and its value. Plain C, so the C11 probe can define it too.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct abi_fact {
	const char *name;
	long long value;
};

// Each table ends with a null name.
extern const struct abi_fact abi_facts_c11[];
extern const struct abi_fact abi_facts_cxx[];

#ifdef __cplusplus
}
#endif
