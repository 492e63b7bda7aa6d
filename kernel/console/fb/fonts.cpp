// The built-in console fonts (one: the 8x8 VGA font, whose glyphs are generated at build time)
// and the choice among them by name or by screen size.
#include <tavro/fb.h>
#include <tavro/string.h>

const builtin_font font_vga_8x8 = {0, "VGA8x8", 8, 8, fontdata_8x8, 0};

namespace {
const builtin_font *const fbcon_fonts[] = {&font_vga_8x8};
}

const builtin_font *fbcon_find_font(const char *name)
{
	for (const builtin_font *f : fbcon_fonts)
		if (!strcmp(f->name, name))
			return f;
	return nullptr;
}

// The highest score wins, ties keep the earlier font: small fonts for screens under 400 lines.
const builtin_font *fbcon_get_default_font(int, int yres)
{
	const builtin_font *best = fbcon_fonts[0];
	int best_score = -1;
	for (const builtin_font *f : fbcon_fonts) {
		int score = f->pref;
		if ((yres < 400) == (f->height <= 8))
			score += 1000;
		if (score > best_score) {
			best = f;
			best_score = score;
		}
	}
	return best;
}
