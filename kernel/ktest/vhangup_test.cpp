// In-kernel test of vhangup: it needs the terminal-configuration capability, and a caller
// without a controlling terminal has nothing to hang up.
#include "ktest.h"

#include <tavro/errno.h>
#include <tavro/fs.h>
#include <tavro/sched.h>
#include <tavro/user.h>

namespace {

KTEST(vhangup_needs_the_terminal_configuration_capability)
{
	u32 caps = current->cap_effective;
	KT_EXPECT(current->tty == nullptr);
	// Every capability but terminal configuration is not enough.
	current->cap_effective = ~(1u << CAP_SYS_TTY_CONFIG);
	current->flags &= ~PF_SUPERPRIV;
	KT_EXPECT_EQ(sys_vhangup(), -EPERM);
	KT_EXPECT(!(current->flags & PF_SUPERPRIV));
	// That one alone is, and using it is noted.
	current->cap_effective = 1u << CAP_SYS_TTY_CONFIG;
	KT_EXPECT_EQ(sys_vhangup(), 0);
	KT_EXPECT(current->flags & PF_SUPERPRIV);
	current->cap_effective = caps;
}

} // namespace
