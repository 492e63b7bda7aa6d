// The optional window that shows the panel and maps the keyboard to the device's buttons.
// Built with SDL2's headers when they are available; the library itself is loaded the first
// time open() is called, and without it (or without the headers) open() returns nullptr.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace emu {

// Button register bits as the device wires them (1 = pressed).
// Register A: bit 2 Enter, 3 Tab, 4 Up, 5 Down, 6 Right, 7 Left. Register B: bit 4 mode,
// bit 7 restart/Ctrl-C.
struct ButtonState {
  uint8_t a = 0;
  uint8_t b = 0;
};

class PanelWindow {
 public:
  virtual ~PanelWindow() = default;
  // Opens a window scaled by `scale`; nullptr when no display is available (no error printed),
  // and then `why` (when given) says what was missing.
  static std::unique_ptr<PanelWindow> open(int scale, std::string* why = nullptr);
  // Handles pending window events. Keys map to buttons: Return Enter, Tab Tab, arrows, F1 mode,
  // Escape restart/Ctrl-C. The bits of the keys held now are set in `buttons` and those of keys
  // released since the last call cleared; other bits are left as they are. Returns false when
  // the user closed the window.
  virtual bool poll(ButtonState& buttons) = 0;
  // Shows the current panel contents (panel_bytes bytes, see png.h).
  virtual void present(const uint8_t* vram) = 0;
};

}  // namespace emu
