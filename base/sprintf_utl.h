// The system's own print engine: printf language with kernel-style rules for
// precision, zero pad and pointers, plus network conversions (%pI4, %pi4,
// %pI6, %pi6, %pI6c, %pM, %pMF, %pm). No allocation, no lock, no state.
//
// Integer qualifiers: %l, %z and %t read a long, size_t and ptrdiff_t but
// print their low 32 bits (as the 32-bit target does); 64-bit values take %ll.
#pragma once

#include <cstdarg>
#include <cstdint>

// Flag bits of a conversion.
enum FormatFlag : uint8_t {
    FMT_ZEROPAD = 0x01,
    FMT_SIGN = 0x02,
    FMT_PLUS = 0x04,
    FMT_SPACE = 0x08,
    FMT_LEFT = 0x10,
    FMT_SMALL = 0x20,
    FMT_SPECIAL = 0x40,
};

// Piece kinds of a compiled format (and of every conversion the engine reads).
enum FormatType : uint8_t {
    FMT_TYPE_LITERAL = 0,
    FMT_TYPE_WIDTH = 1,
    FMT_TYPE_PRECISION = 2,
    FMT_TYPE_CHAR = 3,
    FMT_TYPE_STR = 4,
    FMT_TYPE_PTR = 5,
    FMT_TYPE_PERCENT = 6,
    FMT_TYPE_INVALID = 7,
    FMT_TYPE_LONG_LONG = 8,
    FMT_TYPE_ULONG = 9,
    FMT_TYPE_LONG = 10,
    FMT_TYPE_UBYTE = 11,
    FMT_TYPE_BYTE = 12,
    FMT_TYPE_USHORT = 13,
    FMT_TYPE_SHORT = 14,
    FMT_TYPE_UINT = 15,
    FMT_TYPE_INT = 16,
    FMT_TYPE_NRCHARS = 17,
    FMT_TYPE_SIZE_T = 18,
    FMT_TYPE_PTRDIFF = 19,
};

// One conversion (or one piece of a compiled format).
struct FormatSpec {
    uint8_t type;
    uint8_t flags;
    uint8_t base;       // 8, 10 or 16
    uint8_t qualifier;  // 0, 'h', 'H' (hh), 'l', 'L' (ll or L), 'z', 'Z', 't'
    int16_t width;      // -1: none given
    int16_t precision;  // -1: none given
    const char *text;   // compiled form: first character of the piece, NULL ends the array
    uint32_t len;       // compiled form: characters of the piece
};

// A compiled format: the caller's zeroed array of this many slots; at most
// one less are used so that a NULL text always ends it.
enum { FORMAT_SPEC_MAX = 128 };

// Formats into buf (at most size bytes with the NUL) and returns the length
// the whole text needs. size 0 writes nothing and returns 0.
int BS_Vsnprintf(char *buf, uint32_t size, const char *format, va_list args);
int BS_Snprintf(char *buf, uint32_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int BS_Sprintf(char *buf, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Formats at most 2046 characters and writes them to standard output.
int BS_Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The libc's vsnprintf, returning the count actually stored (0 for a NULL
// buffer or a size below 2); no network conversions.
int BS_SnprintfClamp(char *buf, uint32_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

// One number by the engine's rules (spec's flags, base, width, precision),
// with the same buffer, size and return rules as BS_Vsnprintf.
int BS_FormatNumber(char *buf, uint32_t size, uint64_t num, const FormatSpec *spec);

// Splits format into pieces in specs[FORMAT_SPEC_MAX]; RC_OUT_OF_RANGE when
// it needs more than FORMAT_SPEC_MAX - 1. The format text must outlive specs.
int BS_FormatCompile(FormatSpec *specs, const char *format);
// Prints a compiled format; %p always prints the plain pointer here.
int BS_VsnprintfCompiled(const FormatSpec *specs, char *buf, uint32_t size, va_list args);
int BS_SnprintfCompiled(const FormatSpec *specs, char *buf, uint32_t size, ...);
int BS_SprintfCompiled(const FormatSpec *specs, char *buf, ...);
