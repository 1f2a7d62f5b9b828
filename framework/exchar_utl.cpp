/*
 * Decodes cursor-key sequences with a transition table: a row maps a state and an input byte to
 * the next state and the code returned, and the caller keeps the state between bytes.
 */
#include "framework/exchar_utl.h"

namespace {

struct Row {
    uint8_t state;
    uint8_t byte;
    uint8_t next;
    int out;
};

// Searched in order; the first row with the state and byte wins.
constexpr Row kRows[] = {
    {0, 0x1B, 1, EXCHAR_NONE}, {1, '[', 2, EXCHAR_NONE},  {2, 'A', 0, EXCHAR_UP},    {2, 'B', 0, EXCHAR_DOWN},
    {2, 'C', 0, EXCHAR_RIGHT}, {2, 'D', 0, EXCHAR_LEFT},  {2, '1', 3, EXCHAR_NONE},  {3, '~', 0, EXCHAR_HOME},
    {2, '4', 4, EXCHAR_NONE},  {4, '~', 0, EXCHAR_END},   {0, 0xE0, 5, EXCHAR_NONE}, {5, 'H', 0, EXCHAR_UP},
    {5, 'P', 0, EXCHAR_DOWN},  {5, 'K', 0, EXCHAR_LEFT},  {5, 'M', 0, EXCHAR_RIGHT}, {5, 'G', 0, EXCHAR_HOME},
    {5, 'O', 0, EXCHAR_END},   {0, 0x01, 0, EXCHAR_HOME}, {0, 0x9A, 0, EXCHAR_NONE},
};
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 19);

}  // namespace

int EXCHAR_Decode(uint32_t *state, uint8_t byte)
{
    // The bytes ESC [ A take the state from 0 to 1, 2 and back to 0, giving 257, 257 and 258.
    for (const Row &r : kRows) {
        if (r.state == *state && r.byte == byte) {
            *state = r.next;
            return r.out;
        }
    }
    if (*state == 0) return byte;
    *state = 0;
    // An ESC inside a sequence ends here too: it is dropped and starts no new one.
    return EXCHAR_NONE;
}
