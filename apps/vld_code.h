// Validation codes and their pictures: a store of short-lived codes (4
// characters, one minute of life, one check each) under random 32-bit ids,
// and a drawer that renders text from a built-in stroke font as a 24-bit
// BMP, each character in its own cell, turned and coloured at random.
//
// The store takes no lock: its owner calls it from one thread.
#pragma once

#include "base/hash_utl_create.h"
#include "base/nap_utl.h"

#include <cstdint>

enum : uint32_t {
    VLD_CODE_LEN = 4,
    VLD_CODE_LIFE = 60,      // seconds a code may be checked
    VLD_PURGE_INTERVAL = 4,  // seconds between two purges of a full store
    VLD_CELL_WIDTH = 32,     // the validation picture's cells
    VLD_CELL_HEIGHT = 32,
    VLD_BMP_HEAD_SIZE = 54,    // file header and information header
    VLD_PICTURE_SIZE = 12342,  // the validation picture: 54 + 128 x 32 x 3
    VLD_CLIENT_CODES = 16,     // codes one client address holds; a new one drops its oldest
};

// The 25 characters codes are made of, in font order.
constexpr const char VLD_ALPHABET[] = "0123456789AEFHIKLMNTVWXYZ";

struct VldPicOptions {
    uint32_t pen;  // half-width of a stroke in pixels, and the shift's margin
    uint32_t flags;
    uint8_t shrink_x_low, shrink_x_high;  // percent
    uint8_t shrink_y_low, shrink_y_high;
    uint8_t turn;  // largest rotation, whole degrees
};

enum : uint32_t {
    VLD_FLAG_NOISE = 1,
    VLD_FLAG_SHIFT = 2,
    VLD_FLAG_COLOUR = 4,  // a random dark colour per character; black without
};

// What the validation picture is drawn with.
constexpr VldPicOptions VLD_PICTURE_OPTIONS = {1, VLD_FLAG_COLOUR, 0, 0, 0, 0, 10};

struct VldCodeEntry {
    HashNode node;
    uint32_t id;  // never 0
    uint64_t created;
    char code[VLD_CODE_LEN + 1];
    // The client address the code was made for (0: none), and its place
    // among that client's codes, oldest first.
    uint32_t client;
    VldCodeEntry *client_prev, *client_next;
};

struct VldCodeStore {
    uint32_t capacity;
    uint32_t last_purge;  // seconds since 1970
    Nap *entries;
    HashTable *index;  // by id
    // Injectable sources: the clock in seconds since 1970 and the values
    // behind ids and code characters. Null: the system clock and RANDOM_GetU32.
    int64_t (*now)(void *user);
    uint32_t (*random)(void *user);
    void *user;
    void *clients;  // each client address's codes (see VLD_CLIENT_CODES)
};

// Null for a capacity of 3 or less, or no memory.
VldCodeStore *VLD_Create(uint32_t capacity);
void VLD_Destroy(VldCodeStore *store);  // null ignored
// Forgets every code, as a new store would hold none: the clock, the random
// source and the capacity stay. Null ignored.
void VLD_Clear(VldCodeStore *store);
// Replaces the clock and the random source (either may be null).
void VLD_SetSources(VldCodeStore *store, int64_t (*now)(void *), uint32_t (*random)(void *), void *user);

// A new code id, 0 when the store is full (see the purge rule in the .cpp).
uint32_t VLD_NewCode(VldCodeStore *store);
// The same for a client address (0: none): a client that already holds
// VLD_CLIENT_CODES codes loses its oldest, so that one client cannot fill
// the store for everyone.
uint32_t VLD_NewCodeFor(VldCodeStore *store, uint32_t client);
// The picture of a new code for *id (0: a new id first, written back),
// or null. An id the store does not hold gets an entry under that id.
uint8_t *VLD_MakePicture(VldCodeStore *store, uint32_t *id);
// The same with a new id made for a client address (see VLD_NewCodeFor).
uint8_t *VLD_MakePictureFor(VldCodeStore *store, uint32_t *id, uint32_t client);
// Codes the store holds for a client address.
uint32_t VLD_ClientCodes(const VldCodeStore *store, uint32_t client);
void VLD_FreePicture(uint8_t *picture);  // null ignored
// Size of a picture's file, from its header.
uint32_t VLD_PictureSize(const uint8_t *picture);

enum : int {
    VLD_OK = 0,
    VLD_WRONG = 1,
    VLD_EXPIRED = 2,
    VLD_NO_CODE = 3,
};
// Checks text against the code of id, ignoring case, and removes the code
// whatever the answer: VLD_OK, VLD_WRONG, VLD_EXPIRED (older than 60 s), or
// VLD_NO_CODE (also for a null store or text).
int VLD_Verify(VldCodeStore *store, uint32_t id, const char *text);

// Draws text in cells of a x b pixels: a heap BMP, or null for an empty
// text, a zero or too large size, or no memory. Characters outside the
// alphabet leave their cell white.
uint8_t *VLD_DrawText(const char *text, uint32_t a, uint32_t b, const VldPicOptions *options);
// The validation picture of a code (what VLD_MakePicture sends): the same
// BMP size and format as VLD_DrawText, drawn to be read by people and not
// by matching cells against the font: glyphs of varied size, slant, turn,
// height and spacing, bent by waves, crossed by lines, with noise.
uint8_t *VLD_DrawCode(const char *text, uint32_t a, uint32_t b);
// All 25 characters in one picture.
uint8_t *VLD_DrawAlphabet(uint32_t a, uint32_t b, const VldPicOptions *options);
// Writes the picture to a file, making missing directories: 0; -11 null
// picture; -5 the file cannot be opened; -28 a short write.
int VLD_SavePicture(const uint8_t *picture, const char *path);
