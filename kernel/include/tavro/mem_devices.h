// The memory devices of character major 1 and the start of the character-device layers.
#pragma once

struct file_operations;

extern const file_operations mem_fops, kmem_fops, null_fops, zero_fops, full_fops;

// The initcall: major 1, then the entropy pool, the frame buffers, the terminals and the misc
// devices, in that order. Always 0.
int chr_dev_init();
