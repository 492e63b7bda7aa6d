// The initial RAM disk loader: before the root is mounted it fills a RAM disk with a filesystem
// image, from the built-in image (the initial-RAM-disk device) or from a floppy root device.
#pragma once

#include <tavro/init.h>
#include <tavro/rd.h> // the RAM disk's major and the initial-RAM-disk device, minor 250
#include <tavro/types.h>

struct file;

// Loads the built-in image into RAM disk 0 and makes it the root device (ROOT_DEV 0x0100);
// closing the image device frees the image. A failure leaves ROOT_DEV and leaves RAM disk 0
// empty.
void initrd_load();
// Loads RAM disk 0 (rd_load) or 1 (rd_load_secondary) from a floppy root device when the
// "load_ramdisk=" option asks for it.
void rd_load();
void rd_load_secondary();

// Loads the image at block start of the device into RAM disk unit, which becomes ROOT_DEV;
// nothing of a failed load stays on the unit. Closing the initial-RAM-disk device frees the
// built-in image.
void rd_load_image(kdev device, int start, int unit);

// The loader's work between an open source (the device in_dev, read from block start on) and
// an open destination of unit_bytes bytes, both reached through their file operations with
// kernel buffers: 0 when the destination now holds the whole image, else -1 after the
// failure's message (-2 when the source is left closed: it could not be opened again after a
// disk change). The destination may hold part of the image after a failure.
int rd_load_files(file *in, kdev in_dev, file *out, s64 unit_bytes, int start);

extern int rd_image_start; // "ramdisk_start=": the block the image starts at
extern int rd_doload;      // "load_ramdisk=": load from a floppy root
extern int rd_prompt;      // "prompt_ramdisk=": ask for the floppy first
