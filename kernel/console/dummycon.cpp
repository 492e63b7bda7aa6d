// The placeholder back end of the virtual consoles: an 80x25 colour screen that draws nothing,
// so the consoles keep their text in their cell buffers until a real display takes them over.
#include <tavro/vt_kern.h>

namespace {

constexpr int DUMMY_COLUMNS = 80, DUMMY_ROWS = 25;

const char *dummycon_startup()
{
	return "dummy device";
}

void dummycon_init(vc *c, int first)
{
	c->set_flag(VC_COLOUR_CAPABLE, true);
	if (first) {
		c->columns = DUMMY_COLUMNS;
		c->rows = DUMMY_ROWS;
	} else {
		vc_resize(DUMMY_ROWS, DUMMY_COLUMNS, c->number, c->number);
	}
}

// Every drawing operation: nothing to draw, and 0 so that the core moves its own buffer.
template <class... A> int dummycon_dummy(A...)
{
	return 0;
}
template <class... A> void dummycon_void(A...) {}

} // namespace

const console_switch dummy_con = {
	.con_startup = dummycon_startup,
	.con_init = dummycon_init,
	.con_deinit = dummycon_void<vc *>,
	.con_clear = dummycon_void<vc *, int, int, int, int>,
	.con_putc = dummycon_void<vc *, int, int, int>,
	.con_putcs = dummycon_void<vc *, const u16 *, int, int, int>,
	.con_cursor = dummycon_void<vc *, int>,
	.con_scroll = dummycon_dummy<vc *, int, int, int, int>,
	.con_bmove = dummycon_void<vc *, int, int, int, int, int, int>,
	.con_switch = dummycon_dummy<vc *>,
	.con_blank = dummycon_dummy<vc *, int>,
	.con_font_op = dummycon_dummy<vc *, console_font_op *>,
	.con_set_palette = dummycon_dummy<vc *, const u8 *>,
	.con_scrolldelta = dummycon_dummy<vc *, int>,
	.con_set_origin = nullptr,
	.con_save_screen = nullptr,
	.con_build_attr = nullptr,
	.con_invert_region = nullptr,
	.con_screen_pos = nullptr,
	.con_getxy = nullptr,
};
