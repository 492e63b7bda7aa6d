// The panel window: an SDL2 window showing the frame memory, with the keyboard as the buttons.
// SDL itself is loaded at run time, the first time a window is wanted.
#include "window.h"

#include "png.h"

#ifdef TAVRO_HAVE_SDL2

#include <SDL.h>
#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace emu {

namespace {

// The library is loaded only when a window is wanted: a run without one (every test, every
// batch run) starts without SDL and the many libraries it pulls in. The headers give the
// types and constants; the functions come from the shared library found at run time.
struct SdlApi {
#define SDL_FUNCTIONS(X)                                                                 \
  X(SDL_SetHint) X(SDL_InitSubSystem) X(SDL_QuitSubSystem) X(SDL_WasInit) X(SDL_Quit)    \
  X(SDL_CreateWindow) X(SDL_DestroyWindow) X(SDL_CreateRenderer) X(SDL_DestroyRenderer) \
  X(SDL_CreateTexture) X(SDL_DestroyTexture) X(SDL_UpdateTexture) X(SDL_RenderClear)    \
  X(SDL_RenderCopy) X(SDL_RenderPresent) X(SDL_PollEvent) X(SDL_GetError)
#define SDL_MEMBER(name) decltype(&::name) name = nullptr;
  SDL_FUNCTIONS(SDL_MEMBER)
#undef SDL_MEMBER
};

// nullptr, with the loader's reason in `why`, when the library or one of its functions is
// missing. The handle is kept for the life of the process: SDL leaves threads and atexit work
// behind that must not be unmapped.
const SdlApi* sdl_api(std::string& why) {
  static std::string error;
  static const SdlApi* loaded = []() -> const SdlApi* {
    void* lib = nullptr;
    for (const char* name : {"libSDL2-2.0.so.0", "libSDL2.so"}) {
      if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
      if (error.empty()) error = dlerror();
    }
    if (!lib) return nullptr;
    static SdlApi api;
#define SDL_RESOLVE(name)                                                 \
  api.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));     \
  if (!api.name) {                                                        \
    error = "the SDL library lacks " #name;                               \
    return nullptr;                                                       \
  }
    SDL_FUNCTIONS(SDL_RESOLVE)
#undef SDL_RESOLVE
    return &api;
  }();
  if (!loaded) why = error;
  return loaded;
}
#undef SDL_FUNCTIONS

struct KeyBit {
  SDL_Keycode key;
  bool reg_b;  // false: register A
  uint8_t bit;
};

constexpr KeyBit key_map[] = {
    {SDLK_RETURN, false, 1u << 2}, {SDLK_TAB, false, 1u << 3},   {SDLK_UP, false, 1u << 4},
    {SDLK_DOWN, false, 1u << 5},   {SDLK_RIGHT, false, 1u << 6}, {SDLK_LEFT, false, 1u << 7},
    {SDLK_F1, true, 1u << 4},      {SDLK_ESCAPE, true, 1u << 7},
};

// SDL's X11 and Wayland back ends need a display; KMSDRM would take over the console, which a
// batch run must never do. Without either display the window is simply not there, unless
// SDL_VIDEODRIVER names a back end explicitly (the tests use the off-screen one). An empty
// variable names nothing.
bool set_in_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

bool display_available() {
  return set_in_env("DISPLAY") || set_in_env("WAYLAND_DISPLAY") || set_in_env("SDL_VIDEODRIVER");
}

// The back ends SDL may try: the ones whose display is there (SDL would otherwise go on to the
// console ones when they fail), or what SDL_VIDEODRIVER says.
std::string video_drivers() {
  if (set_in_env("SDL_VIDEODRIVER")) return std::getenv("SDL_VIDEODRIVER");
  std::string list;
  if (set_in_env("WAYLAND_DISPLAY")) list = "wayland";
  if (set_in_env("DISPLAY")) list += list.empty() ? "x11" : ",x11";
  return list;
}

class SdlWindow final : public PanelWindow {
 public:
  SdlWindow(const SdlApi& api, SDL_Window* w, SDL_Renderer* r, SDL_Texture* t)
      : sdl(api), window_(w), renderer_(r), texture_(t) {}
  ~SdlWindow() override {
    sdl.SDL_DestroyTexture(texture_);
    sdl.SDL_DestroyRenderer(renderer_);
    sdl.SDL_DestroyWindow(window_);
    sdl.SDL_QuitSubSystem(SDL_INIT_VIDEO);
    if (sdl.SDL_WasInit(0) == 0) sdl.SDL_Quit();  // also frees what SDL keeps beyond them
  }

  // The keys held now are ORed into `buttons`; a key released since the last call clears its
  // bit. Bits the keyboard never touched (a scripted press, say) are left as they are.
  bool poll(ButtonState& buttons) override {
    bool open = true;
    uint8_t released_a = 0, released_b = 0;
    SDL_Event ev;
    while (sdl.SDL_PollEvent(&ev)) {
      switch (ev.type) {
        case SDL_QUIT:
          open = false;
          break;
        case SDL_WINDOWEVENT:
          if (ev.window.event == SDL_WINDOWEVENT_CLOSE) open = false;
          // Key-up events go to the window that has the focus: without this a key released
          // elsewhere would stay pressed.
          if (ev.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
            released_a |= held_.a;
            released_b |= held_.b;
            held_ = {};
          }
          break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
          for (const KeyBit& k : key_map) {
            if (k.key != ev.key.keysym.sym) continue;
            uint8_t& held = k.reg_b ? held_.b : held_.a;
            if (ev.type == SDL_KEYDOWN) {
              held |= k.bit;
            } else {
              held &= static_cast<uint8_t>(~k.bit);
              (k.reg_b ? released_b : released_a) |= k.bit;
            }
          }
          break;
        default:
          break;
      }
    }
    buttons.a = static_cast<uint8_t>((buttons.a & ~released_a) | held_.a);
    buttons.b = static_cast<uint8_t>((buttons.b & ~released_b) | held_.b);
    return open;
  }

  void present(const uint8_t* vram) override {
    // The texture is RGB 5-6-5 in host order, the panel's is little-endian; the line pitch
    // skips the 16 invisible pixels at the end of each line.
    static_assert(SDL_BYTEORDER == SDL_LIL_ENDIAN, "the panel is shown without byte swapping");
    sdl.SDL_UpdateTexture(texture_, nullptr, vram, panel_line_bytes);
    sdl.SDL_RenderClear(renderer_);
    sdl.SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
    sdl.SDL_RenderPresent(renderer_);
  }

 private:
  const SdlApi& sdl;
  SDL_Window* window_;
  SDL_Renderer* renderer_;
  SDL_Texture* texture_;
  ButtonState held_;
};

}  // namespace

std::unique_ptr<PanelWindow> PanelWindow::open(int scale, std::string* why) {
  std::string reason;
  if (!why) why = &reason;
  if (!display_available()) {
    *why = "no display";
    return nullptr;
  }
  const SdlApi* api = sdl_api(*why);
  if (!api) return nullptr;
  const SdlApi& sdl = *api;
  if (scale < 1) scale = 1;
  // Ctrl-C in the terminal keeps ending the emulator instead of becoming a window event.
  sdl.SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  sdl.SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
  sdl.SDL_SetHint(SDL_HINT_VIDEODRIVER, video_drivers().c_str());
  if (sdl.SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    *why = sdl.SDL_GetError();
    return nullptr;
  }

  SDL_Window* w = sdl.SDL_CreateWindow("tavro-emu", SDL_WINDOWPOS_UNDEFINED,
                                       SDL_WINDOWPOS_UNDEFINED,
                                       static_cast<int>(panel_width) * scale,
                                       static_cast<int>(panel_height) * scale, 0);
  SDL_Renderer* r = w ? sdl.SDL_CreateRenderer(w, -1, 0) : nullptr;
  if (w && !r) r = sdl.SDL_CreateRenderer(w, -1, SDL_RENDERER_SOFTWARE);
  SDL_Texture* t = r ? sdl.SDL_CreateTexture(r, SDL_PIXELFORMAT_RGB565,
                                             SDL_TEXTUREACCESS_STREAMING, panel_width,
                                             panel_height)
                     : nullptr;
  if (!t) {
    *why = sdl.SDL_GetError();
    if (r) sdl.SDL_DestroyRenderer(r);
    if (w) sdl.SDL_DestroyWindow(w);
    sdl.SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return nullptr;
  }
  return std::make_unique<SdlWindow>(sdl, w, r, t);
}

}  // namespace emu

#else  // !TAVRO_HAVE_SDL2

namespace emu {

std::unique_ptr<PanelWindow> PanelWindow::open(int, std::string* why) {
  if (why) *why = "built without SDL2";
  return nullptr;
}

}  // namespace emu

#endif
