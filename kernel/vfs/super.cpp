// Superblocks: every mounted filesystem instance, on super_blocks in the order of creation.
#include <tavro/fs.h>

list_node super_blocks = {&super_blocks, &super_blocks};
