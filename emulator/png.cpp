// Writes the panel's frame memory as an 8-bit RGB PNG through libpng's simplified write API.
#include "png.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

// By its directory, so that this file's own "png.h" can never shadow libpng's header.
#include <libpng16/png.h>

namespace emu {

namespace {

// Widens a 5- or 6-bit channel to 8 bits by repeating its high bits in the low ones, so that
// 0 stays 0 and full scale becomes 255.
constexpr uint8_t widen5(unsigned v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }
constexpr uint8_t widen6(unsigned v) { return static_cast<uint8_t>((v << 2) | (v >> 4)); }

std::vector<uint8_t> panel_to_rgb(const uint8_t* vram) {
  std::vector<uint8_t> rgb(panel_width * panel_height * 3);
  uint8_t* out = rgb.data();
  for (unsigned y = 0; y < panel_height; ++y) {
    const uint8_t* line = vram + y * panel_line_bytes;
    for (unsigned x = 0; x < panel_width; ++x) {
      const unsigned px = line[2 * x] | (line[2 * x + 1] << 8);
      *out++ = widen5(px >> 11);
      *out++ = widen6((px >> 5) & 0x3f);
      *out++ = widen5(px & 0x1f);
    }
  }
  return rgb;
}

}  // namespace

bool write_panel_png(const std::string& path, const uint8_t* vram, std::string& err) {
  std::vector<uint8_t> rgb = panel_to_rgb(vram);

  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    err = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }

  struct stat st;
  const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = panel_width;
  image.height = panel_height;
  image.format = PNG_FORMAT_RGB;
  const bool encoded = png_image_write_to_stdio(&image, f, 0, rgb.data(), 0, nullptr) != 0;
  std::string why = encoded ? "" : image.message;
  png_image_free(&image);
  // A full disk shows up only when the buffered tail is flushed.
  const bool flushed = std::fflush(f) == 0 && !std::ferror(f);
  const int flush_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (encoded && flushed && closed) return true;

  if (why.empty()) why = std::strerror(flushed ? errno : flush_errno);
  err = "cannot write " + path + ": " + why;
  // No truncated picture left behind; but a device or pipe given as the path stays.
  if (regular) std::remove(path.c_str());
  return false;
}

}  // namespace emu
