/*
 * Issues short-lived validation codes and draws them as 24-bit BMP pictures. A store keeps entries
 * in a pool, finds them by id through a hash index and chains them per client in a map; an entry
 * must leave all three together, which _remove does. VLD_MakePictureFor picks a random text for an
 * id, stamps the time and has VLD_DrawCode paint it; VLD_Verify then consumes the entry whatever
 * the answer. VLD_DrawText is the separate, plainer drawer with one glyph per fixed cell. Nothing
 * here takes a lock, so calls on one store must not overlap.
 */
#include "apps/vld_code.h"

#include "base/err_utl.h"
#include "base/mem_alloc.h"
#include "base/random_utl.h"
#include "sys/file_func.h"
#include "sys/ip46_utl.h"
#include "sys/time_utl.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>

namespace {

constexpr const char *kFile = "vld_code.c";

// ---- The stroke font: points in hundredths of the cell, y upwards.

struct Stroke {
    uint8_t x1, y1, x2, y2;
};

// Only the first count strokes are real, the rest of the array is zero. '8' uses all 12 places, so
// a glyph with more strokes needs both the array and kMaxStrokes enlarged.
struct Glyph {
    char ch;
    uint8_t count;
    Stroke strokes[12];
};

constexpr uint32_t kMaxStrokes = 12;

constexpr Glyph kFont[] = {
    {'0',
     10,
     {{50, 90, 40, 85},
      {40, 85, 30, 70},
      {30, 70, 30, 30},
      {30, 30, 40, 15},
      {40, 15, 50, 10},
      {50, 10, 60, 15},
      {60, 15, 70, 30},
      {70, 30, 70, 70},
      {70, 70, 60, 85},
      {60, 85, 50, 90}}},
    {'1', 3, {{30, 70, 50, 90}, {50, 90, 50, 10}, {30, 10, 70, 10}}},
    {'2',
     8,
     {{30, 80, 35, 87},
      {35, 87, 40, 90},
      {40, 90, 60, 90},
      {60, 90, 65, 87},
      {65, 87, 70, 80},
      {70, 80, 70, 70},
      {70, 70, 30, 10},
      {30, 10, 70, 10}}},
    {'3',
     9,
     {{30, 80, 50, 90},
      {50, 90, 70, 80},
      {70, 80, 70, 60},
      {70, 60, 60, 50},
      {60, 50, 40, 50},
      {60, 50, 70, 40},
      {70, 40, 70, 20},
      {70, 20, 50, 10},
      {50, 10, 30, 20}}},
    {'4', 3, {{55, 90, 30, 40}, {30, 40, 70, 40}, {55, 90, 55, 10}}},
    {'5',
     8,
     {{70, 90, 30, 90},
      {30, 90, 30, 60},
      {30, 60, 60, 60},
      {60, 60, 70, 50},
      {70, 50, 70, 20},
      {70, 20, 60, 10},
      {60, 10, 40, 10},
      {40, 10, 30, 15}}},
    {'6',
     11,
     {{30, 50, 30, 60},
      {30, 60, 35, 80},
      {35, 80, 45, 90},
      {45, 90, 60, 90},
      {60, 90, 70, 85},
      {50, 60, 70, 50},
      {70, 50, 70, 20},
      {70, 20, 50, 10},
      {50, 10, 30, 20},
      {30, 20, 30, 50},
      {30, 50, 50, 60}}},
    {'7',
     6,
     {{30, 90, 70, 90}, {70, 90, 60, 80}, {60, 80, 55, 70}, {55, 70, 45, 50}, {45, 50, 40, 20}, {40, 20, 40, 10}}},
    {'8',
     12,
     {{50, 90, 30, 80},
      {30, 80, 30, 60},
      {30, 60, 50, 50},
      {50, 50, 30, 40},
      {30, 40, 30, 20},
      {30, 20, 50, 10},
      {50, 10, 70, 20},
      {70, 20, 70, 40},
      {70, 40, 50, 50},
      {50, 50, 70, 60},
      {70, 60, 70, 80},
      {70, 80, 50, 90}}},
    {'9',
     11,
     {{50, 40, 70, 50},
      {70, 50, 70, 80},
      {70, 80, 50, 90},
      {50, 90, 30, 80},
      {30, 80, 30, 50},
      {30, 50, 50, 40},
      {70, 50, 70, 40},
      {70, 40, 65, 20},
      {65, 20, 55, 10},
      {55, 10, 40, 10},
      {40, 10, 30, 15}}},
    {'A', 3, {{50, 90, 30, 10}, {50, 90, 70, 10}, {40, 40, 60, 40}}},
    {'E', 4, {{30, 90, 70, 90}, {30, 90, 30, 10}, {30, 50, 60, 50}, {30, 10, 70, 10}}},
    {'F', 3, {{30, 90, 70, 90}, {30, 90, 30, 10}, {30, 50, 60, 50}}},
    {'H', 3, {{30, 90, 30, 10}, {30, 50, 70, 50}, {70, 90, 70, 10}}},
    {'I', 3, {{30, 90, 70, 90}, {50, 90, 50, 10}, {30, 10, 70, 10}}},
    {'K', 3, {{30, 90, 30, 10}, {70, 90, 30, 50}, {30, 50, 70, 10}}},
    {'L', 2, {{30, 90, 30, 10}, {30, 10, 70, 10}}},
    {'M', 4, {{30, 90, 30, 10}, {30, 90, 50, 30}, {50, 30, 70, 90}, {70, 90, 70, 10}}},
    {'N', 3, {{30, 90, 30, 10}, {30, 90, 70, 10}, {70, 90, 70, 10}}},
    {'T', 2, {{30, 90, 70, 90}, {50, 90, 50, 10}}},
    {'V', 2, {{30, 90, 50, 10}, {50, 10, 70, 90}}},
    {'W', 4, {{30, 90, 40, 10}, {40, 10, 50, 80}, {50, 80, 60, 10}, {60, 10, 70, 90}}},
    {'X', 2, {{30, 90, 70, 10}, {70, 90, 30, 10}}},
    {'Y', 3, {{30, 90, 50, 50}, {70, 90, 50, 50}, {50, 50, 50, 10}}},
    {'Z', 3, {{30, 90, 70, 90}, {70, 90, 30, 10}, {30, 10, 70, 10}}},
};
// Compares the number of glyphs (25) with the alphabet's length, not the characters themselves.
// When a letter is swapped in one place, the other has to be changed by hand, or codes would
// contain a character that draws as blank.
static_assert(sizeof(kFont) / sizeof(kFont[0]) == sizeof(VLD_ALPHABET) - 1);

// Exact match, so a lower-case letter has no glyph. Both drawers treat null as nothing to paint
// and go on with the next character.
const Glyph *_glyph(char ch)
{
    for (const Glyph &g : kFont) {
        if (g.ch == ch) return &g;
    }
    return nullptr;
}

// ---- The picture

// Largest picture drawn: far beyond any code picture, small enough that no
// size below overflows 32 bits.
constexpr uint64_t kMaxPixelBytes = 64u << 20;

// Borrows the picture buffer and does not free it. Row 0 is the bottom of the picture, since a BMP
// with a positive height stores its rows upwards; this is why the font's y can be used without
// flipping.
struct Canvas {
    uint8_t *pic;
    int64_t width, height;
    uint32_t row;  // bytes per row, padded to 4
};

// Drops points outside the picture instead of failing. The bending and noise code relies on this,
// because a moved point may land past an edge.
void _paint(const Canvas &c, int64_t x, int64_t y, const uint8_t bgr[3])
{
    if (x < 0 || y < 0 || x >= c.width || y >= c.height) return;
    uint8_t *p = c.pic + VLD_BMP_HEAD_SIZE + static_cast<uint32_t>(y) * c.row + static_cast<uint32_t>(x) * 3;
    std::memcpy(p, bgr, 3);
}

// Rounded to nearest, halves away from zero.
int64_t _round_div(int64_t num, int64_t den)
{
    // Works on the absolute value because C++ division truncates towards zero. For 5 / 2 it gives
    // (10 + 2) / 4 = 3, and for -5 / 2 it gives -3. den must be positive.
    return num >= 0 ? (2 * num + den) / (2 * den) : -((-2 * num + den) / (2 * den));
}

struct Seg {
    int64_t x1, y1, x2, y2;
};

// Equal bounds return at once and use up no random number; both bounds are possible results.
uint32_t _draw_between(uint32_t low, uint32_t high) { return low == high ? low : RANDOM_GetRange(low, high); }

// Works on stroke end points in cell pixels, in a fixed order: scale, shrink, turn, shift, then
// noise and strokes. The shift has to come after the turn, because it measures the room left by
// the final shape. x0 is the cell's left edge and is added only when painting.
void _draw_char(const Canvas &c, const Glyph &g, int64_t x0, int64_t a, int64_t b, const VldPicOptions &o)
{
    Seg s[kMaxStrokes];
    const uint32_t n = std::min<uint32_t>(g.count, kMaxStrokes);
    for (uint32_t i = 0; i < n; ++i) {
        // Integer scaling from hundredths to pixels, rounded down: in a cell 16 wide, x = 70
        // becomes 1120 / 100 = 11.
        s[i] = {a * g.strokes[i].x1 / 100, b * g.strokes[i].y1 / 100, a * g.strokes[i].x2 / 100,
                b * g.strokes[i].y2 / 100};
    }
    // A joint shared by two strokes is visited once for each, so a pass must give equal points
    // equal results; otherwise joined strokes would come apart.
    auto each_point = [&](auto fn) {
        for (uint32_t i = 0; i < n; ++i) {
            fn(s[i].x1, s[i].y1);
            fn(s[i].x2, s[i].y2);
        }
    };

    const int64_t px = _draw_between(o.shrink_x_low, o.shrink_x_high);
    const int64_t py = _draw_between(o.shrink_y_low, o.shrink_y_high);
    if (px != 0 || py != 0) {
        each_point([&](int64_t &x, int64_t &y) {
            // px is a percentage taken off, rounded to nearest: with px = 20, x = 14 loses (280 +
            // 50) / 100 = 3 and becomes 11.
            x -= (px * x + 50) / 100;
            y -= (py * y + 50) / 100;
        });
    }

    const uint32_t turn = o.turn;
    // One draw covers both directions. With turn = 10, t runs from 0 to 20: 1 to 10 turn by that
    // many degrees, 11 to 20 turn by -1 to -10, and 0 skips the step.
    const uint32_t t = turn ? RANDOM_GetU32() % (2 * turn + 1) : 0;
    if (t != 0) {
        const double deg = t <= turn ? static_cast<double>(t) : -static_cast<double>(t - turn);
        const double rad = deg * M_PI / 180.0;
        const double cs = std::cos(rad), sn = std::sin(rad);
        each_point([&](int64_t &x, int64_t &y) {
            const double fx = static_cast<double>(x), fy = static_cast<double>(y);
            const int64_t nx = static_cast<int64_t>(fx * cs - fy * sn);
            const int64_t ny = static_cast<int64_t>(fx * sn + fy * cs);
            x = nx;
            y = ny;
        });
        // Turning about the cell's corner can push points below zero. Starting the minimum at 0
        // means the glyph is moved only when that happened, and afterwards no coordinate is
        // negative.
        int64_t minx = 0, miny = 0;
        each_point([&](int64_t &x, int64_t &y) {
            minx = std::min(minx, x);
            miny = std::min(miny, y);
        });
        int64_t maxx = 0, maxy = 0;
        each_point([&](int64_t &x, int64_t &y) {
            x -= minx;
            y -= miny;
            maxx = std::max(maxx, x);
            maxy = std::max(maxy, y);
        });
        each_point([&](int64_t &x, int64_t &y) {
            // Stretches the turned glyph back over the cell. Dividing by maxx + 1 keeps the result
            // below a: with a = 16 and maxx = 19, the largest x becomes 304 / 20 = 15.
            x = a * x / (maxx + 1);
            y = b * y / (maxy + 1);
        });
    }

    const int64_t pen = o.pen;
    if (o.flags & VLD_FLAG_SHIFT) {
        int64_t mx = 0, my = 0;
        each_point([&](int64_t &x, int64_t &y) {
            mx = std::max(mx, x);
            my = std::max(my, y);
        });
        // Counts the pen's reach as part of the glyph, so a shifted stroke still ends inside the
        // cell on the right and at the top.
        mx += pen;
        my += pen;
        // The comparison also keeps the modulus from being zero. The largest shift is a - mx - 1,
        // which puts the pen's edge on the cell's last pixel.
        const int64_t dx = mx < a ? RANDOM_GetU32() % static_cast<uint64_t>(a - mx) : 0;
        const int64_t dy = my < b ? RANDOM_GetU32() % static_cast<uint64_t>(b - my) : 0;
        each_point([&](int64_t &x, int64_t &y) {
            x += dx;
            y += dy;
        });
    }

    uint8_t bgr[3] = {0, 0, 0};
    if (o.flags & VLD_FLAG_COLOUR) {
        for (uint8_t &v : bgr) v = static_cast<uint8_t>(RANDOM_GetU32());
        // Dark enough to read on white: never all three light.
        if (bgr[0] >= 64 && bgr[1] >= 64 && bgr[2] >= 64) {
            // Keeps the low six bits, so each part ends up below 64: 200, 100, 64 becomes 8, 36,
            // 0. A colour with one part already below 64 is left as it is.
            for (uint8_t &v : bgr) v &= 0x3F;
        }
    }

    // Needs a cell of at least 10 pixels, which gives at least one dot; the dots take a tenth of
    // the cell's area, though some may fall on the same pixel.
    if ((o.flags & VLD_FLAG_NOISE) && 10 * a * b >= 100) {
        const int64_t dots = a * b / 10;
        for (int64_t i = 0; i < dots; ++i) {
            const int64_t x = RANDOM_GetU32() % static_cast<uint64_t>(a);
            const int64_t y = RANDOM_GetU32() % static_cast<uint64_t>(b);
            _paint(c, x0 + x, y, bgr);
        }
    }

    for (uint32_t i = 0; i < n; ++i) {
        const int64_t dx = s[i].x2 - s[i].x1, dy = s[i].y2 - s[i].y1;
        // Steps along the longer axis, so neighbouring centres are at most one pixel apart and the
        // stroke has no holes. A stroke shrunk to a single point has zero steps and paints
        // nothing, which also keeps _round_div from dividing by zero.
        const int64_t steps = std::max(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy);
        for (int64_t f = 0; f < steps; ++f) {
            const int64_t cx = x0 + s[i].x1 + _round_div(f * dx, steps);
            const int64_t cy = s[i].y1 + _round_div(f * dy, steps);
            // Only the part of the pen's square inside the picture.
            const int64_t xa = std::max<int64_t>(cx - pen, 0), xb = std::min<int64_t>(cx + pen, c.width - 1);
            const int64_t ya = std::max<int64_t>(cy - pen, 0), yb = std::min<int64_t>(cy + pen, c.height - 1);
            for (int64_t y = ya; y <= yb; ++y) {
                for (int64_t x = xa; x <= xb; ++x) _paint(c, x, y, bgr);
            }
        }
    }
}

// ---- The validation picture
//
// A program that knows the font reads a picture of upright glyphs in fixed
// cells by matching each cell against the glyphs drawn every way the
// drawer can turn them. So the code picture breaks every assumption such a
// matcher makes: glyphs of varied size, slant and turn sit at varied
// spacing and height (and may touch), the whole picture is bent by two
// waves, and dark lines and dots in the glyphs' own colours cross it. A
// person still reads four dark glyphs.

// A uniform value in [low, high].
double _uniform(double low, double high)
{
    // Dividing by the largest 32-bit value makes both ends reachable. low may equal high, which
    // then gives just that value.
    return low + (high - low) * (static_cast<double>(RANDOM_GetU32()) / 4294967295.0);
}

// Dark enough to read on white: never all three light.
void _dark(uint8_t bgr[3])
{
    for (int i = 0; i < 3; ++i) bgr[i] = static_cast<uint8_t>(RANDOM_GetU32());
    if (bgr[0] >= 64 && bgr[1] >= 64 && bgr[2] >= 64) {
        for (int i = 0; i < 3; ++i) bgr[i] &= 0x3F;
    }
}

// The picture's bend: every painted point is moved by two sine waves.
struct Warp {
    // Amplitude, period and phase of each wave, in pixels and radians. The periods are divisors
    // and must not be zero; _draw_code draws them from 14 and 28 upwards.
    double ax, px, fx;  // x moves with y
    double ay, py, fy;  // y moves with x
};

void _warped_dot(const Canvas &c, const Warp &w, double x, double y, int64_t pen, const uint8_t bgr[3])
{
    // Both shifts are computed from the unbent x and y, so neither wave feeds into the other and a
    // point's new place does not depend on the drawing order.
    const double wx = x + w.ax * std::sin(2 * M_PI * y / w.px + w.fx);
    const double wy = y + w.ay * std::sin(2 * M_PI * x / w.py + w.fy);
    const int64_t cx = static_cast<int64_t>(std::lround(wx)), cy = static_cast<int64_t>(std::lround(wy));
    // The pen is a square of 2 * pen + 1 pixels: 1 gives the 3 x 3 dot of the glyphs, 0 the single
    // pixel of the crossing lines.
    for (int64_t y2 = cy - pen; y2 <= cy + pen; ++y2) {
        for (int64_t x2 = cx - pen; x2 <= cx + pen; ++x2) _paint(c, x2, y2, bgr);
    }
}

void _warped_line(const Canvas &c, const Warp &w, double x1, double y1, double x2, double y2, int64_t pen,
                  const uint8_t bgr[3])
{
    const double len = std::max(std::fabs(x2 - x1), std::fabs(y2 - y1));
    const int64_t steps = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(len * 2)));
    for (int64_t f = 0; f <= steps; ++f) {
        const double t = static_cast<double>(f) / static_cast<double>(steps);
        _warped_dot(c, w, x1 + t * (x2 - x1), y1 + t * (y2 - y1), pen, bgr);
    }
}

// Draws text over a white canvas in three layers: bent glyphs, lines across them, then loose dots.
// First the sizes and gaps are chosen to learn the total width, then the glyphs are placed. text
// must not be empty, as the lines and dots borrow glyph colours; VLD_DrawCode checks that.
void _draw_code(const Canvas &c, const char *text, uint64_t len, int64_t a, int64_t b)
{
    const double width = static_cast<double>(c.width), height = static_cast<double>(c.height);
    Warp w{};
    w.ax = _uniform(1.0, 2.5);
    w.px = _uniform(14.0, 30.0);
    w.fx = _uniform(0, 2 * M_PI);
    w.ay = _uniform(1.5, 3.5);
    w.py = _uniform(28.0, 64.0);
    w.fy = _uniform(0, 2 * M_PI);

    // Glyph widths and the gaps between them vary, so no glyph starts
    // where a cell would.
    double scale_x[64], scale_y[64], gap[64];
    // The arrays hold 64 glyphs, so longer text is cut here, while the picture keeps the width of
    // the whole text.
    const uint64_t n = std::min<uint64_t>(len, 64);
    double total = 0;
    for (uint64_t k = 0; k < n; ++k) {
        scale_x[k] = _uniform(1.2, 1.9);
        scale_y[k] = _uniform(0.8, 1.15);
        gap[k] = _uniform(-0.06, 0.25) * static_cast<double>(a);
        // A glyph takes 0.4 of the cell times its scale: with a = 20 and a scale of 1.5 that is 12
        // pixels. The gap after the last glyph is left out, and a negative gap makes neighbours
        // overlap.
        total += 0.4 * static_cast<double>(a) * scale_x[k] + (k + 1 < n ? gap[k] : 0);
    }
    // The start is drawn from the space the glyphs leave over. When they leave none, the upper
    // bound stays at 5, so the range never turns round.
    double x = _uniform(4.0, std::max(5.0, width - total - 8.0));
    uint8_t colours[64][3];
    for (uint64_t k = 0; k < n; ++k) {
        const Glyph *g = _glyph(text[k]);
        _dark(colours[k]);
        // The glyph's box is 40 x 80 hundredths of the cell (x 30..70,
        // y 10..90): scale it, slant it, turn it, and put it at x.
        const double gw = 0.4 * static_cast<double>(a) * scale_x[k];
        const double gh = std::min(0.8 * static_cast<double>(b) * scale_y[k], height - 4);
        const double slant = _uniform(-0.35, 0.35);
        const double turn = _uniform(-22.0, 22.0) * M_PI / 180.0;
        const double cs = std::cos(turn), sn = std::sin(turn);
        const double room = std::max(0.0, height - gh - 2);
        // Turned and slanted, a glyph reaches past its box: kept inside.
        const double cx = std::clamp(x + gw / 2, gw / 2 + 3, std::max(gw / 2 + 3, width - gw / 2 - 4));
        // The box before slant and turn lies between 1 and height - 1: the lowest centre is 1 + gh
        // / 2, and room is what remains above it.
        const double cy = 1 + gh / 2 + _uniform(0, room);
        // Glyphs are drawn thicker than the lines across them.
        const int64_t pen = 1;
        auto place = [&](uint8_t gx, uint8_t gy, double *px, double *py) {
            // Moves the origin to the glyph's middle, so slant and turn happen about its centre:
            // gx = 30 gives -gw / 2 and gx = 70 gives gw / 2. The slant is applied before the
            // turn; swapping them changes the shape.
            const double u = (static_cast<double>(gx) - 50) / 40 * gw;
            const double v = (static_cast<double>(gy) - 50) / 80 * gh;
            const double su = u + slant * v;
            // y upwards in the font and in the BMP rows alike.
            *px = cx + su * cs - v * sn;
            *py = cy + su * sn + v * cs;
        };
        if (g) {
            for (uint32_t i = 0; i < std::min<uint32_t>(g->count, kMaxStrokes); ++i) {
                double x1, y1, x2, y2;
                place(g->strokes[i].x1, g->strokes[i].y1, &x1, &y1);
                place(g->strokes[i].x2, g->strokes[i].y2, &x2, &y2);
                _warped_line(c, w, x1, y1, x2, y2, pen, colours[k]);
            }
        }
        x += gw + gap[k];
    }

    // Lines across the glyphs in their own colours, straight and curved,
    // so that colour does not tell them apart.
    const uint32_t lines = RANDOM_GetRange(3, 5);
    for (uint32_t i = 0; i < lines; ++i) {
        const uint8_t *bgr = colours[RANDOM_GetBelow(static_cast<uint32_t>(n ? n : 1))];
        const double y0 = _uniform(2, height - 2), y1 = _uniform(2, height - 2);
        const double bend = _uniform(-6, 6), phase = _uniform(0, M_PI);
        const double x0 = _uniform(0, width / 3), x1 = _uniform(2 * width / 3, width);
        // The curve is cut into 16 straight pieces, each of which goes through the same bend as
        // the glyphs.
        const int segments = 16;
        double lx = x0, ly = y0;
        for (int sgm = 1; sgm <= segments; ++sgm) {
            const double t = static_cast<double>(sgm) / segments;
            const double nx = x0 + t * (x1 - x0);
            const double ny = y0 + t * (y1 - y0) + bend * std::sin(M_PI * t + phase);
            _warped_line(c, w, lx, ly, nx, ny, 0, bgr);
            lx = nx;
            ly = ny;
        }
    }
    // Dark dots, a few per glyph.
    const int64_t dots = c.width * c.height / 40;
    for (int64_t i = 0; i < dots; ++i) {
        const uint8_t *bgr = colours[RANDOM_GetBelow(static_cast<uint32_t>(n ? n : 1))];
        _paint(c, RANDOM_GetBelow(static_cast<uint32_t>(c.width)), RANDOM_GetBelow(static_cast<uint32_t>(c.height)),
               bgr);
    }
}

// ---- The code store

uint32_t _hash_id(uint32_t id) { return id * 2654435761u; }

uint32_t _hash_node(const void *node, const HashTable *)
{
    // The cast from node to entry holds only while the hash node is the first member of
    // VldCodeEntry. The same goes for the other casts from HashNode here.
    return _hash_id(reinterpret_cast<const VldCodeEntry *>(node)->id);
}

int _cmp_id(const void *key, const HashNode *node, void *)
{
    return reinterpret_cast<const VldCodeEntry *>(node)->id == *static_cast<const uint32_t *>(key) ? 0 : 1;
}

// The store's own clock and random source win when set; both get the same user pointer.
int64_t _now(const VldCodeStore *s) { return s->now ? s->now(s->user) : TM_GetUtc(); }
uint32_t _random(const VldCodeStore *s) { return s->random ? s->random(s->user) : RANDOM_GetU32(); }

VldCodeEntry *_find(VldCodeStore *s, uint32_t id)
{
    HashNode *n = HASH_FindByHash(s->index, _hash_id(id), _cmp_id, &id, nullptr);
    return reinterpret_cast<VldCodeEntry *>(n);
}

// A client's codes, oldest first.
struct ClientCodes {
    // Oldest means added first. Drawing a new picture renews an entry's created time but does not
    // move it in this chain.
    uint32_t count = 0;
    VldCodeEntry *oldest = nullptr, *newest = nullptr;
};
using ClientMap = std::unordered_map<uint32_t, ClientCodes>;

ClientMap *_clients(const VldCodeStore *s) { return static_cast<ClientMap *>(s->clients); }

// Closes the gap in the client's chain, moving the ends when e was first or last. Client 0 means
// unbound and has nothing to undo. e->client itself is not reset, so the entry should be freed
// next, as _remove does.
void _unlink_client(VldCodeStore *s, VldCodeEntry *e)
{
    if (!e->client) return;
    ClientMap *m = _clients(s);
    auto it = m->find(e->client);
    if (it == m->end()) return;
    ClientCodes &cc = it->second;
    (e->client_prev ? e->client_prev->client_next : cc.oldest) = e->client_next;
    (e->client_next ? e->client_next->client_prev : cc.newest) = e->client_prev;
    e->client_prev = e->client_next = nullptr;
    // The map holds no client without codes, so it does not grow with clients long gone. cc is
    // invalid after the erase.
    if (--cc.count == 0) m->erase(it);
}

// The one way an entry leaves a live store. Both unlinking steps read the entry, so the pool gets
// it back last.
void _remove(VldCodeStore *s, VldCodeEntry *e)
{
    _unlink_client(s, e);
    HASH_Del(s->index, &e->node);
    NAP_Free(s->entries, e);
}

int _remove_any(HashTable *, HashNode *node, void *user)
{
    // Deletes the node being visited, so this and _purge_one depend on HASH_Walk having finished
    // with a node before it calls back.
    _remove(static_cast<VldCodeStore *>(user), reinterpret_cast<VldCodeEntry *>(node));
    return 0;
}

// Makes room for one more code of client: its oldest goes when it holds
// its share already.
void _client_room(VldCodeStore *s, uint32_t client)
{
    if (!client) return;
    ClientMap *m = _clients(s);
    auto it = m->find(client);
    if (it != m->end() && it->second.count >= VLD_CLIENT_CODES) _remove(s, it->second.oldest);
}

void _link_client(VldCodeStore *s, VldCodeEntry *e, uint32_t client)
{
    if (!client) return;
    ClientCodes *cc = nullptr;
    try {
        // Creates the client's record on first use, which may throw. The entry is already in the
        // index by then and still has client 0, so leaving early keeps it consistent.
        cc = &(*_clients(s))[client];
    } catch (...) {
        return;  // no memory: the code stays, unbound to its client
    }
    e->client = client;
    e->client_prev = cc->newest;
    e->client_next = nullptr;
    (cc->newest ? cc->newest->client_next : cc->oldest) = e;
    cc->newest = e;
    ++cc->count;
}

struct PurgeCtx {
    VldCodeStore *store;
    int64_t now;
};

int _purge_one(HashTable *, HashNode *node, void *user)
{
    auto *ctx = static_cast<PurgeCtx *>(user);
    auto *e = reinterpret_cast<VldCodeEntry *>(node);
    // A code exactly VLD_CODE_LIFE old still counts as alive; VLD_Verify uses the same comparison.
    if (ctx->now - static_cast<int64_t>(e->created) > static_cast<int64_t>(VLD_CODE_LIFE)) _remove(ctx->store, e);
    return 0;
}

// A new entry under id. A full store is purged of expired codes, but at most
// once every few seconds, so a flood of requests cannot make every request
// walk the whole store.
VldCodeEntry *_add(VldCodeStore *s, uint32_t id, uint32_t client)
{
    const int64_t now = _now(s);
    // Runs before the capacity test, so a client that already holds its share can still get a new
    // code from a full store, in place of its oldest.
    _client_room(s, client);
    if (static_cast<uint32_t>(NAP_GetCount(s->entries)) >= s->capacity) {
        if (now - static_cast<int64_t>(s->last_purge) < static_cast<int64_t>(VLD_PURGE_INTERVAL)) {
            ERR_FAIL(RC_FULL, "validation codes", kFile);
            return nullptr;
        }
        // Noted before the walk and whether or not it frees anything, so a store full of live
        // codes is not walked again until the interval has passed.
        s->last_purge = static_cast<uint32_t>(now);
        PurgeCtx ctx{s, now};
        HASH_Walk(s->index, _purge_one, &ctx);
        if (static_cast<uint32_t>(NAP_GetCount(s->entries)) >= s->capacity) {
            ERR_FAIL(RC_FULL, "validation codes", kFile);
            return nullptr;
        }
    }
    auto *e = static_cast<VldCodeEntry *>(NAP_AllocZero(s->entries));
    if (!e) return nullptr;
    e->id = id;
    e->created = static_cast<uint64_t>(now);
    HASH_AddWithHash(s->index, &e->node, _hash_id(id));
    _link_client(s, e, client);
    return e;
}

}  // namespace

VldCodeStore *VLD_Create(uint32_t capacity)
{
    // At least 4, so that capacity / 4 gives the index one bucket or more, and at most what the
    // pool's signed 32-bit count can hold.
    if (capacity <= 3 || capacity > 0x7FFFFFFFu) {
        ERR_FAIL(RC_BAD_PARAMS, "capacity", kFile);
        return nullptr;
    }
    auto *s = static_cast<VldCodeStore *>(MEM_Malloc(sizeof(VldCodeStore), kFile, __LINE__));
    if (!s) return nullptr;
    // Makes last_purge 0 and the sources null, and leaves null in whatever is not yet created, as
    // VLD_Destroy is also called on a half-built store.
    std::memset(s, 0, sizeof *s);
    s->capacity = capacity;
    NapCreateInfo ci{nullptr, static_cast<int32_t>(capacity), sizeof(VldCodeEntry)};
    s->entries = NAP_CreatePtrArray(&ci);
    if (s->entries) (void)NAP_SetIDGeneration(s->entries, 0xFFFF0000u, 1);
    s->index = HASH_Create(nullptr, capacity / 4, _hash_node);
    s->clients = new (std::nothrow) ClientMap;
    if (!s->entries || !s->index || !s->clients) {
        VLD_Destroy(s);
        ERR_FAIL(RC_NO_MEMORY, nullptr, kFile);
        return nullptr;
    }
    return s;
}

void VLD_Destroy(VldCodeStore *store)
{
    if (!store) return;
    // The pool owns the entries; the index only links them.
    HASH_Destroy(store->index);
    // Comes after the index, whose link nodes lie inside the pool's entries.
    NAP_Destroy(store->entries);
    delete _clients(store);
    MEM_Free(store, kFile, __LINE__);
}

// Removing entries one by one also empties the client map. Resetting last_purge lets the next full
// store be purged without waiting.
void VLD_Clear(VldCodeStore *store)
{
    if (!store) return;
    HASH_Walk(store->index, _remove_any, store);
    store->last_purge = 0;
}

// A null function brings back the system clock or random generator. The random source decides ids
// and code texts only; the look of a picture still comes from the RANDOM functions, so pictures
// differ even with a fixed source.
void VLD_SetSources(VldCodeStore *store, int64_t (*now)(void *), uint32_t (*random)(void *), void *user)
{
    if (!store) return;
    store->now = now;
    store->random = random;
    store->user = user;
}

uint32_t VLD_NewCode(VldCodeStore *store) { return VLD_NewCodeFor(store, 0); }

uint32_t VLD_NewCodeFor(VldCodeStore *store, uint32_t client)
{
    if (!store) return 0;
    uint32_t id;
    // 0 is reserved to mean no code, both as the failure result here and as the request for a new
    // id in VLD_MakePictureFor. The loop runs until an id is free, so a custom random source has
    // to move on to new values.
    do {
        id = _random(store);
    } while (id == 0 || _find(store, id) != nullptr);
    return _add(store, id, client) ? id : 0;
}

uint8_t *VLD_MakePicture(VldCodeStore *store, uint32_t *id) { return VLD_MakePictureFor(store, id, 0); }

uint32_t VLD_ClientCodes(const VldCodeStore *store, uint32_t client)
{
    if (!store || !client) return 0;
    const ClientMap *m = _clients(store);
    auto it = m->find(client);
    // Looks up without creating a record, so asking about an unknown client leaves the map
    // unchanged.
    return it == m->end() ? 0 : it->second.count;
}

// With *id 0 a new id is made for client and written back. A known id gets a fresh code and its
// old picture stops being valid; an unknown one is added under that number, bound to no client.
// The caller releases the picture with VLD_FreePicture.
uint8_t *VLD_MakePictureFor(VldCodeStore *store, uint32_t *id, uint32_t client)
{
    if (!store || !id) return nullptr;
    if (*id == 0 && (*id = VLD_NewCodeFor(store, client)) == 0) return nullptr;
    VldCodeEntry *e = _find(store, *id);
    if (!e && !(e = _add(store, *id, 0))) return nullptr;
    // The - 1 leaves out the string's terminating zero, so the index stays within the 25
    // characters.
    for (uint32_t i = 0; i < VLD_CODE_LEN; ++i) e->code[i] = VLD_ALPHABET[_random(store) % (sizeof(VLD_ALPHABET) - 1)];
    e->code[VLD_CODE_LEN] = '\0';
    // A new code lives its own minute.
    e->created = static_cast<uint64_t>(_now(store));
    uint8_t *pic = VLD_DrawCode(e->code, VLD_CELL_WIDTH, VLD_CELL_HEIGHT);
    // Without a picture nobody could read the code, so the entry goes too, even one that existed
    // before the call. *id keeps its value.
    if (!pic) _remove(store, e);
    return pic;
}

void VLD_FreePicture(uint8_t *picture)
{
    if (picture) MEM_Free(picture, kFile, __LINE__);
}

uint32_t VLD_PictureSize(const uint8_t *picture)
{
    if (!picture) return 0;
    // Reads the size that _new_picture wrote into the BMP header, so it works only on pictures
    // made here.
    return IP46_GetLe32(picture + 2);
}

// One try per code: once the id is found, the entry is removed for a right, wrong or expired
// answer alike, and a second call gives VLD_NO_CODE. Null arguments return before that and use
// nothing up.
int VLD_Verify(VldCodeStore *store, uint32_t id, const char *text)
{
    if (!store || !text) return VLD_NO_CODE;
    VldCodeEntry *e = _find(store, id);
    if (!e) return VLD_NO_CODE;
    int result;
    if (_now(store) - static_cast<int64_t>(e->created) > static_cast<int64_t>(VLD_CODE_LIFE)) {
        result = VLD_EXPIRED;
    } else if (e->code[0] == '\0' || std::strlen(text) != std::strlen(e->code)) {
        // An id whose picture was never drawn has no code anyone could type.
        result = VLD_WRONG;
    } else {
        result = VLD_OK;
        for (size_t i = 0; e->code[i]; ++i) {
            // Only the typed text is raised to upper case, as the alphabet has no lower-case
            // letters. The cast matters because toupper is undefined for negative char values.
            if (std::toupper(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(e->code[i])) {
                result = VLD_WRONG;
            }
        }
    }
    _remove(store, e);
    return result;
}

namespace {

// A white picture of len cells of a x b pixels with its BMP header, or null.
uint8_t *_new_picture(uint64_t len, uint32_t a, uint32_t b, Canvas *canvas)
{
    const uint64_t width = static_cast<uint64_t>(a) * len;
    // Rows are padded to whole 4-byte words as BMP readers expect; for the
    // code pictures (widths in multiples of 4 pixels) there is no padding.
    const uint64_t row = (width * 3 + 3) & ~uint64_t{3};
    // width and b are checked before the product, so row * b cannot overflow 64 bits. After this
    // the sizes fit in 32 bits.
    if (width > kMaxPixelBytes || b > kMaxPixelBytes || row * b > kMaxPixelBytes) {
        ERR_FAIL(RC_BAD_PARAMS, "picture too large", kFile);
        return nullptr;
    }
    const uint32_t pixels = static_cast<uint32_t>(row * b);
    const uint32_t size = VLD_BMP_HEAD_SIZE + pixels;
    auto *pic = static_cast<uint8_t *>(MEM_Malloc(size, kFile, __LINE__));
    if (!pic) return nullptr;
    // Fields not set below stay zero, among them the compression field, where zero means plain
    // uncompressed pixels.
    std::memset(pic, 0, VLD_BMP_HEAD_SIZE);
    pic[0] = 'B';
    pic[1] = 'M';
    IP46_PutLe32(pic + 2, size);
    IP46_PutLe32(pic + 10, VLD_BMP_HEAD_SIZE);
    IP46_PutLe32(pic + 14, 40);
    IP46_PutLe32(pic + 18, static_cast<uint32_t>(width));
    IP46_PutLe32(pic + 22, b);
    IP46_PutLe16(pic + 26, 1);
    IP46_PutLe16(pic + 28, 24);
    IP46_PutLe32(pic + 34, pixels);
    std::memset(pic + VLD_BMP_HEAD_SIZE, 0xFF, pixels);
    *canvas = Canvas{pic, static_cast<int64_t>(width), static_cast<int64_t>(b), static_cast<uint32_t>(row)};
    return pic;
}

}  // namespace

// Gives each character a cell of its own, a x b pixels, so the picture is strlen(text) * a wide. A
// character without a glyph leaves its cell white. The caller owns the result.
uint8_t *VLD_DrawText(const char *text, uint32_t a, uint32_t b, const VldPicOptions *options)
{
    if (!text || !options || a == 0 || b == 0 || !text[0]) {
        ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
        return nullptr;
    }
    const uint64_t len = std::strlen(text);
    Canvas c{};
    uint8_t *pic = _new_picture(len, a, b, &c);
    if (!pic) return nullptr;
    for (uint64_t k = 0; k < len; ++k) {
        const Glyph *g = _glyph(text[k]);
        if (g) _draw_char(c, *g, static_cast<int64_t>(k * a), a, b, *options);
    }
    return pic;
}

uint8_t *VLD_DrawCode(const char *text, uint32_t a, uint32_t b)
{
    if (!text || a == 0 || b == 0 || !text[0]) {
        ERR_FAIL(RC_BAD_PARAMS, nullptr, kFile);
        return nullptr;
    }
    const uint64_t len = std::strlen(text);
    Canvas c{};
    uint8_t *pic = _new_picture(len, a, b, &c);
    if (pic) _draw_code(c, text, len, a, b);
    return pic;
}

uint8_t *VLD_DrawAlphabet(uint32_t a, uint32_t b, const VldPicOptions *options)
{
    return VLD_DrawText(VLD_ALPHABET, a, b, options);
}

int VLD_SavePicture(const uint8_t *picture, const char *path)
{
    if (!picture) {
        return ERR_FAIL(RC_NULL_PARAM, nullptr, kFile);
    }
    // Unlike a null picture, a null path returns its code without going through ERR_FAIL.
    if (!path) return RC_NULL_PARAM;
    (void)FILE_MakeDirs(path);
    // A failure to make the directories is not checked separately, as it shows up here when the
    // file cannot be opened.
    FILE *f = std::fopen(path, "wb+");
    if (!f) {
        return ERR_FAIL(RC_CANNOT_OPEN, path, kFile);
    }
    const uint32_t size = VLD_PictureSize(picture);
    const bool ok = std::fwrite(picture, 1, size, f) == size;
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // as well, because buffered data may fail to reach the disk only at this point.
    if (std::fclose(f) != 0 || !ok) {
        return ERR_FAIL(RC_CANNOT_WRITE, path, kFile);
    }
    return 0;
}
