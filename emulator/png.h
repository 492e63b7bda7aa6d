// Writes the panel's memory as a PNG picture (240x320, RGB 5-6-5 little-endian, 512-byte lines).
#pragma once
#include <cstdint>
#include <string>

namespace emu {

constexpr unsigned panel_width = 240;
constexpr unsigned panel_height = 320;
constexpr unsigned panel_line_bytes = 512;
constexpr unsigned panel_bytes = panel_line_bytes * panel_height;  // 163840

// vram points at panel_bytes bytes. Returns false and sets err when the file cannot be written.
bool write_panel_png(const std::string& path, const uint8_t* vram, std::string& err);

}  // namespace emu
