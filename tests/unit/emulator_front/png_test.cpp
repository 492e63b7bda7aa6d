// The panel PNG writer: pixels read back through libpng, and the failures it reports.
#include "emulator/png.h"

#include <gtest/gtest.h>
#include <libpng16/png.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Checks the PNG writer by decoding its output with a separate library and comparing single
// pixels. The fixture holds a fake panel memory of 16-bit pixels, which tests fill with set();
// round_trip() writes it to a temporary file and reads that back into pixels_, and at() looks the
// colours up. at() may be called only after round_trip(). The last two tests skip the round trip
// and look at the error text for paths that cannot be written.
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

// Lets gtest print a mismatch as numbers; without it the object would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}

class PanelPng : public ::testing::Test {
 protected:
  // The vector starts zeroed, so any visible pixel a test does not set is black.
  PanelPng() : vram_(emu::panel_bytes) {
    // The 16 pixels past the visible 240 of each line are noise that must not show.
    for (unsigned y = 0; y < emu::panel_height; ++y)
      for (unsigned x = emu::panel_width; x < emu::panel_line_bytes / 2; ++x) set(x, y, 0xa5a5);
    // The process id keeps test processes that run at the same time from overwriting each other's
    // file.
    path_ = (std::filesystem::temp_directory_path() /
             ("emufront-png-" + std::to_string(getpid()) + ".png"))
                .string();
  }
  ~PanelPng() override { std::remove(path_.c_str()); }

  // Low byte first, two bytes per pixel. Rows are panel_line_bytes apart, wider than the picture,
  // so x may also point into the hidden tail. Nothing is range-checked.
  void set(unsigned x, unsigned y, unsigned px) {
    vram_[y * emu::panel_line_bytes + 2 * x] = static_cast<uint8_t>(px);
    vram_[y * emu::panel_line_bytes + 2 * x + 1] = static_cast<uint8_t>(px >> 8);
  }
  // The parts are not masked: red and blue must be at most 31 and green at most 63, or they spill
  // into their neighbours.
  static unsigned rgb565(unsigned r5, unsigned g6, unsigned b5) { return r5 << 11 | g6 << 5 | b5; }

  // Writes the panel and reads it back as 8-bit RGB.
  void round_trip() {
    std::string err;
    ASSERT_TRUE(emu::write_panel_png(path_, vram_.data(), err)) << err;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img, path_.c_str())) << img.message;
    EXPECT_EQ(img.width, emu::panel_width);
    EXPECT_EQ(img.height, emu::panel_height);
    // Until it is overwritten, format describes the file itself. This check must come before the
    // next line, which asks libpng for a layout and would hide an alpha channel or 16-bit samples.
    EXPECT_EQ(img.format, static_cast<png_uint_32>(PNG_FORMAT_RGB)) << "8-bit RGB, no alpha";
    img.format = PNG_FORMAT_RGB;
    // The size macro depends on format, so it is used after format is set.
    pixels_.assign(PNG_IMAGE_SIZE(img), 0);
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, pixels_.data(), 0, nullptr)) << img.message;
  }
  Rgb at(unsigned x, unsigned y) const {
    // The decoded picture has no hidden tail: rows are panel_width pixels of three bytes.
    const uint8_t* p = &pixels_[(y * emu::panel_width + x) * 3];
    return {p[0], p[1], p[2]};
  }

  std::vector<uint8_t> vram_;
  std::vector<uint8_t> pixels_;
  std::string path_;
};

TEST_F(PanelPng, CornersAndSpotsKeepTheirColours) {
  set(0, 0, 0xffff);
  set(239, 0, rgb565(31, 0, 0));
  set(0, 319, rgb565(0, 63, 0));
  set(239, 319, rgb565(0, 0, 31));
  set(120, 160, rgb565(16, 32, 1));
  set(1, 0, 0x1234);  // byte order: 0x34 then 0x12 in memory
  round_trip();
  EXPECT_EQ(at(0, 0), (Rgb{255, 255, 255}));
  EXPECT_EQ(at(239, 0), (Rgb{255, 0, 0}));
  EXPECT_EQ(at(0, 319), (Rgb{0, 255, 0}));
  EXPECT_EQ(at(239, 319), (Rgb{0, 0, 255}));
  // 16 is 10000 and widens to 10000100 = 132; 32 is 100000 and widens to 10000010 = 130; 1 is
  // 00001 and widens to 00001000 = 8.
  EXPECT_EQ(at(120, 160), (Rgb{132, 130, 8}));
  EXPECT_EQ(at(1, 0), (Rgb{0x10, 0x45, 0xa5}));  // r 00010, g 010001, b 10100
  EXPECT_EQ(at(2, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(at(239, 1), (Rgb{0, 0, 0})) << "a line's hidden tail leaked into the picture";
}

// Each channel widens by repeating its top bits below: 0 stays 0, full scale is 255.
TEST_F(PanelPng, ChannelsWidenByBitReplication) {
  // Five bits widen as v << 3 | v >> 2 and six as v << 2 | v >> 4: 15 gives 120 + 3 = 123, and 31
  // as six bits gives 124 + 1 = 125.
  const struct {
    unsigned v5, want5, v6, want6;
  } table[] = {
      {0, 0, 0, 0},       {1, 8, 1, 4},       {15, 123, 31, 125},
      {16, 132, 32, 130}, {30, 247, 62, 251}, {31, 255, 63, 255},
  };
  for (unsigned i = 0; i < std::size(table); ++i)
    set(i, 7, rgb565(table[i].v5, table[i].v6, table[i].v5));
  round_trip();
  for (unsigned i = 0; i < std::size(table); ++i) {
    const auto& t = table[i];
    EXPECT_EQ(at(i, 7), (Rgb{int(t.want5), int(t.want6), int(t.want5)}))
        << "5-bit " << t.v5 << ", 6-bit " << t.v6;
  }
}

TEST_F(PanelPng, UnwritablePathIsReported) {
  std::string err;
  EXPECT_FALSE(emu::write_panel_png("/nonexistent-dir/panel.png", vram_.data(), err));
  EXPECT_NE(err.find("/nonexistent-dir/panel.png"), std::string::npos) << err;
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;
}

TEST_F(PanelPng, FullDiskIsReportedAndTheDeviceLeftAlone) {
  std::string err;
  // On Linux /dev/full opens normally and fails every write with "no space left", so this reaches
  // the error path after a successful open.
  EXPECT_FALSE(emu::write_panel_png("/dev/full", vram_.data(), err));
  EXPECT_NE(err.find("/dev/full"), std::string::npos) << err;
  // A writer that deletes its output after a failure must not do so to a device node.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

}  // namespace
