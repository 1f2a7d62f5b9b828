// Section-file text from disk through the reader and the writer: nothing may
// read past the text or crash, and what the writer makes of a file must read
// back to the same text (the writer's output is a fixed point of the reader).
// The one exception is a CR inside a line, which the reader keeps while a
// line feed follows somewhere but splits at in the file's last line; the
// setters refuse it, only a file read from disk can hold one.
#include "framework/cff_utl.h"

#include <cstdlib>
#include <string>

namespace {

int _append(const char *text, void *user)
{
    static_cast<std::string *>(user)->append(text);
    return 0;
}

std::string _print(Cff *cff)
{
    std::string out;
    cff->ops->print(cff, _append, &out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 8192) return 0;
    // The first byte picks the sorted flag; the rest is the file (cut at a NUL).
    uint32_t flags = (data[0] & 1) ? CFF_FLAG_SORTED : 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    Cff *cff = CFF_OpenText(text.c_str(), flags);
    if (!cff) return 0;
    std::string once = _print(cff);
    char small[37];
    CFF_ToBuffer(cff, small, sizeof(small));
    CFF_Close(cff);

    Cff *again = CFF_OpenText(once.c_str(), flags);
    if (!again) std::abort();
    bool lone_cr = false;
    for (size_t i = 0; i < once.size(); ++i)
        if (once[i] == '\r' && (i + 1 == once.size() || once[i + 1] != '\n')) lone_cr = true;
    if (!lone_cr && _print(again) != once) std::abort();
    CFF_Close(again);
    return 0;
}
