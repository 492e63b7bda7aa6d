// The panel window: no window without a display; with SDL's off-screen driver, the key map and
// what present() puts on the screen.
#include "emulator/window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "emulator/png.h"

#ifdef EMUFRONT_TEST_SDL2
#include <SDL.h>
#endif

namespace {

// Drives a panel window through SDL's process-wide state, with no real screen or keyboard. The
// fixture opens a window at scale 2 for each test. The input tests queue key or quit events and
// let poll() turn them into button bits or an end signal; the drawing test hands present() a frame
// and reads the renderer's pixels back. The environment steers SDL's choice of driver, so each
// case sets it before calling open().
TEST(PanelWindowOpen, NoDisplayMeansNoWindow) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("SDL_VIDEODRIVER");
  testing::internal::CaptureStderr();
  EXPECT_EQ(emu::PanelWindow::open(2), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no window is no error";
}

#ifdef EMUFRONT_TEST_SDL2

class PanelWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    window_ = emu::PanelWindow::open(2);
    // A skip in SetUp keeps the test body from running, so the tests use window_ without a null
    // check.
    if (!window_)
      GTEST_SKIP()
          << "no window: the emulator was built without SDL2, or SDL has no off-screen driver";
  }

  // SDL_PushEvent returns 1 only if the event was queued. It does not change SDL's own keyboard
  // state, so a key counts as held only through these events.
  static void key(SDL_Keycode k, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = k;
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
  }

  std::unique_ptr<emu::PanelWindow> window_;
};

TEST_F(PanelWindowTest, EachKeyDrivesItsButtonBit) {
  const struct {
    SDL_Keycode key;
    emu::ButtonState pressed;
  } table[] = {
      {SDLK_RETURN, {0x04, 0}}, {SDLK_TAB, {0x08, 0}},    {SDLK_UP, {0x10, 0}},
      {SDLK_DOWN, {0x20, 0}},   {SDLK_RIGHT, {0x40, 0}},  {SDLK_LEFT, {0x80, 0}},
      {SDLK_F1, {0, 0x10}},     {SDLK_ESCAPE, {0, 0x80}}, {SDLK_a, {0, 0}},
  };
  for (const auto& t : table) {
    // The same b serves press and release, so the second poll has to clear the bit the first one
    // set.
    emu::ButtonState b;
    key(t.key, true);
    EXPECT_TRUE(window_->poll(b));
    EXPECT_EQ(b.a, t.pressed.a) << SDL_GetKeyName(t.key);
    EXPECT_EQ(b.b, t.pressed.b) << SDL_GetKeyName(t.key);
    key(t.key, false);
    EXPECT_TRUE(window_->poll(b));
    EXPECT_EQ(b.a, 0) << SDL_GetKeyName(t.key) << " released";
    EXPECT_EQ(b.b, 0) << SDL_GetKeyName(t.key) << " released";
  }
}

TEST_F(PanelWindowTest, HeldKeysStayPressedAndOtherBitsAreKept) {
  emu::ButtonState b{0x01, 0x02};  // bits the keyboard does not own, a script's say
  key(SDLK_UP, true);
  key(SDLK_F1, true);
  window_->poll(b);
  EXPECT_EQ(b.a, 0x11);
  EXPECT_EQ(b.b, 0x12);
  window_->poll(b);
  EXPECT_EQ(b.a, 0x11) << "a held key is still down on the next poll";
  // Starting from zero bits shows that the window itself remembers held keys, not the caller's
  // ButtonState.
  emu::ButtonState fresh;
  window_->poll(fresh);
  EXPECT_EQ(fresh.a, 0x10);
  EXPECT_EQ(fresh.b, 0x10);
  key(SDLK_UP, false);
  window_->poll(b);
  EXPECT_EQ(b.a, 0x01);
  EXPECT_EQ(b.b, 0x12);
}

TEST_F(PanelWindowTest, ClosingTheWindowEndsIt) {
  SDL_Event e{};
  e.type = SDL_QUIT;
  SDL_PushEvent(&e);
  emu::ButtonState b;
  EXPECT_FALSE(window_->poll(b));
}

TEST_F(PanelWindowTest, PresentShowsThePanelScaled) {
  std::vector<uint8_t> vram(emu::panel_bytes);
  // Stores a 16-bit 5-6-5 pixel low byte first: 0xf800 becomes 00 f8.
  auto set = [&](unsigned x, unsigned y, uint16_t px) {
    vram[y * emu::panel_line_bytes + 2 * x] = static_cast<uint8_t>(px);
    vram[y * emu::panel_line_bytes + 2 * x + 1] = static_cast<uint8_t>(px >> 8);
  };
  set(0, 0, 0xf800);
  set(239, 319, 0x001f);
  set(240, 0, 0x07e0);  // hidden tail of the first line
  set(0, 1, 0x07e0);
  window_->present(vram.data());

  // The window is the one most recently made in this process.
  SDL_Window* w = nullptr;
  // A later hit replaces an earlier one, so w ends as the window with the highest id.
  for (Uint32 id = 1; id < 256; ++id)
    if (SDL_Window* found = SDL_GetWindowFromID(id)) w = found;
  ASSERT_NE(w, nullptr);
  int width, height;
  SDL_GetWindowSize(w, &width, &height);
  ASSERT_EQ(width, 480);
  ASSERT_EQ(height, 640);
  std::vector<Uint32> shown(480 * 640);
  ASSERT_EQ(SDL_RenderReadPixels(SDL_GetRenderer(w), nullptr, SDL_PIXELFORMAT_RGB888, shown.data(),
                                 480 * 4),
            0)
      << SDL_GetError();
  // RGB888 takes four bytes per pixel here; the mask drops the unused top byte.
  auto px = [&](int x, int y) { return shown[y * 480 + x] & 0xffffff; };
  EXPECT_EQ(px(0, 0), 0xff0000u);
  EXPECT_EQ(px(1, 1), 0xff0000u);
  // Panel pixel (239, 319) covers 478 to 479 across and 638 to 639 down.
  EXPECT_EQ(px(478, 638), 0x0000ffu);
  EXPECT_EQ(px(479, 639), 0x0000ffu);
  EXPECT_EQ(px(0, 2), 0x00ff00u);
  EXPECT_EQ(px(2, 0), 0u);
  EXPECT_EQ(px(479, 0), 0u) << "the hidden tail showed";
}

#endif  // EMUFRONT_TEST_SDL2

}  // namespace
