// Chunked bodies and raw header blocks from outside. A chunked body must
// decode to the same data and result however it is cut into pieces; a raw
// head must build into lines that are exactly the lines it parsed, so a
// relayed head never carries a line the parser did not see.
#include "sys/http_head_raw.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Sink {
    std::string out;
    int ends;
};

int _sink(const char *data, uint32_t len, void *user)
{
    Sink *s;
    std::memcpy(&s, user, sizeof(s));
    if (!data) {
        if (len) abort();
        s->ends++;
    } else {
        if (!len) abort();
        s->out.append(data, len);
    }
    return 0;
}

// Decodes body in pieces of the given sizes (cycled); the last result.
int _decode(const std::vector<char> &body, const std::vector<size_t> &sizes, Sink *s)
{
    char user[16] = {};
    std::memcpy(user, &s, sizeof(s));
    HttpChunkDecoder *d = HTTP_CreateChunkDecoder(_sink, user);
    if (!d) abort();
    int rc = -21;
    size_t at = 0, k = 0;
    while (at < body.size()) {
        size_t n = sizes.empty() ? body.size() : sizes[k++ % sizes.size()];
        if (n > body.size() - at) n = body.size() - at;
        std::vector<char> piece(body.begin() + at, body.begin() + at + n);  // exact size
        uint32_t used = 0;
        rc = HTTP_DecodeChunked(d, piece.data(), static_cast<uint32_t>(n), &used);
        if (used > n) abort();
        if (rc != -21) break;
        if (used != n) abort();
        at += n;
    }
    HTTP_DestroyChunkDecoder(d);
    return rc;
}

void _chunked(const uint8_t *data, size_t size)
{
    if (size < 2) return;
    std::vector<size_t> sizes = {static_cast<size_t>(data[0] % 16 + 1), static_cast<size_t>(data[1] % 64 + 1)};
    std::vector<char> body(data + 2, data + size);
    Sink whole{{}, 0}, cut{{}, 0}, bytes{{}, 0};
    const int rc = _decode(body, {}, &whole);
    if (rc == 0 && whole.ends != 1) abort();
    if (rc != 0 && whole.ends != 0) abort();
    if (_decode(body, sizes, &cut) != rc || cut.out != whole.out || cut.ends != whole.ends) abort();
    if (body.size() <= 2048 && (_decode(body, {1}, &bytes) != rc || bytes.out != whole.out)) abort();
}

void _raw(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    std::vector<char> buf(text, text + size);  // exact size
    HttpRawHead raw;
    HTTP_RAW_Init(&raw);
    if (HTTP_RAW_Parse(&raw, buf.data(), static_cast<uint32_t>(buf.size())) != 0) abort();
    HTTP_RAW_GetField(&raw, "Host");
    HTTP_RAW_GetBodyType(&raw);
    std::vector<std::string> parsed;
    LIST_FOREACH(&raw.lines, node)
    {
        const auto *f = LIST_ENTRY(node, const HttpRawField, node);
        parsed.push_back(std::string(f->name.ptr, f->name.len) + ": " +
                         (f->value.ptr ? std::string(f->value.ptr, f->value.len) : std::string()));
    }
    const int room = static_cast<int>(size % 512) + 1;
    std::vector<char> out(static_cast<size_t>(room));
    const int n = HTTP_RAW_Build(&raw, out.data(), room);
    if (n > room) abort();
    if (n > 0) {
        std::string built(out.data(), static_cast<size_t>(n));
        if (built.size() < 4 || built.compare(built.size() - 2, 2, "\r\n") != 0) abort();
        size_t at = built.find("\r\n") + 2;
        size_t next = 0;
        while (at < built.size() - 2) {
            const size_t e = built.find("\r\n", at);
            const std::string line = built.substr(at, e - at);
            while (next < parsed.size() && parsed[next] != line) next++;
            if (next == parsed.size()) abort();  // a line the parser never saw
            next++;
            at = e + 2;
        }
    }
    HTTP_RAW_Clear(&raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 8192) return 0;
    if (data[0] & 1)
        _raw(data + 1, size - 1);
    else
        _chunked(data + 1, size - 1);
    return 0;
}
