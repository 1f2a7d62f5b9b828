/*
 * Renders printf-style formats into a caller's buffer and, in the same pass, counts the length the
 * full text needs. _decode cuts the format into pieces, and the printers act on each one: literal
 * text is copied, a '*' piece fetches its argument into the spec, and conversions end in writes
 * through Out. Successive _decode calls must share one FormatSpec, because its type tells the
 * decoder where a '*' interrupted a conversion. BS_FormatCompile stores the same pieces in an
 * array for repeated printing, where star values are merged in only at print time.
 * BS_SnprintfClamp stands apart and leaves the work to the C library.
 */
#include "base/sprintf_utl.h"

#include "base/err_utl.h"

#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Passed as the size by the entry points that take none. It sets no useful bound, so their
// caller's buffer must hold the whole text and its NUL.
constexpr uint32_t kSprintfSize = 0x7FFFFFFF;
// The pointer width of the 32-bit target: tables line up the same on every build.
constexpr int16_t kPointerWidth = 8;
// Longest network text: "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255" and its NUL.
constexpr size_t kNetTextSize = 48;

// Two characters for each value from 0 to 99, with value v at index 2 * v: 42 is read from
// positions 84 and 85.
constexpr char kDigitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                               "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                               "8081828384858687888990919293949596979899";
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

inline bool _is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool _is_alnum(char c) { return _is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The write position over the caller's area. Every character the text needs
// advances pos; only those before size are stored, so the needed length comes
// out of the same pass that fills the buffer.
struct Out {
    char *buf;
    size_t size;
    size_t pos;

    Out(char *b, uint32_t s) : buf(b), size(s), pos(0)
    {
        // An area that would run past the top of the address space ends at its last byte.
        const uintptr_t base = reinterpret_cast<uintptr_t>(b);
        // Keeps buf + pos from wrapping round to low addresses, which a size as large as
        // kSprintfSize could otherwise cause on a 32-bit address space.
        if (UINTPTR_MAX - base < size) size = UINTPTR_MAX - base;
    }
    void put(char c)
    {
        if (pos < size) buf[pos] = c;
        ++pos;
    }
    void write(const char *s, size_t n)
    {
        // Once the text has overflowed, pos is larger than size and size - pos would wrap to a
        // huge unsigned number, so the test has to come before the subtraction.
        if (pos < size) {
            const size_t room = size - pos;
            std::memcpy(buf + pos, s, n < room ? n : room);
        }
        pos += n;
    }
    void fill(char c, int n)
    {
        // Callers pass whatever width is left after their text, which may be negative; converted
        // to size_t it would become an enormous count.
        if (n <= 0) return;
        const size_t count = static_cast<size_t>(n);
        if (pos < size) {
            const size_t room = size - pos;
            std::memset(buf + pos, c, count < room ? count : room);
        }
        pos += count;
    }
    int finish()
    {
        // The NUL goes behind the text if it fits, otherwise over the last byte of the area. With
        // size 4 and "abcdef" the buffer holds "abc" and the result is 6.
        if (size != 0) buf[pos < size ? pos : size - 1] = '\0';
        return static_cast<int>(pos);
    }
};

// A decimal run read as a 16-bit signed number; longer runs wrap, as the
// 16-bit width and precision fields of the target do.
int16_t _read_num16(const char **fmt)
{
    // Unsigned arithmetic makes the wrap well defined. After the casts 65546 reads as 10 and 40000
    // as -25536, so callers must expect negative results.
    uint32_t v = 0;
    const char *p = *fmt;
    while (_is_digit(*p)) v = v * 10 + static_cast<uint32_t>(*p++ - '0');
    *fmt = p;
    return static_cast<int16_t>(static_cast<uint16_t>(v));
}

// Reads one piece of the format into spec and returns how many characters it
// covers. A '*' ends a piece early; the next call, seeing the previous
// piece's type in spec, continues that conversion where it stopped.
int _decode(const char *fmt, FormatSpec *spec)
{
    const char *start = fmt;
    int stage = 0;  // 0 from the start, 1 from the precision, 2 from the qualifier
    // The type left by the previous call is the only record of the stopping point. "%*.*d" arrives
    // as the three pieces "%*", ".*" and "d", and the fields read earlier stay in spec between the
    // calls.
    if (spec->type == FMT_TYPE_WIDTH) stage = 1;
    if (spec->type == FMT_TYPE_PRECISION) stage = 2;
    spec->type = FMT_TYPE_LITERAL;

    if (stage == 0) {
        fmt = strchrnul(fmt, '%');
        // Plain text ends in front of the next '%', so the conversion itself is read by the
        // following call. The piece is empty only if the format is, and the callers' loops test
        // for that first.
        if (fmt != start || *fmt == '\0') return static_cast<int>(fmt - start);

        // Cleared only when a conversion starts: a continued one has to keep the flags that stood
        // before its '*'.
        spec->flags = 0;
        for (bool more = true; more;) {
            // The first step moves past the '%', and the loop ends on the first character that is
            // no flag.
            switch (*++fmt) {
            case '-': spec->flags |= FMT_LEFT; break;
            case '+': spec->flags |= FMT_PLUS; break;
            case ' ': spec->flags |= FMT_SPACE; break;
            case '#': spec->flags |= FMT_SPECIAL; break;
            case '0': spec->flags |= FMT_ZEROPAD; break;
            default: more = false; break;
            }
        }

        spec->width = -1;
        // A leading '0' has already been taken as a flag, so a width can only begin with 1 to 9.
        if (*fmt >= '1' && *fmt <= '9') {
            spec->width = _read_num16(&fmt);
        } else if (*fmt == '*') {
            spec->type = FMT_TYPE_WIDTH;
            return static_cast<int>(++fmt - start);
        }
    }

    if (stage <= 1) {
        // A '.' followed by neither digit nor '*' leaves this at -1, the same as no precision at
        // all.
        spec->precision = -1;
        if (*fmt == '.') {
            ++fmt;
            if (_is_digit(*fmt)) {
                spec->precision = _read_num16(&fmt);
                // A digit run that wrapped to a negative number must not be mistaken for the -1
                // that means none given.
                if (spec->precision < 0) spec->precision = 0;
            } else if (*fmt == '*') {
                spec->type = FMT_TYPE_PRECISION;
                return static_cast<int>(++fmt - start);
            }
        }
    }

    spec->qualifier = 0;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z' || *fmt == 't') {
        spec->qualifier = static_cast<uint8_t>(*fmt++);
        // Doubled letters fold into a single code: "ll" becomes the same 'L' that a lone L gives,
        // and "hh" becomes 'H'. Other doubled letters don't fold; the second one reaches the
        // switch below and makes the conversion invalid.
        if (spec->qualifier == static_cast<uint8_t>(*fmt)) {
            if (*fmt == 'l') {
                spec->qualifier = 'L';
                ++fmt;
            } else if (*fmt == 'h') {
                spec->qualifier = 'H';
                ++fmt;
            }
        }
    }

    spec->base = 10;
    switch (*fmt) {
    case 'c': spec->type = FMT_TYPE_CHAR; return static_cast<int>(++fmt - start);
    case 's': spec->type = FMT_TYPE_STR; return static_cast<int>(++fmt - start);
    case 'p': spec->type = FMT_TYPE_PTR; return static_cast<int>(++fmt - start);
    case '%': spec->type = FMT_TYPE_PERCENT; return static_cast<int>(++fmt - start);
    case 'n': spec->type = FMT_TYPE_NRCHARS; return static_cast<int>(++fmt - start);
    case 'o': spec->base = 8; break;
    // Small letters are a flag rather than a base of their own, so 'x' and 'X' share everything
    // else.
    case 'x': spec->flags |= FMT_SMALL; [[fallthrough]];
    case 'X': spec->base = 16; break;
    case 'd':
    case 'i': spec->flags |= FMT_SIGN; break;
    case 'u': break;
    default:
        // The offending character is left in the format to be copied as text.
        spec->type = FMT_TYPE_INVALID;
        // Flags and width already read are dropped: "%5y" prints "%y". Right after a '*' the
        // returned length can be 0, but the loop still moves on, because the invalid type makes
        // the next call start afresh and take the character as text.
        return static_cast<int>(fmt - start);
    }

    // The sign picks between signed and unsigned types here so that _arg_number knows whether to
    // extend the sign of a narrow argument.
    const bool sign = (spec->flags & FMT_SIGN) != 0;
    switch (spec->qualifier) {
    case 'L': spec->type = FMT_TYPE_LONG_LONG; break;
    case 'l': spec->type = sign ? FMT_TYPE_LONG : FMT_TYPE_ULONG; break;
    case 'z':
    case 'Z': spec->type = FMT_TYPE_SIZE_T; break;
    case 't': spec->type = FMT_TYPE_PTRDIFF; break;
    case 'H': spec->type = sign ? FMT_TYPE_BYTE : FMT_TYPE_UBYTE; break;
    case 'h': spec->type = sign ? FMT_TYPE_SHORT : FMT_TYPE_USHORT; break;
    default: spec->type = sign ? FMT_TYPE_INT : FMT_TYPE_UINT; break;
    }
    return static_cast<int>(++fmt - start);
}

// Writes the digits of num right-aligned ending at end; returns their count.
int _put_digits(char *end, uint64_t num, uint8_t base, bool small)
{
    char *p = end;
    if (base == 10) {
        // Five digits per 64-bit division keeps a 32-bit target's slow
        // 64-bit divisions few; the rest runs in 32 bits two digits a step.
        while (num > UINT32_MAX) {
            // All five digits are written, zeros included, which is right because the quotient is
            // never 0 here. For 12345678901 the remainder 78901 is written and 123456 is left for
            // the 32-bit loop.
            const uint64_t q = num / 100000;
            uint32_t r = static_cast<uint32_t>(num - q * 100000);
            for (int i = 0; i < 5; ++i) {
                *--p = static_cast<char>('0' + r % 10);
                r /= 10;
            }
            num = q;
        }
        uint32_t v = static_cast<uint32_t>(num);
        while (v >= 100) {
            const uint32_t pair = (v % 100) * 2;
            v /= 100;
            *--p = kDigitPairs[pair + 1];
            *--p = kDigitPairs[pair];
        }
        // What is left is below 100. The single-digit branch also covers 0, so zero still yields
        // one digit.
        if (v >= 10) {
            *--p = kDigitPairs[v * 2 + 1];
            *--p = kDigitPairs[v * 2];
        } else {
            *--p = static_cast<char>('0' + v);
        }
        return static_cast<int>(end - p);
    }
    const char *hex = small ? kLowerHex : kUpperHex;
    // One digit covers four bits in base 16 and three in base 8, so shifts and a mask replace
    // division. The loop runs at least once, giving "0" for zero.
    const unsigned shift = base == 16 ? 4 : 3;
    const unsigned mask = base - 1;
    do {
        *--p = hex[num & mask];
        num >>= shift;
    } while (num != 0);
    return static_cast<int>(end - p);
}

// Writes in the order spaces, sign, prefix, padding zeros, precision zeros, digits, trailing
// spaces. Whichever fill uses up the width sets it to 0, so the later ones add nothing. For
// "%+8.3d" with 5 the sign takes one column and the precision three, leaving four spaces in front
// of "+005".
void _number(Out &o, uint64_t num, const FormatSpec &spec)
{
    char tmp[24];  // 22 octal digits of a 64-bit value
    uint8_t flags = spec.flags;
    int width = spec.width;
    int precision = spec.precision;
    // BS_FormatNumber passes on a spec filled in by its caller, so a base other than 8 or 16 is
    // treated as 10 before it reaches the shift and mask code.
    const uint8_t base = (spec.base == 8 || spec.base == 16) ? spec.base : 10;

    if (flags & FMT_LEFT) flags &= static_cast<uint8_t>(~FMT_ZEROPAD);
    char sign = 0;
    if (flags & FMT_SIGN) {
        if (static_cast<int64_t>(num) < 0) {
            sign = '-';
            // Negating as unsigned also gives the right magnitude for the most negative 64-bit
            // value, where a signed negation would overflow.
            num = 0 - num;
        } else if (flags & FMT_PLUS) {
            sign = '+';
        } else if (flags & FMT_SPACE) {
            sign = ' ';
        }
        if (sign) --width;
    }
    // The prefix doesn't depend on the value, so zero gets one too and "%#x" prints "0x0".
    const bool prefix = (flags & FMT_SPECIAL) && base != 10;
    if (prefix) width -= base == 16 ? 2 : 1;

    const int digits = _put_digits(tmp + sizeof(tmp), num, base, (flags & FMT_SMALL) != 0);
    // Precision is the least number of digits, and this also replaces the -1 of none given. Unlike
    // in C's printf it doesn't cancel the '0' flag: "%08.3d" with 5 prints "00000005".
    if (precision < digits) precision = digits;
    width -= precision;

    if (!(flags & (FMT_ZEROPAD | FMT_LEFT))) {
        o.fill(' ', width);
        width = 0;
    }
    if (sign) o.put(sign);
    if (prefix) {
        o.put('0');
        if (base == 16) o.put((flags & FMT_SMALL) ? 'x' : 'X');
    }
    if (!(flags & FMT_LEFT)) {
        o.fill((flags & FMT_ZEROPAD) ? '0' : ' ', width);
        width = 0;
    }
    o.fill('0', precision - digits);
    o.write(tmp + sizeof(tmp) - digits, static_cast<size_t>(digits));
    o.fill(' ', width);
}

void _string_n(Out &o, const char *s, size_t len, const FormatSpec &spec)
{
    int pad = 0;
    // The sign test must come first, since a width of -1 cast to size_t would exceed every length.
    if (spec.width > 0 && static_cast<size_t>(spec.width) > len) pad = spec.width - static_cast<int>(len);
    if (!(spec.flags & FMT_LEFT)) o.fill(' ', pad);
    o.write(s, len);
    if (spec.flags & FMT_LEFT) o.fill(' ', pad);
}

void _string(Out &o, const char *s, const FormatSpec &spec)
{
    if (!s) s = "(null)";
    const size_t len = spec.precision < 0 ? std::strlen(s) : strnlen(s, static_cast<size_t>(spec.precision));
    _string_n(o, s, len, spec);
}

// Writes 7 as "7", or as "007" with leading_zeros. Like the other text helpers it adds no NUL and
// returns the position behind its last character, so calls can be chained.
char *_put_byte_dec(char *p, uint8_t v, bool leading_zeros)
{
    if (leading_zeros || v >= 100) {
        *p++ = static_cast<char>('0' + v / 100);
        v %= 100;
        *p++ = kDigitPairs[v * 2];
        *p++ = kDigitPairs[v * 2 + 1];
    } else if (v >= 10) {
        *p++ = kDigitPairs[v * 2];
        *p++ = kDigitPairs[v * 2 + 1];
    } else {
        *p++ = static_cast<char>('0' + v);
    }
    return p;
}

char *_put_ip4(char *p, const uint8_t *a, bool leading_zeros, bool reversed)
{
    for (int i = 0; i < 4; ++i) {
        if (i) *p++ = '.';
        // Reversed reading starts at the last byte: the bytes 1, 0, 0, 127 print as 127.0.0.1.
        p = _put_byte_dec(p, a[reversed ? 3 - i : i], leading_zeros);
    }
    return p;
}

char *_put_hex_byte(char *p, uint8_t v)
{
    *p++ = kLowerHex[v >> 4];
    *p++ = kLowerHex[v & 0xf];
    return p;
}

char *_put_ip6_full(char *p, const uint8_t *a, bool colons)
{
    for (int i = 0; i < 16; ++i) {
        // A colon goes before each even byte except the first, which makes eight groups of four
        // digits.
        if (colons && i && !(i & 1)) *p++ = ':';
        p = _put_hex_byte(p, a[i]);
    }
    return p;
}

char *_put_ip6_compressed(char *p, const uint8_t *a)
{
    uint16_t words[8];
    // Put together byte by byte from network order, so the words come out the same on any host.
    for (int i = 0; i < 8; ++i) words[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);

    static constexpr uint8_t kZero10[10] = {};
    // Ten zero bytes and then ff ff mark an IPv4 address mapped into IPv6. Both this form and the
    // ISATAP one below carry the IPv4 address in the last four bytes.
    const bool mapped = std::memcmp(a, kZero10, 10) == 0 && a[10] == 0xff && a[11] == 0xff;
    const bool isatap = (a[8] == 0x00 || a[8] == 0x02) && a[9] == 0x00 && a[10] == 0x5e && a[11] == 0xfe;
    const bool with_ip4 = mapped || isatap;
    // With an embedded IPv4 address only the first six words are printed in hex, so the zero run
    // must not reach into the last two.
    const int range = with_ip4 ? 6 : 8;

    // The longest run of zero words, the earliest among equals, two at least.
    int run_pos = -1;
    int run_len = 1;
    for (int i = 0; i < range; ++i) {
        int len = 0;
        while (i + len < range && words[i + len] == 0) ++len;
        // The strict comparison keeps the earliest of equal runs, and the starting length of 1
        // leaves a lone zero word written out as "0".
        if (len > run_len) {
            run_len = len;
            run_pos = i;
        }
    }

    bool need_colon = false;
    for (int i = 0; i < range; ++i) {
        if (i == run_pos) {
            // The first colon closes the group before the run, or opens the text if the run comes
            // first; the second completes the "::". For fe80:0:0:0:1:0:0:2 the run is words 1 to
            // 3, and the result is "fe80::1:0:0:2".
            if (need_colon || i == 0) *p++ = ':';
            *p++ = ':';
            need_colon = false;
            // One less than the run, because the loop's own increment adds the last step.
            i += run_len - 1;
            continue;
        }
        if (need_colon) *p++ = ':';
        const uint16_t w = words[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nib = (w >> shift) & 0xf;
            // Leading zeros are dropped, but the last digit is always written so that a zero word
            // isn't left blank.
            if (nib || started || shift == 0) {
                *p++ = kLowerHex[nib];
                started = true;
            }
        }
        need_colon = true;
    }
    if (with_ip4) {
        if (need_colon) *p++ = ':';
        p = _put_ip4(p, a + 12, false, false);
    }
    return p;
}

char *_put_mac(char *p, const uint8_t *a, char sep)
{
    for (int i = 0; i < 6; ++i) {
        // A separator of 0 means none, and the twelve digits run together.
        if (sep && i) *p++ = sep;
        p = _put_hex_byte(p, a[i]);
    }
    return p;
}

void _plain_pointer(Out &o, const void *ptr, FormatSpec spec)
{
    spec.flags |= FMT_SMALL;
    // The spec is this function's own copy, so the default can be filled in here. The width is a
    // minimum: 0x12345 prints as "00012345", while an address of more than eight digits is printed
    // in full.
    if (spec.width == -1) {
        spec.width = kPointerWidth;
        spec.flags |= FMT_ZEROPAD;
    }
    spec.base = 16;
    _number(o, reinterpret_cast<uintptr_t>(ptr), spec);
}

// %p with its extensions; fmt points just behind the 'p'.
void _pointer(Out &o, const char *fmt, const void *ptr, FormatSpec spec)
{
    // With 'K' a null pointer passes on to the plain form and prints as zeros instead of "(null)".
    if (!ptr && *fmt != 'K') {
        // As wide as a pointer so that tables stay aligned.
        if (spec.width == -1) spec.width = kPointerWidth;
        _string_n(o, "(null)", spec.precision < 0 || spec.precision > 6 ? 6 : spec.precision, spec);
        return;
    }
    const uint8_t *a = static_cast<const uint8_t *>(ptr);
    char text[kNetTextSize];
    char *end = nullptr;
    // A later letter is looked at only once the one before it has matched, so a format that ends
    // early isn't read past its NUL. Unknown letters leave end null, which selects the plain
    // pointer below.
    switch (fmt[0]) {
    case 'I':
    case 'i':
        if (fmt[1] == '4') {
            // h: a 32-bit value in host order; l: one in little-endian order.
            const bool reversed = fmt[2] == 'l' || (fmt[2] == 'h' && std::endian::native == std::endian::little);
            end = _put_ip4(text, a, fmt[0] == 'i', reversed);
        } else if (fmt[1] == '6') {
            if (fmt[0] == 'I' && fmt[2] == 'c')
                end = _put_ip6_compressed(text, a);
            else
                end = _put_ip6_full(text, a, fmt[0] == 'I');
        }
        break;
    case 'M': end = _put_mac(text, a, fmt[1] == 'F' ? '-' : ':'); break;
    case 'm': end = _put_mac(text, a, 0); break;
    default: break;
    }
    if (!end) {
        _plain_pointer(o, ptr, spec);
        return;
    }
    size_t len = static_cast<size_t>(end - text);
    // Precision cuts a network text just as it cuts a string.
    if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < len) len = static_cast<size_t>(spec.precision);
    _string_n(o, text, len, spec);
}

// Each argument must be fetched with the type it was passed as, or the following ones are misread;
// char and short arrive promoted to int. The list comes by pointer so that the caller's position
// advances as well.
uint64_t _arg_number(uint8_t type, va_list *ap)
{
    switch (type) {
    case FMT_TYPE_LONG_LONG: return va_arg(*ap, unsigned long long);
    case FMT_TYPE_ULONG: return static_cast<uint32_t>(va_arg(*ap, unsigned long));
    case FMT_TYPE_LONG: return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(va_arg(*ap, long))));
    case FMT_TYPE_UBYTE: return static_cast<uint8_t>(va_arg(*ap, unsigned int));
    // Narrowed first, then sign-extended to 64 bits, because _number tests the sign on the 64-bit
    // value. An int of 0x1FF becomes -1 here.
    case FMT_TYPE_BYTE: return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(va_arg(*ap, int))));
    case FMT_TYPE_USHORT: return static_cast<uint16_t>(va_arg(*ap, unsigned int));
    case FMT_TYPE_SHORT: return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(va_arg(*ap, int))));
    case FMT_TYPE_INT: return static_cast<uint64_t>(static_cast<int64_t>(va_arg(*ap, int)));
    case FMT_TYPE_SIZE_T: return static_cast<uint32_t>(va_arg(*ap, size_t));
    case FMT_TYPE_PTRDIFF: return static_cast<uint32_t>(va_arg(*ap, ptrdiff_t));
    default: return va_arg(*ap, unsigned int);
    }
}

// A '*' argument: the low 16 bits as a signed number.
int16_t _arg_star(va_list *ap) { return static_cast<int16_t>(static_cast<uint16_t>(va_arg(*ap, int))); }

void _apply_star_width(FormatSpec *spec, int16_t w)
{
    // A negative width asks for left alignment: -6 becomes the left flag and a width of 6.
    if (w < 0) {
        spec->flags |= FMT_LEFT;
        w = static_cast<int16_t>(-w);
    }
    spec->width = w;
}

// A negative value turns into 0, not into none given, so "%.*s" with -1 prints no characters.
void _apply_star_precision(FormatSpec *spec, int16_t p) { spec->precision = p < 0 ? 0 : p; }

// Every conversion but the pointer, which the two printers treat differently.
void _convert(Out &o, const FormatSpec &spec, va_list *ap)
{
    switch (spec.type) {
    case FMT_TYPE_CHAR: {
        const char c = static_cast<char>(va_arg(*ap, int));
        // Without a width this asks for -2 characters, which fill ignores.
        if (!(spec.flags & FMT_LEFT)) o.fill(' ', spec.width - 1);
        o.put(c);
        if (spec.flags & FMT_LEFT) o.fill(' ', spec.width - 1);
        break;
    }
    case FMT_TYPE_STR: _string(o, va_arg(*ap, const char *), spec); break;
    case FMT_TYPE_PERCENT:
    case FMT_TYPE_INVALID: o.put('%'); break;
    case FMT_TYPE_NRCHARS: {
        int *count = va_arg(*ap, int *);
        // Stores the length needed so far, which can be more than the buffer has taken.
        if (count) *count = static_cast<int>(o.pos);
        break;
    }
    default: _number(o, _arg_number(spec.type, ap), spec); break;
    }
}

}  // namespace

int BS_Vsnprintf(char *buf, uint32_t size, const char *format, va_list args)
{
    if (size == 0) return 0;
    Out o(buf, size);
    if (!format) return o.finish();

    va_list ap;
    // A va_list parameter may have decayed to a pointer on targets where the type is an array, so
    // &args wouldn't be a va_list pointer. The local copy can be passed on by address.
    va_copy(ap, args);
    // Lives outside the loop because _decode resumes from it after a '*'. Zeroed, its type is that
    // of literal text, so the first call starts from the beginning.
    FormatSpec spec{};
    const char *fmt = format;
    while (*fmt) {
        const char *piece = fmt;
        fmt += _decode(fmt, &spec);
        switch (spec.type) {
        case FMT_TYPE_LITERAL: o.write(piece, static_cast<size_t>(fmt - piece)); break;
        case FMT_TYPE_WIDTH:
            // When the format ends right after the '*' there is no conversion to use the value,
            // and no argument is taken.
            if (*fmt) _apply_star_width(&spec, _arg_star(&ap));
            break;
        case FMT_TYPE_PRECISION:
            if (*fmt) _apply_star_precision(&spec, _arg_star(&ap));
            break;
        case FMT_TYPE_PTR:
            // The loop after this skips every letter and digit behind the 'p', known extension or
            // not, so text that follows a %p must begin with some other character.
            _pointer(o, fmt, va_arg(ap, const void *), spec);
            while (_is_alnum(*fmt)) ++fmt;
            break;
        default: _convert(o, spec, &ap); break;
        }
    }
    va_end(ap);
    return o.finish();
}

int BS_Snprintf(char *buf, uint32_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = BS_Vsnprintf(buf, size, format, args);
    va_end(args);
    return n;
}

int BS_Sprintf(char *buf, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = BS_Vsnprintf(buf, kSprintfSize, format, args);
    va_end(args);
    return n;
}

int BS_Printf(const char *format, ...)
{
    char buf[2048];
    va_list args;
    va_start(args, format);
    const int n = BS_Vsnprintf(buf, sizeof(buf) - 1, format, args);
    va_end(args);
    // Printed through "%s" so that a '%' in the finished text isn't read as a conversion again.
    // The value returned below is the full length, which may exceed what was printed.
    std::printf("%s", buf);
    return n;
}

int BS_SnprintfClamp(char *buf, uint32_t size, const char *format, ...)
{
    if (!buf || size < 2) return 0;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, size, format, args);
    va_end(args);
    if (n < 0) return n;
    // vsnprintf reports the length needed; from size upwards the text was cut and size - 1
    // characters were stored. A 20-character text in 8 bytes returns 7.
    return static_cast<uint32_t>(n) < size ? n : static_cast<int>(size - 1);
}

int BS_FormatNumber(char *buf, uint32_t size, uint64_t num, const FormatSpec *spec)
{
    if (size == 0) return 0;
    Out o(buf, size);
    // The spec's type is ignored, and signed output depends on FMT_SIGN in its flags. A null spec
    // gives an empty text.
    if (spec) _number(o, num, *spec);
    return o.finish();
}

int BS_FormatCompile(FormatSpec *specs, const char *format)
{
    if (!specs || !format) {
        return ERR_FAIL(RC_NULL_PARAM, nullptr, "sprintf_utl.c");
    }
    FormatSpec spec{};
    int n = 0;
    const char *fmt = format;
    while (*fmt) {
        // The last slot is kept for the ending NULL. On overflow the array is still terminated,
        // with the pieces before the limit intact.
        if (n == FORMAT_SPEC_MAX - 1) {
            specs[n].text = nullptr;
            return ERR_FAIL(RC_OUT_OF_RANGE, nullptr, "sprintf_utl.c");
        }
        const char *piece = fmt;
        fmt += _decode(fmt, &spec);
        // The compiled form knows no pointer extensions; their letters go with the 'p'.
        if (spec.type == FMT_TYPE_PTR)
            while (_is_alnum(*fmt)) ++fmt;
        // Flags and fixed numbers carry over from a '*' piece, so the entry of the conversion
        // itself holds everything except the star values.
        specs[n] = spec;
        specs[n].text = piece;
        specs[n].len = static_cast<uint32_t>(fmt - piece);
        ++n;
    }
    specs[n].text = nullptr;
    return 0;
}

int BS_VsnprintfCompiled(const FormatSpec *specs, char *buf, uint32_t size, va_list args)
{
    if (size == 0) return 0;
    Out o(buf, size);
    if (!specs) return o.finish();

    va_list ap;
    va_copy(ap, args);
    // Values of '*' pieces, applied to the conversion they belong to.
    FormatSpec star{};
    bool have_width = false;
    bool have_precision = false;
    for (const FormatSpec *p = specs; p->text; ++p) {
        if (p->type == FMT_TYPE_LITERAL) {
            o.write(p->text, p->len);
            continue;
        }
        if (p->type == FMT_TYPE_WIDTH || p->type == FMT_TYPE_PRECISION) {
            if (!p[1].text) break;  // the format ended right after the '*'
            if (p->type == FMT_TYPE_WIDTH) {
                // Removes a left flag set by an earlier negative width, which would otherwise
                // carry over to this conversion.
                star.flags = 0;
                _apply_star_width(&star, _arg_star(&ap));
                have_width = true;
            } else {
                _apply_star_precision(&star, _arg_star(&ap));
                have_precision = true;
            }
            continue;
        }
        // Works on a copy so that the compiled array stays unchanged and can be printed again with
        // other arguments.
        FormatSpec spec = *p;
        if (have_width) {
            spec.width = star.width;
            spec.flags |= star.flags;
        }
        if (have_precision) spec.precision = star.precision;
        // Without this reset, in "%*d %d" the first conversion's width would apply to the second
        // as well.
        have_width = have_precision = false;
        // A null pointer prints as zeros here, not as the "(null)" that BS_Vsnprintf gives.
        if (spec.type == FMT_TYPE_PTR)
            _plain_pointer(o, va_arg(ap, const void *), spec);
        else
            _convert(o, spec, &ap);
    }
    va_end(ap);
    return o.finish();
}

int BS_SnprintfCompiled(const FormatSpec *specs, char *buf, uint32_t size, ...)
{
    va_list args;
    va_start(args, size);
    const int n = BS_VsnprintfCompiled(specs, buf, size, args);
    va_end(args);
    return n;
}

int BS_SprintfCompiled(const FormatSpec *specs, char *buf, ...)
{
    va_list args;
    va_start(args, buf);
    const int n = BS_VsnprintfCompiled(specs, buf, kSprintfSize, args);
    va_end(args);
    return n;
}
