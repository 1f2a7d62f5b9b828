// Renders arbitrary page text and compares it with a plain splitter built on
// std::string, so tag search, trimming and the unclosed-tag rule agree.
#include "web/drp.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// The return value is the number given at registration: 0 for "k" lets the page go on, 1 for
// "stop" ends it there, which Reference mirrors with its break.
int Echo(DrpRegistry *, DrpSlice key, DrpPage *w, void *ctx, uintptr_t user)
{
    DRP_Write(w, "[", 1, ctx);
    DRP_Write(w, key.text, key.length, ctx);
    DRP_Write(w, "]", 1, ctx);
    return static_cast<int>(user);
}

std::string Trim(std::string s)
{
    const char *blanks = " \t\r\n";
    const size_t b = s.find_first_not_of(blanks);
    // Past this check a non-blank character exists, so find_last_not_of below cannot return npos.
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::string Reference(const std::string &text)
{
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t open = text.find("<?cgi", pos);
        if (open == std::string::npos) {
            out += text.substr(pos);
            break;
        }
        out += text.substr(pos, open - pos);
        const size_t start = open + 5;
        // The search starts after the opening tag, so "<?cgi?>" yields an empty key and takes the
        // error branch.
        const size_t close = text.find("?>", start);
        const std::string key =
            Trim(text.substr(start, close == std::string::npos ? std::string::npos : close - start));
        // An unclosed tag takes the rest of the text as its key and ends the loop: "a<?cgi k" has
        // its tag at 1, key text from 6, and gives "a[k]".
        pos = close == std::string::npos ? text.size() : close + 2;
        if (key == "k" || key == "stop") {
            out += "[" + key + "]";
            if (key == "stop") break;
        } else {
            // An unknown key leaves this message, trailing space included, and rendering continues
            // after the tag.
            out += "Can't get drp key: " + key + " ";
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static DrpRegistry *reg = [] {
        DrpRegistry *r = DRP_Create("<?cgi", "?>");
        DRP_AddKey(r, "k", Echo, 0);
        DRP_AddKey(r, "stop", Echo, 1);
        return r;
    }();
    static std::string path = [] {
        char tmpl[] = "/tmp/drp-fuzz-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        return std::string(tmpl);
    }();
    const std::string text(reinterpret_cast<const char *>(data), size);
    // Mode "wb" truncates the file shared by all inputs, so a shorter input leaves no earlier
    // bytes behind.
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    DrpPage *page = DRP_RenderFile(reg, path.c_str(), nullptr);
    if (!page) abort();
    std::string got(DRP_PageLength(page), '\0');
    if (!got.empty() &&
        DRP_ReadPage(page, got.data(), static_cast<uint32_t>(got.size())) != static_cast<int>(got.size())) {
        abort();
    }
    DRP_FreePage(page);
    if (got != Reference(text)) abort();
    return 0;
}
