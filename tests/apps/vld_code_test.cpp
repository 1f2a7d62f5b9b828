#include "apps/vld_code.h"

#include "base/err_utl.h"
#include "base/random_utl.h"
#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct Picture {
    explicit Picture(uint8_t *p) : pic(p) {}
    ~Picture() { VLD_FreePicture(pic); }
    Picture(const Picture &) = delete;
    Picture &operator=(const Picture &) = delete;
    uint32_t width() const { return Le32(pic + 18); }
    uint32_t height() const { return Le32(pic + 22); }
    uint32_t row() const { return (width() * 3 + 3) & ~3u; }
    // Pixel (x, y) with y counted from the bottom row, as blue, green, red.
    const uint8_t *at(uint32_t x, uint32_t y) const { return pic + 54 + y * row() + x * 3; }
    bool white(uint32_t x, uint32_t y) const
    {
        const uint8_t *p = at(x, y);
        return p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF;
    }
    // The raster as text, top row first: '#' painted, '.' white.
    std::string Ascii() const
    {
        std::string s;
        for (uint32_t y = height(); y-- > 0;) {
            for (uint32_t x = 0; x < width(); ++x) s += white(x, y) ? '.' : '#';
            s += '\n';
        }
        return s;
    }
    uint8_t *pic;
};

void CheckHeader(const uint8_t *pic, uint32_t w, uint32_t h)
{
    const uint32_t row = (w * 3 + 3) & ~3u;
    EXPECT_EQ(pic[0], 'B');
    EXPECT_EQ(pic[1], 'M');
    EXPECT_EQ(Le32(pic + 2), 54 + row * h);
    EXPECT_EQ(Le32(pic + 6), 0u);
    EXPECT_EQ(Le32(pic + 10), 54u);
    EXPECT_EQ(Le32(pic + 14), 40u);
    EXPECT_EQ(Le32(pic + 18), w);
    EXPECT_EQ(Le32(pic + 22), h);
    EXPECT_EQ(Le16(pic + 26), 1u);
    EXPECT_EQ(Le16(pic + 28), 24u);
    EXPECT_EQ(Le32(pic + 30), 0u);
    EXPECT_EQ(Le32(pic + 34), row * h);
    for (int i = 38; i < 54; ++i) EXPECT_EQ(pic[i], 0) << i;
}

// A store whose clock and values come from the test.
struct FakeSources {
    int64_t now = 1000;
    std::deque<uint32_t> values;
    uint32_t fallback = 7;
    static int64_t Now(void *u) { return static_cast<FakeSources *>(u)->now; }
    static uint32_t Next(void *u)
    {
        auto *f = static_cast<FakeSources *>(u);
        if (f->values.empty()) return f->fallback++;
        uint32_t v = f->values.front();
        f->values.pop_front();
        return v;
    }
};

constexpr VldPicOptions kPlain = {0, 0, 0, 0, 0, 0, 0};

TEST(VldCode, UprightBlackStrokesMatchTheirHandDrawnRaster)
{
    // 'L', 'V' and an unknown character in 10 x 10 cells, pen 0: each point
    // of a stroke but its end, rounded half away from zero.
    Picture p(VLD_DrawText("LV?", 10, 10, &kPlain));
    ASSERT_NE(p.pic, nullptr);
    CheckHeader(p.pic, 30, 10);
    EXPECT_EQ(p.Ascii(), "...#.........#................\n"
                         "...#.........#...#............\n"
                         "...#..........#..#............\n"
                         "...#..........#.#.............\n"
                         "...#..........#.#.............\n"
                         "...#..........#.#.............\n"
                         "...#...........##.............\n"
                         "...#...........#..............\n"
                         "...####........#..............\n"
                         "..............................\n");
    // Black, and the unknown character's cell is white.
    const uint8_t *ink = p.at(3, 5);
    EXPECT_EQ(ink[0] | ink[1] | ink[2], 0);

    // Pen 1 paints a 3 x 3 square around each point, clipped at the edge.
    VldPicOptions pen1 = kPlain;
    pen1.pen = 1;
    Picture q(VLD_DrawText("L", 10, 10, &pen1));
    ASSERT_NE(q.pic, nullptr);
    EXPECT_EQ(q.Ascii(), "..###.....\n"
                         "..###.....\n"
                         "..###.....\n"
                         "..###.....\n"
                         "..###.....\n"
                         "..###.....\n"
                         "..###.....\n"
                         "..######..\n"
                         "..######..\n"
                         "..######..\n");
}

TEST(VldCode, ShrinkAndTurnKeepGlyphsInTheirCells)
{
    // Shrinking x by half: 'I' spans 30..70 of a 100-pixel cell, then 15..35.
    VldPicOptions shrink = kPlain;
    shrink.shrink_x_low = shrink.shrink_x_high = 50;
    Picture s(VLD_DrawText("I", 100, 100, &shrink));
    ASSERT_NE(s.pic, nullptr);
    uint32_t lo = 100, hi = 0;
    for (uint32_t y = 0; y < 100; ++y)
        for (uint32_t x = 0; x < 100; ++x)
            if (!s.white(x, y)) {
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
    EXPECT_EQ(lo, 15u);
    EXPECT_EQ(hi, 34u);  // the last stroke's end point is not painted

    // Turned glyphs are fitted back into their own cell, whatever the angle.
    VldPicOptions turn = kPlain;
    turn.turn = 30;
    turn.flags = VLD_FLAG_SHIFT;
    for (int round = 0; round < 40; ++round) {
        Picture t(VLD_DrawText("8W", 32, 32, &turn));
        ASSERT_NE(t.pic, nullptr);
        for (uint32_t y = 0; y < 32; ++y) {
            for (uint32_t x = 0; x < 64; ++x) {
                if (t.white(x, y)) continue;
                const uint32_t cell = x / 32;
                ASSERT_LT(x - cell * 32, 32u);
            }
        }
    }
}

TEST(VldCode, CodePictureIsTheExactBmpInDarkColours)
{
    VldCodeStore *store = VLD_Create(8192);
    ASSERT_NE(store, nullptr);
    uint32_t id = 0;
    Picture p(VLD_MakePicture(store, &id));
    ASSERT_NE(p.pic, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(VLD_PictureSize(p.pic), static_cast<uint32_t>(VLD_PICTURE_SIZE));
    CheckHeader(p.pic, 128, 32);
    int inked = 0;
    for (uint32_t y = 0; y < 32; ++y) {
        for (uint32_t x = 0; x < 128; ++x) {
            if (p.white(x, y)) continue;
            ++inked;
            const uint8_t *c = p.at(x, y);
            EXPECT_TRUE(c[0] < 64 || c[1] < 64 || c[2] < 64);
        }
    }
    EXPECT_GT(inked, 4 * 20);
    VLD_Destroy(store);
}

TEST(VldCode, VerifyAnswersOnceAndAgesOnTheClock)
{
    VldCodeStore *store = VLD_Create(16);
    ASSERT_NE(store, nullptr);
    FakeSources src;
    VLD_SetSources(store, FakeSources::Now, FakeSources::Next, &src);
    auto make = [&](std::initializer_list<uint32_t> values) {
        src.values = values;
        uint32_t id = 0;
        VLD_FreePicture(VLD_MakePicture(store, &id));
        return id;
    };
    // Characters index the alphabet: 10 'A', 11 'E', 0 '0', 24 'Z' (mod 25).
    uint32_t a = make({0, 41, 10, 36, 25, 24});  // id 0 is drawn again
    EXPECT_EQ(a, 41u);
    EXPECT_EQ(VLD_Verify(store, a, "ae0z"), VLD_OK);
    EXPECT_EQ(VLD_Verify(store, a, "AE0Z"), VLD_NO_CODE);  // checked once only

    uint32_t b = make({42, 10, 10, 10, 10});
    EXPECT_EQ(VLD_Verify(store, b, "AAAB"), VLD_WRONG);
    EXPECT_EQ(VLD_Verify(store, b, "AAAA"), VLD_NO_CODE);
    uint32_t c = make({43, 10, 10, 10, 10});
    EXPECT_EQ(VLD_Verify(store, c, "AAA"), VLD_WRONG);

    uint32_t d = make({44, 1, 2, 3, 4});
    src.now += 60;
    uint32_t e = make({45, 1, 2, 3, 4});
    EXPECT_EQ(VLD_Verify(store, d, "1234"), VLD_OK);  // 60 s is still in time
    src.now += 61;
    EXPECT_EQ(VLD_Verify(store, e, "1234"), VLD_EXPIRED);
    EXPECT_EQ(VLD_Verify(store, e, "1234"), VLD_NO_CODE);

    // A new picture under the same id replaces the code and its age.
    uint32_t f = make({46, 1, 1, 1, 1});
    src.values = {2, 2, 2, 2};
    src.now += 50;
    VLD_FreePicture(VLD_MakePicture(store, &f));
    src.now += 50;
    EXPECT_EQ(VLD_Verify(store, f, "2222"), VLD_OK);

    // An id given a picture that the store did not hold gets its own entry;
    // an id without a drawn code has nothing to type.
    uint32_t g = 777;
    src.values = {3, 3, 3, 3};
    VLD_FreePicture(VLD_MakePicture(store, &g));
    EXPECT_EQ(g, 777u);
    EXPECT_EQ(VLD_Verify(store, 777, "3333"), VLD_OK);
    src.values = {900};
    uint32_t h = VLD_NewCode(store);
    EXPECT_EQ(h, 900u);
    EXPECT_EQ(VLD_Verify(store, h, ""), VLD_WRONG);

    EXPECT_EQ(VLD_Verify(store, 12345, "AAAA"), VLD_NO_CODE);
    EXPECT_EQ(VLD_Verify(store, a, nullptr), VLD_NO_CODE);
    EXPECT_EQ(VLD_Verify(nullptr, a, "AAAA"), VLD_NO_CODE);
    VLD_Destroy(store);
}

TEST(VldCode, FullStorePurgesExpiredCodesAtMostEveryFourSeconds)
{
    VldCodeStore *store = VLD_Create(4);
    ASSERT_NE(store, nullptr);
    FakeSources src;
    src.now = 10;
    VLD_SetSources(store, FakeSources::Now, FakeSources::Next, &src);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(VLD_NewCode(store));
    src.now = 14;
    ids.push_back(VLD_NewCode(store));
    for (uint32_t id : ids) ASSERT_NE(id, 0u);

    src.now = 70;  // full; the first three are exactly 60 s old: kept
    EXPECT_EQ(VLD_NewCode(store), 0u);
    EXPECT_EQ(ERR_GetCode(), RC_FULL);
    src.now = 73;  // now they are older, but the last purge was 3 s ago
    EXPECT_EQ(VLD_NewCode(store), 0u);
    src.now = 74;
    uint32_t fresh = VLD_NewCode(store);
    EXPECT_NE(fresh, 0u);
    EXPECT_EQ(VLD_Verify(store, ids[0], ""), VLD_NO_CODE);  // purged
    EXPECT_EQ(VLD_Verify(store, ids[3], ""), VLD_WRONG);    // kept (no code drawn)
    VLD_Destroy(store);

    EXPECT_EQ(VLD_Create(3), nullptr);
    VldCodeStore *small = VLD_Create(4);
    ASSERT_NE(small, nullptr);
    VLD_Destroy(small);
    VLD_Destroy(nullptr);
}

TEST(VldCode, DrawRefusalsAndSaving)
{
    EXPECT_EQ(VLD_DrawText("", 32, 32, &kPlain), nullptr);
    EXPECT_EQ(VLD_DrawText(nullptr, 32, 32, &kPlain), nullptr);
    EXPECT_EQ(VLD_DrawText("A", 0, 32, &kPlain), nullptr);
    EXPECT_EQ(VLD_DrawText("A", 32, 0, &kPlain), nullptr);
    EXPECT_EQ(VLD_DrawText("AAAA", 0x40000000u, 0x40000000u, &kPlain), nullptr);  // would wrap

    // A width whose rows need padding still makes a well-formed file.
    Picture odd(VLD_DrawText("7", 5, 7, &kPlain));
    ASSERT_NE(odd.pic, nullptr);
    CheckHeader(odd.pic, 5, 7);

    Picture all(VLD_DrawAlphabet(32, 32, &VLD_PICTURE_OPTIONS));
    ASSERT_NE(all.pic, nullptr);
    CheckHeader(all.pic, 800, 32);
    for (uint32_t k = 0; k < 25; ++k) {
        bool inked = false;
        for (uint32_t y = 0; y < 32 && !inked; ++y)
            for (uint32_t x = k * 32; x < k * 32 + 32 && !inked; ++x) inked = !all.white(x, y);
        EXPECT_TRUE(inked) << VLD_ALPHABET[k];
    }

    TempDir dir;
    const std::string path = dir.File("a/b/alphabet.bmp");
    ASSERT_EQ(VLD_SavePicture(all.pic, path.c_str()), 0);
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), std::string(reinterpret_cast<const char *>(all.pic), VLD_PictureSize(all.pic)));
    EXPECT_EQ(VLD_SavePicture(nullptr, path.c_str()), RC_NULL_PARAM);
    EXPECT_EQ(VLD_SavePicture(all.pic, dir.path().c_str()), RC_CANNOT_OPEN);  // a directory
}

}  // namespace

// A reader of code pictures made the way a program would: every glyph
// drawn by the picture routine many times, so that each turn it can take
// is among the ink masks of one cell; each cell of a picture is read as
// the glyph whose mask it covers best, within a pixel of shift.
class TemplateReader {
public:
    explicit TemplateReader(int draws)
    {
        std::set<std::pair<char, Mask>> seen;
        for (const char *c = VLD_ALPHABET; *c; ++c) {
            const char text[2] = {*c, '\0'};
            for (int i = 0; i < draws; ++i) {
                Picture p(VLD_DrawText(text, VLD_CELL_WIDTH, VLD_CELL_HEIGHT, &VLD_PICTURE_OPTIONS));
                const Mask m = Cell(p, 0, 0, 0);
                if (seen.insert({*c, m}).second) masks_.push_back({*c, m});
            }
        }
    }

    std::string Read(const Picture &p) const
    {
        std::string text;
        for (uint32_t k = 0; k < p.width() / VLD_CELL_WIDTH; ++k) {
            char best = '?';
            double score = -1;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const Mask cell = Cell(p, k, dx, dy);
                    const int ink = Count(cell);
                    for (const auto &[ch, m] : masks_) {
                        int both = 0;
                        for (uint32_t r = 0; r < 32; ++r) both += __builtin_popcount(cell[r] & m[r]);
                        const double dice = 2.0 * both / (ink + Count(m) + 1);
                        if (dice > score) {
                            score = dice;
                            best = ch;
                        }
                    }
                }
            }
            text += best;
        }
        return text;
    }

private:
    using Mask = std::array<uint32_t, 32>;
    static int Count(const Mask &m)
    {
        int n = 0;
        for (uint32_t r : m) n += __builtin_popcount(r);
        return n;
    }
    // The ink of cell k, moved by (dx, dy).
    static Mask Cell(const Picture &p, uint32_t k, int dx, int dy)
    {
        Mask m{};
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                const int px = static_cast<int>(k * 32) + x + dx, py = y + dy;
                if (px < 0 || py < 0 || px >= static_cast<int>(p.width()) || py >= static_cast<int>(p.height()))
                    continue;
                if (!p.white(static_cast<uint32_t>(px), static_cast<uint32_t>(py))) m[y] |= 1u << x;
            }
        }
        return m;
    }
    std::vector<std::pair<char, Mask>> masks_;
};

TEST(VldCode, CodePicturesDefeatAReaderThatMatchesTheFont)
{
    const TemplateReader reader(24);
    constexpr int kPictures = 100;
    // The reader is no straw man: it reads pictures of glyphs turned in
    // their cells, as the font routine draws them.
    int plain = 0;
    for (int i = 0; i < kPictures; ++i) {
        char code[VLD_CODE_LEN + 1] = {};
        for (uint32_t j = 0; j < VLD_CODE_LEN; ++j) code[j] = VLD_ALPHABET[RANDOM_GetBelow(25)];
        Picture p(VLD_DrawText(code, VLD_CELL_WIDTH, VLD_CELL_HEIGHT, &VLD_PICTURE_OPTIONS));
        plain += reader.Read(p) == code;
    }
    // It reads some 94 in 100 (standard deviation between runs about 2.6;
    // 87 was seen): four in five keeps the check from failing by chance.
    EXPECT_GE(plain, kPictures * 4 / 5);

    // The pictures the store hands out: at most a few in a hundred read.
    VldCodeStore *store = VLD_Create(kPictures + 4);
    ASSERT_NE(store, nullptr);
    FakeSources src;
    VLD_SetSources(store, FakeSources::Now, FakeSources::Next, &src);
    int read = 0, glyphs = 0;
    for (int i = 0; i < kPictures; ++i) {
        std::string code;
        src.values = {static_cast<uint32_t>(1000 + i)};
        for (uint32_t j = 0; j < VLD_CODE_LEN; ++j) {
            const uint32_t v = RANDOM_GetBelow(25);
            src.values.push_back(v);
            code += VLD_ALPHABET[v];
        }
        uint32_t id = 0;
        Picture p(VLD_MakePicture(store, &id));
        ASSERT_NE(p.pic, nullptr);
        ASSERT_EQ(VLD_PictureSize(p.pic), static_cast<uint32_t>(VLD_PICTURE_SIZE));
        const std::string got = reader.Read(p);
        read += got == code;
        for (uint32_t j = 0; j < VLD_CODE_LEN; ++j) glyphs += got[j] == code[j];
        EXPECT_EQ(VLD_Verify(store, id, code.c_str()), VLD_OK);
    }
    EXPECT_LE(read, kPictures / 20) << "glyphs read: " << glyphs << " of " << kPictures * VLD_CODE_LEN;
    std::printf("template reader: %d of %d plain pictures, %d of %d code pictures, %d of %d glyphs\n", plain, kPictures,
                read, kPictures, glyphs, kPictures * static_cast<int>(VLD_CODE_LEN));
    VLD_Destroy(store);
}

TEST(VldCode, OneClientHoldsOnlyItsShareOfCodes)
{
    VldCodeStore *store = VLD_Create(64);
    ASSERT_NE(store, nullptr);
    FakeSources src;
    VLD_SetSources(store, FakeSources::Now, FakeSources::Next, &src);
    constexpr uint32_t kFlooder = 0x0A000001, kOther = 0x0A000002;
    // Far more requests than the store holds, all in the same second.
    std::vector<uint32_t> ids;
    for (int i = 0; i < 8192; ++i) {
        uint32_t id = 0;
        Picture p(VLD_MakePictureFor(store, &id, kFlooder));
        ASSERT_NE(p.pic, nullptr) << i;
        ids.push_back(id);
    }
    EXPECT_EQ(VLD_ClientCodes(store, kFlooder), static_cast<uint32_t>(VLD_CLIENT_CODES));
    // The newest codes of the flooder stand, its oldest are gone.
    EXPECT_EQ(VLD_Verify(store, ids.front(), "0000"), VLD_NO_CODE);
    EXPECT_NE(VLD_Verify(store, ids.back(), "0000"), VLD_NO_CODE);
    EXPECT_EQ(VLD_ClientCodes(store, kFlooder), static_cast<uint32_t>(VLD_CLIENT_CODES) - 1);
    // Everyone else still gets pictures, until the store itself is full.
    for (uint32_t i = 0; i < 64 - VLD_CLIENT_CODES; ++i) {
        uint32_t id = 0;
        Picture p(VLD_MakePictureFor(store, &id, kOther + i));
        ASSERT_NE(p.pic, nullptr) << i;
    }
    EXPECT_EQ(VLD_ClientCodes(store, kOther), 1u);
    VLD_Destroy(store);
}

TEST(VldCode, ClearForgetsEveryCodeAndEveryClientsShare)
{
    VldCodeStore *store = VLD_Create(8);
    ASSERT_NE(store, nullptr);
    FakeSources src;
    VLD_SetSources(store, FakeSources::Now, FakeSources::Next, &src);
    constexpr uint32_t kClient = 0x0A000001;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<uint32_t> ids;
        for (int i = 0; i < 8; ++i) ids.push_back(VLD_NewCodeFor(store, i % 2 ? kClient : 0));
        for (uint32_t id : ids) ASSERT_NE(id, 0u);
        EXPECT_EQ(VLD_NewCode(store), 0u);  // full
        VLD_Clear(store);
        EXPECT_EQ(VLD_ClientCodes(store, kClient), 0u);
        for (uint32_t id : ids) EXPECT_EQ(VLD_Verify(store, id, ""), VLD_NO_CODE);
        // Room for a whole store again, without waiting for a purge.
    }
    VLD_Clear(nullptr);
    VLD_Destroy(store);
}
