// Key decoder of the line editor: folds the escape sequences that terminals
// send for cursor keys (VT100 "ESC [ x" and the DOS-style 0xE0 prefix) into
// single key codes, one input byte at a time.
#pragma once

#include <cstdint>

enum : int {
    EXCHAR_NONE = 257,  // inside a sequence (or a dropped one): no key yet
    EXCHAR_UP = 258,
    EXCHAR_DOWN = 259,
    EXCHAR_LEFT = 260,
    EXCHAR_RIGHT = 261,
    EXCHAR_HOME = 262,
    EXCHAR_END = 263,
};

// Feeds one byte. A byte that starts or continues a sequence gives
// EXCHAR_NONE; the last byte of a sequence gives its key code; any other
// byte in state 0 comes back unchanged. A byte that breaks a sequence resets
// the state and is dropped (EXCHAR_NONE).
int EXCHAR_Decode(uint32_t *state, uint8_t byte);
inline void EXCHAR_Reset(uint32_t *state) { *state = 0; }
