// XML configuration text through the reader and the writer: nothing may read
// past the text, crash or hang, and what the writer makes of a document must
// read back to the same document (the writer's output is a fixed point).
// The exception is a document holding a name or value the setters refuse
// (both quote kinds, a control character): only a file read from disk can
// hold one, and the writer cannot give it back.
#include "base/string_utl.h"
#include "fuzz/common/scratch.h"
#include "framework/xml_cfg.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The reader takes a path; one scratch file per fuzzing process, removed at
// exit.
struct Scratch {
    std::string path;
    Scratch() { path = FUZZ_ScratchPath("doc.xml"); }
    ~Scratch() { unlink(path.c_str()); }
};

const char *_scratch()
{
    static Scratch scratch;
    return scratch.path.c_str();
}

void _write(const std::string &text)
{
    FILE *f = std::fopen(_scratch(), "wb");
    if (!f) std::abort();
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
    std::fclose(f);
}

std::string _text(XmlcDoc *doc)
{
    VBufString *s = XMLC_ToString(doc);
    if (!s) std::abort();
    std::string out(STRING_Get(s), STRING_GetLength(s));
    STRING_Delete(s);
    return out;
}

int _key_ok(MkvMark *, MkvKey *key, void *) { return XMLC_IsNameOk(key->name) && XMLC_IsValueOk(key->value) ? 0 : -1; }

// Whether everything in the tree is something the setters would accept.
int _mark_ok(MkvMark *, MkvMark *child, void *)
{
    if (!XMLC_IsNameOk(child->name)) return -1;
    if (XMLC_WalkKeys(child, _key_ok, nullptr) < 0) return -1;
    return XMLC_WalkMarks(child, _mark_ok, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 8192) return 0;
    // The first byte picks the sorted flag; the rest is the file.
    uint8_t sorted = data[0] & 1;
    _write(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
    XmlcDoc *doc = _XMLC_Parse(_scratch(), sorted, 1);
    if (!doc) return 0;
    std::string once = _text(doc);
    bool writable = XMLC_WalkMarks(&doc->root, _mark_ok, nullptr) == 0;
    XMLC_Close(doc);
    if (!writable) return 0;

    _write(once);
    XmlcDoc *again = _XMLC_Parse(_scratch(), sorted, 1);
    if (!again) std::abort();
    if (_text(again) != once) std::abort();
    XMLC_Close(again);
    return 0;
}
