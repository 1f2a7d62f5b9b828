#include "web/ws_trans.h"

#include "base/err_utl.h"
#include "base/ic_bs.h"
#include "framework/sysinfo.h"
#include "web/ws_event.h"
#include "web/ws_vhost.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <strings.h>

namespace {

constexpr int kMbufType = 2;
constexpr uint32_t kChunkTrailerState = 3;  // the decoder skips trailer fields

// What a refused client reads beside the status line.
constexpr const char *kTextMalformed = "Malformed request head.\r\n";
constexpr const char *kTextLongHead = "Request head over 2048 bytes.\r\n";
constexpr const char *kTextLongLine = "Request line over 2048 bytes.\r\n";
constexpr const char *kTextVersion = "Only HTTP/1.x is served.\r\n";
constexpr const char *kTextFraming = "Request body length unclear: send one Content-Length, or chunked alone.\r\n";
constexpr const char *kTextCoding = "Transfer coding not supported: send chunked alone.\r\n";
constexpr const char *kTextTooLarge = "Request body too large.\r\n";
constexpr const char *kTextNotTaken = "This target takes no request body.\r\n";
constexpr const char *kTextChunks = "Malformed chunked request body.\r\n";
constexpr const char *kTextTimeOut = "Request not complete within the time allowed.\r\n";

FsmDef *g_def = nullptr;

WsTrans *_owner(Fsm *fsm) { return static_cast<WsTrans *>(fsm->user); }
int _state(const WsTrans *t) { return t->fsm.state; }
void _set_state(WsTrans *t, int state) { FSM_SetState(&t->fsm, state); }

void _err(const WsTrans *t, const char *text)
{
    if (t->instance->debug & WS_DEBUG_ERR) IC_Print(IC_LEVEL_DEBUG, "%s", text);
}

// A decimal length with optional blanks around it. 0 with the value, -1 when
// the text is not a number.
int _parse_length(const char *v, uint64_t *out)
{
    while (*v == ' ' || *v == '\t') v++;
    uint64_t n = 0;
    const char *digits = v;
    for (; *v >= '0' && *v <= '9'; v++) {
        // Saturate: anything past 32 bits is refused by the callers anyway.
        if (n < (uint64_t{1} << 40)) n = n * 10 + static_cast<uint64_t>(*v - '0');
    }
    if (v == digits) return -1;
    while (*v == ' ' || *v == '\t') v++;
    if (*v) return -1;
    *out = n;
    return 0;
}

// Reads up to budget bytes in host reads of at most 1024 (through the
// caller's chunk of that size), until the budget is used or the host would
// block. 0 with the count, or -1 when the peer closed, the read failed or
// memory ran out.
int _read(WsTrans *t, uint32_t budget, uint32_t *got, uint8_t *chunk)
{
    *got = 0;
    while (*got < budget) {
        const uint32_t want = std::min<uint32_t>(budget - *got, WS_READ_CHUNK);
        const int r = WS_Conn_Read(t->conn, chunk, want);
        if (r == WS_CONN_AGAIN) return 0;
        if (r <= 0 || static_cast<uint32_t>(r) > want) return -1;
        if (!(t->flags & WS_TRANS_DISCARD_BODY)) {
            if (!t->recv_buf) {
                t->recv_buf = MBUF_CreateFromBuf(0, chunk, static_cast<uint32_t>(r), kMbufType);
                if (!t->recv_buf) return -1;
            } else if (MBUF_AppendData(t->recv_buf, chunk, static_cast<uint32_t>(r)) != 0) {
                return -1;
            }
        }
        *got += static_cast<uint32_t>(r);
    }
    return 0;
}

uint32_t _held(const WsTrans *t) { return t->recv_buf ? MBUF_GetLength(t->recv_buf) : 0; }

void _drop_recv_buf(WsTrans *t)
{
    if (t->recv_buf) MBUF_Free(t->recv_buf);
    t->recv_buf = nullptr;
}

// A coding name, blanks around it allowed, any case (RFC 9112 7).
bool _is_coding(const char *v, const char *end, const char *name)
{
    while (v < end && (*v == ' ' || *v == '\t')) v++;
    while (end > v && (end[-1] == ' ' || end[-1] == '\t')) end--;
    const size_t n = strlen(name);
    return static_cast<size_t>(end - v) == n && strncasecmp(v, name, n) == 0;
}

// How the head frames the request body (RFC 9112 6): 0 with the declared
// length (0 when none) or a chunked body, else the status to refuse it with.
// Every Content-Length must be one decimal number and all must agree; a
// Transfer-Encoding is taken as chunked alone, from HTTP/1.1, never beside a
// length (6.1, 6.3): guessing would read the rest of the body as a request
// of its own. Codings under chunked are not decoded here (501).
uint32_t _framing(HttpHead *req, uint32_t *length, bool *chunked)
{
    *length = 0;
    *chunked = false;
    bool seen = false;
    uint64_t declared = 0;
    uint32_t codings = 0;
    const char *coding = "";
    for (HttpHeadField *f = HTTP_GetNextField(req, nullptr); f; f = HTTP_GetNextField(req, f)) {
        if (strcasecmp(f->name, "Transfer-Encoding") == 0) {
            codings++;
            coding = f->value ? f->value : "";
            continue;
        }
        if (strcasecmp(f->name, "Content-Length") != 0) continue;
        uint64_t n = 0;
        if (_parse_length(f->value, &n) != 0 || (seen && n != declared)) return 400;
        seen = true;
        declared = n;
    }
    if (codings != 0) {
        // Two fields name chunked twice at least, or chunked under another.
        if (seen || codings > 1 || HTTP_GetVersion(req) != HTTP_VER_11) return 400;
        const char *end = coding + strlen(coding);
        if (_is_coding(coding, end, "chunked")) {
            *chunked = true;
            return 0;
        }
        // Chunked last and only once: codings of their own under it.
        uint32_t chunks = 0;
        bool last = false;
        for (const char *p = coding; p <= end;) {
            const char *comma = static_cast<const char *>(memchr(p, ',', static_cast<size_t>(end - p)));
            const char *e = comma ? comma : end;
            last = _is_coding(p, e, "chunked");
            chunks += last ? 1 : 0;
            p = e + 1;
        }
        return last && chunks == 1 ? 501 : 400;
    }
    // Bodies of 4 GiB or more cannot be counted here.
    if (declared > UINT32_MAX) return 413;
    *length = static_cast<uint32_t>(declared);
    return 0;
}

// The reply of a refusal: the status, and why as plain text.
void _set_refusal(WsTrans *t, uint32_t code, const char *text)
{
    HttpHead *resp = t->resp_head;
    if (t->body) MBUF_Free(t->body);
    t->body = nullptr;
    WS_Trans_SetStatus(t, HTTP_GetStatusIndex(code), 1);
    // The table's line names methods; the code is about codings.
    if (code == 501) HTTP_SetReason(resp, "Not Implemented");
    if (!text || WS_Trans_AppendString(t, text) != 0) return;
    while (HTTP_GetHeadField(resp, "Content-Length")) HTTP_DelHeadField(resp, "Content-Length");
    HTTP_SetContentLength(resp, strlen(text));
    while (HTTP_GetHeadField(resp, "Content-Type")) HTTP_DelHeadField(resp, "Content-Type");
    HTTP_SetHeadField(resp, "Content-Type", "text/plain");
    WS_Trans_EndBody(t);
}

// Answers code (unless a status is decided already, or force replaces one
// not yet sent) without reading further, and ends the connection after it:
// what follows is not read, so it cannot be told apart from a next request.
// The host lets the client read the answer before the end, however much of
// the request it is still sending.
int _refuse(WsTrans *t, const char *log, uint32_t code, const char *text, bool force = false)
{
    _err(t, log);
    _drop_recv_buf(t);
    t->content_length = 0;
    t->body_left = 0;
    t->head_got = 0;
    t->flags |= WS_TRANS_CLOSE;
    t->conn->linger = true;
    WS_Conn_ArmDeadline(t->conn, 0);
    if (_state(t) < WS_S_BUILD_HEAD && (force || !(t->flags & WS_TRANS_STATUS_SET))) _set_refusal(t, code, text);
    WS_Trans_StartReply(t);
    return 0;
}

// Decoded chunk data, into the receive buffer unless the body is dropped;
// (null, 0) at the body's end. Non-zero refuses the rest.
int _chunk_data(const char *data, uint32_t length, void *user)
{
    WsTrans *t;
    memcpy(&t, user, sizeof(t));
    if (!data) {
        t->body_left = 0;
        return 0;
    }
    // As for a declared length: what cannot be counted is not taken.
    if (length > UINT32_MAX - t->content_length) {
        t->chunk_refusal = 413;
        return -1;
    }
    t->content_length += length;
    if (t->flags & WS_TRANS_DISCARD_BODY) return 0;
    if (!t->recv_buf) {
        t->recv_buf = MBUF_CreateFromBuf(0, data, length, kMbufType);
        return t->recv_buf ? 0 : -1;
    }
    return MBUF_AppendData(t->recv_buf, data, length) == 0 ? 0 : -1;
}

// Feeds raw body bytes to the chunk decoder: 0, or the status to refuse
// the request with. Trailer fields are skipped within a head's bound.
uint32_t _feed_chunks(WsTrans *t, const char *data, uint32_t length)
{
    if (t->chunks->state == kChunkTrailerState) {
        t->trailer_got += length;
        if (t->trailer_got > WS_HEAD_MAX) return 400;
    }
    uint32_t used = 0;
    const int rc = HTTP_DecodeChunked(t->chunks, data, length, &used);
    if (rc == 0 || rc == RC_NOT_COMPLETE) return 0;
    return t->chunk_refusal ? t->chunk_refusal : 400;
}

// Reads a chunked body on through the decoder, within one event's budget:
// 0 (body_left is 0 once the body has ended), -1 when the connection failed,
// or the status to refuse the request with.
int _read_chunked(WsTrans *t, uint8_t *chunk)
{
    uint32_t budget = WS_HEAD_READ_BUDGET;
    while (budget != 0 && t->body_left != 0) {
        const uint32_t want = std::min<uint32_t>(budget, WS_READ_CHUNK);
        const int r = WS_Conn_Read(t->conn, chunk, want);
        if (r == WS_CONN_AGAIN) return 0;
        if (r <= 0 || static_cast<uint32_t>(r) > want) return -1;
        budget -= static_cast<uint32_t>(r);
        if (const uint32_t refusal = _feed_chunks(t, reinterpret_cast<const char *>(chunk), static_cast<uint32_t>(r)))
            return static_cast<int>(refusal);
    }
    return 0;
}

// RFC 9110 5.6.2.
bool _is_tchar(unsigned char c)
{
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
           (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// No control byte but the tab: a NUL, CR or LF inside a line reads
// differently in every program the request passes through.
bool _is_line_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

bool _line_bytes_ok(const char *p, const char *end)
{
    for (; p < end; p++)
        if (!_is_line_byte(static_cast<unsigned char>(*p))) return false;
    return true;
}

// A field line: a token right before its colon (RFC 9112 5.1), never
// folded or begun with a blank (5.2), and a value of line bytes.
bool _field_line_ok(const char *p, const char *end, uint32_t *hosts)
{
    const char *name = p;
    while (p < end && _is_tchar(static_cast<unsigned char>(*p))) p++;
    if (p == name || p == end || *p != ':') return false;
    if (p - name == 4 && strncasecmp(name, "Host", 4) == 0) ++*hosts;
    return _line_bytes_ok(p + 1, end);
}

bool _is_digit(char c) { return c >= '0' && c <= '9'; }

// A byte of a request target: no blank and no control byte.
bool _is_target_byte(char c) { return static_cast<unsigned char>(c) > ' ' && c != 0x7f; }

// The request line as RFC 9112 3 writes it: method SP request-target SP
// HTTP-version, one space each, nothing around them: a line that a lenient
// reader splits at other blanks reads differently in another program. 0, or
// the status to refuse the request with. A minor version above 1 is read as
// 1.1, the highest this server speaks (RFC 9110 2.5); another major version
// is refused (505).
uint32_t _request_line_status(WsTrans *t, const char *p, const char *end)
{
    const char *method = p;
    while (p < end && _is_tchar(static_cast<unsigned char>(*p))) p++;
    if (p == method || p == end || *p != ' ') return 400;
    const char *target = ++p;
    while (p < end && _is_target_byte(*p)) p++;
    if (p == target || p == end || *p != ' ') return 400;
    p++;
    if (end - p != 8 || memcmp(p, "HTTP/", 5) != 0 || !_is_digit(p[5]) || p[6] != '.' || !_is_digit(p[7])) return 400;
    if (p[5] != '1') return 505;
    if (p[7] > '1') HTTP_SetVersion(t->req_head, HTTP_VER_11);
    return 0;
}

// The head as RFC 9112 frames a request, where the parser is lenient: every
// line ends with CRLF (a bare CR or LF would hide a field from us that
// another program sees, or the reverse), a sound request line and field
// lines, and one Host field, which HTTP/1.1 requires (3.2). 0, or the
// status to refuse the request with.
uint32_t _head_status(WsTrans *t, const char *text, uint32_t length)
{
    const char *p = text, *end = text + length - 2;  // the blank line left out
    // Empty lines before the request line are skipped (2.2).
    while (p < end && (*p == '\r' || *p == '\n')) p++;
    uint32_t hosts = 0;
    for (bool first = true; p < end; first = false) {
        const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!lf || lf == p || lf[-1] != '\r') return 400;
        if (first) {
            if (const uint32_t status = _request_line_status(t, p, lf - 1)) return status;
        } else if (!_field_line_ok(p, lf - 1, &hosts)) {
            return 400;
        }
        p = lf + 1;
    }
    return hosts == 1 || (hosts == 0 && HTTP_GetVersion(t->req_head) != HTTP_VER_11) ? 0 : 400;
}

int _parse_head(WsTrans *t, const char *text, uint32_t length)
{
    HttpHead *req = t->req_head;
    if (HTTP_ParseHead(req, text, length, HTTP_PARSE_REQUEST) != 0) return -1;
    if (const char *cookie = HTTP_GetHeadField(req, "Cookie")) {
        t->cookies = MIME_Create();
        if (!t->cookies || MIME_ParseRaw(t->cookies, cookie) != 0) return -1;
    }
    if (const char *query = HTTP_GetQuery(req)) {
        t->query = MIME_Create();
        if (!t->query || MIME_ParseForm(t->query, query) != 0) return -1;
    }
    return 0;
}

void _trace_head(const char *text, uint32_t length)
{
    const uint32_t n = std::min<uint32_t>(length, WS_HEAD_MAX);
    auto *copy = new (std::nothrow) char[n + 1];
    if (!copy) return;
    memcpy(copy, text, n);
    copy[n] = '\0';
    WS_MaskHeadForTrace(copy, n);
    IC_Print(IC_LEVEL_DEBUG, "Recv request head:\r\n%s", copy);
    delete[] copy;
}

int _act_err(Fsm *, int) { return RC_ERROR; }

// Moves back's bytes to the end of front and frees back.
void _join(MBuf *front, MBuf *back)
{
    LIST_Splice(&front->segs, &back->segs);
    front->len += back->len;
    back->len = 0;
    MBUF_Free(back);
}

// The head is read and its body framed: the body's deadline, and the plugs
// learn of the request.
int _head_done(WsTrans *t)
{
    // The whole body is due within the body deadline: a client that sends a
    // little now and then must not hold its place for as long as it likes.
    WS_Conn_ArmDeadline(t->conn, t->body_left != 0 ? t->instance->body_timeout.load(std::memory_order_relaxed) : 0);
    _set_state(t, WS_S_RECV_BODY);
    const int rc = WS_Event(t, WS_EVENT_RECV_HEAD_OK);
    if (rc != 0 || t->body_left == 0 || !(t->flags & WS_TRANS_DISCARD_BODY)) return rc;
    // A body that nobody takes is not read: a target that takes none (a
    // file) is refused at once, and a reply decided already (a missing
    // target's 404) goes out at once, not after a body that would only cost
    // the time to read it.
    return _refuse(t, "Http body not taken.\r\n", 413, kTextNotTaken);
}

// A chunked body begins: the bytes that came with the head go through the
// decoder, and the connection ends after the reply.
int _start_chunks(WsTrans *t, const char *tail, uint32_t tail_len)
{
    t->chunks = HTTP_CreateChunkDecoder(_chunk_data, nullptr);
    if (!t->chunks) return RC_NO_MEMORY;
    memcpy(t->chunks->user, &t, sizeof(t));
    t->flags |= WS_TRANS_CLOSE;
    // Bytes after the body may be in flight: the client still reads the reply.
    t->conn->linger = true;
    t->body_left = 1;
    MBuf *raw = t->recv_buf;
    t->recv_buf = nullptr;
    uint32_t refusal = tail_len != 0 ? _feed_chunks(t, tail, tail_len) : 0;
    for (MBufSeg *seg = raw ? MBUF_FirstSeg(raw) : nullptr; seg && !refusal && t->body_left; seg = MBUF_NextSeg(seg))
        if (seg->len != 0) refusal = _feed_chunks(t, reinterpret_cast<const char *>(seg->data), seg->len);
    if (raw) MBUF_Free(raw);
    if (refusal)
        return _refuse(t, "Http chunked body invalid.\r\n", refusal, refusal == 413 ? kTextTooLarge : kTextChunks);
    return _head_done(t);
}

// Reads a head into the transaction's head buffer, where it is parsed in
// place however many reads or events it took to arrive. A head must end
// within the buffer. Once the buffer is full, the rest of the event's read
// budget goes to the receive buffer as the body's first bytes (or a request
// that did not wait for this one's reply).
int _act_recv_head(Fsm *fsm, int)
{
    WsTrans *t = _owner(fsm);
    uint32_t budget = WS_HEAD_READ_BUDGET;
    bool drained = false;
    while (t->head_got < WS_HEAD_MAX) {
        const uint32_t want = std::min<uint32_t>(WS_HEAD_MAX - t->head_got, WS_READ_CHUNK);
        const int r = WS_Conn_Read(t->conn, t->head_in + t->head_got, want);
        if (r == WS_CONN_AGAIN) {
            drained = true;
            break;
        }
        if (r <= 0 || static_cast<uint32_t>(r) > want) {
            _err(t, "Read connection data failed.\r\n");
            return RC_ERROR;
        }
        t->head_got += static_cast<uint32_t>(r);
        budget -= static_cast<uint32_t>(r);
    }
    if (!drained) {
        uint8_t chunk[WS_READ_CHUNK];
        uint32_t got = 0;
        if (_read(t, budget, &got, chunk) != 0) {
            _err(t, "Read connection data failed.\r\n");
            return RC_ERROR;
        }
    }
    if (t->head_got == 0) return 0;
    const uint32_t head_len = HTTP_GetHeadLength(t->head_in, t->head_got);
    if (head_len == 0) {
        if (t->head_got >= WS_HEAD_MAX) {
            // A request line that did not end within the bound is a target
            // too long to take (RFC 9112 3); else the fields are.
            const bool line_ended = memchr(t->head_in, '\n', t->head_got) != nullptr;
            return line_ended ? _refuse(t, "Http head too long.\r\n", 400, kTextLongHead)
                              : _refuse(t, "Http head too long.\r\n", 414, kTextLongLine);
        }
        return 0;
    }
    if (t->instance->debug & WS_DEBUG_PACKET) _trace_head(t->head_in, head_len);
    const uint32_t tail = t->head_got - head_len;
    t->head_got = 0;
    if (_parse_head(t, t->head_in, head_len) != 0)
        return _refuse(t, "Http head parse failed.\r\n", 400, kTextMalformed);
    t->path = HTTP_GetUrlPath(t->req_head);
    if (const uint32_t status = _head_status(t, t->head_in, head_len))
        return _refuse(t, "Http head invalid.\r\n", status, status == 505 ? kTextVersion : kTextMalformed);
    bool chunked = false;
    if (const uint32_t status = _framing(t->req_head, &t->content_length, &chunked)) {
        const char *text = status == 501 ? kTextCoding : status == 413 ? kTextTooLarge : kTextFraming;
        return _refuse(t, "Http body length invalid.\r\n", status, text);
    }
    if (chunked) return _start_chunks(t, t->head_in + head_len, tail);
    if (tail != 0) {
        MBuf *front = MBUF_CreateFromBuf(0, t->head_in + head_len, tail, kMbufType);
        if (!front) return RC_NO_MEMORY;
        if (t->recv_buf) _join(front, t->recv_buf);
        t->recv_buf = front;
    }

    // What follows the declared body belongs to a request sent without
    // waiting for this reply; it is not kept, and the connection ends after
    // the reply so that the client sees the end instead of waiting for an
    // answer that never comes.
    const uint32_t have = _held(t);
    if (have > t->content_length) {
        t->flags |= WS_TRANS_CLOSE;
        if (t->content_length == 0) {
            _drop_recv_buf(t);
        } else {
            MBuf *body = MBUF_SplitHead(t->recv_buf, t->content_length);
            if (!body) return RC_NO_MEMORY;
            _drop_recv_buf(t);
            t->recv_buf = body;
        }
        t->body_left = 0;
    } else {
        t->body_left = t->content_length - have;
    }
    if (t->recv_buf && MBUF_GetLength(t->recv_buf) == 0) _drop_recv_buf(t);
    return _head_done(t);
}

int _act_recv_body(Fsm *fsm, int)
{
    WsTrans *t = _owner(fsm);
    int rc = 0;
    if (t->body_left != 0) {
        uint8_t chunk[WS_READ_CHUNK];
        if (t->chunks) {
            const int r = _read_chunked(t, chunk);
            if (r < 0) return RC_ERROR;
            if (r > 0) {
                return _refuse(t, "Http chunked body invalid.\r\n", static_cast<uint32_t>(r),
                               r == 413 ? kTextTooLarge : kTextChunks);
            }
        } else {
            uint32_t got;
            if (_read(t, t->body_left, &got, chunk) != 0) return RC_ERROR;
            t->body_left -= got;
        }
        if (t->body_left == 0) WS_Conn_ArmDeadline(t->conn, 0);
        if (!t->recv_buf) {
            if (t->body_left) return 0;
        } else if (_held(t) < WS_BODY_PIECE) {
            if (t->body_left) return 0;
            rc = WS_Event(t, WS_EVENT_RECV_BODY);
        } else {
            rc = WS_Event(t, WS_EVENT_RECV_BODY);
            if (rc == 0 && t->body_left) return 0;
            if (rc == 0 && t->recv_buf) rc = WS_Event(t, WS_EVENT_RECV_BODY);
        }
    } else if (_held(t) != 0) {
        const bool large = _held(t) >= WS_BODY_PIECE;
        rc = WS_Event(t, WS_EVENT_RECV_BODY);
        if (rc == 0 && large && t->recv_buf) rc = WS_Event(t, WS_EVENT_RECV_BODY);
    }
    if (rc != 0) return RC_ERROR;
    if (t->flags & WS_TRANS_STATUS_SET)
        WS_Trans_StartReply(t);
    else
        _set_state(t, WS_S_RECV_BODY_OK);
    return 0;
}

int _act_request_complete(Fsm *fsm, int)
{
    WsTrans *t = _owner(fsm);
    _set_state(t, WS_S_PREPARE_HEAD);
    WS_Conn_SetEvent(t->conn, 0);
    return WS_Event(t, WS_EVENT_RECV_BODY_OK) != 0 ? RC_ERROR : 0;
}

int _act_build_head(Fsm *fsm, int)
{
    WsTrans *t = _owner(fsm);
    HTTP_SetVersion(t->resp_head, HTTP_VER_11);
    if (WS_Event(t, WS_EVENT_PRE_BUILD_HEAD) != 0) return RC_ERROR;
    if (t->flags & WS_TRANS_CLOSE) HTTP_SetKeepAlive(t->resp_head, 0);
    uint32_t len = 0;
    char *text = HTTP_BuildHead(t->resp_head, HTTP_PARSE_RESPONSE, &len);
    if (!text) return RC_NO_MEMORY;
    t->head_text = text;
    t->head_len = len;
    t->head_sent = 0;
    _set_state(t, WS_S_SEND_HEAD);
    return 0;
}

bool _zero_length_reply(WsTrans *t)
{
    const char *v = HTTP_GetKnownField(t->resp_head, HTTP_FIELD_CONTENT_LENGTH);
    uint64_t n;
    return v && _parse_length(v, &n) == 0 && n == 0;
}

int _act_send_head(Fsm *fsm, int)
{
    WsTrans *t = _owner(fsm);
    if (t->head_sent < t->head_len) {
        const int r = WS_Conn_Write(t->conn, t->head_text + t->head_sent, t->head_len - t->head_sent);
        if (r == WS_CONN_AGAIN) return 0;
        if (r < 0 || static_cast<uint32_t>(r) > t->head_len - t->head_sent) return RC_ERROR;
        t->head_sent += static_cast<uint32_t>(r);
        if (t->head_sent < t->head_len) return 0;
    }
    // A HEAD reply is the head a GET would get, without its body: the client
    // reads no body after it.
    if (HTTP_GetMethod(t->req_head) == HTTP_METHOD_HEAD || _zero_length_reply(t))
        _set_state(t, WS_S_SEND_BODY_OK);
    else
        _set_state(t, WS_S_BUILD_BODY);
    return 0;
}

// The unsent rest of the head, written alone. 0 when none is left.
int _write_head_rest(WsTrans *t)
{
    t->flags &= ~WS_TRANS_HEAD_HELD;
    while (t->head_sent < t->head_len) {
        const uint32_t rest = t->head_len - t->head_sent;
        const int r = WS_Conn_Write(t->conn, t->head_text + t->head_sent, rest);
        if (r == WS_CONN_AGAIN) return WS_CONN_AGAIN;
        if (r <= 0 || static_cast<uint32_t>(r) > rest) return RC_ERROR;
        t->head_sent += static_cast<uint32_t>(r);
    }
    return 0;
}

// Held, the head goes out in the write of the first body bytes: a small
// reply then costs the connection one write, not two.
int _act_hold_head(Fsm *fsm, int event)
{
    WsTrans *t = _owner(fsm);
    const bool bodyless = HTTP_GetMethod(t->req_head) == HTTP_METHOD_HEAD || _zero_length_reply(t);
    if (t->head_sent != 0 || bodyless) return _act_send_head(fsm, event);
    t->flags |= WS_TRANS_HEAD_HELD;
    _set_state(t, WS_S_BUILD_BODY);
    return 0;
}

int _act_build_body(Fsm *fsm, int)
{
    WsTrans *t = _owner(fsm);
    // The rest of a head that met a full connection goes before anything else.
    if (!(t->flags & WS_TRANS_HEAD_HELD) && t->head_sent < t->head_len) {
        const int r = _write_head_rest(t);
        if (r == WS_CONN_AGAIN) return 0;
        if (r != 0) return RC_ERROR;
    }
    for (int round = 0; round < 2; round++) {
        if (t->body) {
            _set_state(t, WS_S_FORMAT_BODY);
            return 0;
        }
        if (t->flags & WS_TRANS_BODY_END) {
            const int r = _write_head_rest(t);
            if (r == WS_CONN_AGAIN) {
                WS_Conn_SetEvent(t->conn, WS_CONN_WRITE);
                return 0;
            }
            if (r != 0) return RC_ERROR;
            _set_state(t, WS_S_SEND_BODY_OK);
            return 0;
        }
        if (round == 0) {
            const int rc = WS_Event(t, WS_EVENT_BUILD_BODY);
            if (rc != 0) return rc;
        }
    }
    WS_Conn_SetEvent(t->conn, 0);
    return 0;
}

int _act_format_body(Fsm *fsm, int)
{
    WsTrans *t = _owner(fsm);
    const int rc = WS_Event(t, WS_EVENT_FORMAT_BODY);
    if (rc == 0) _set_state(t, WS_S_SEND_BODY);
    return rc;
}

int _act_send_body(Fsm *fsm, int)
{
    WsTrans *t = _owner(fsm);
    uint32_t written = 0;
    if (t->head_sent < t->head_len) {
        // The head joins the first body bytes where their segment has room
        // in front and is not shared with another buffer.
        const uint32_t rest = t->head_len - t->head_sent;
        MBufSeg *first = t->body ? MBUF_FirstSeg(t->body) : nullptr;
        if ((t->flags & WS_TRANS_HEAD_HELD) && first && first->len != 0 && first->cluster->refs == 1 &&
            MBUF_SegHeadRoom(first) >= rest && MBUF_PrependData(t->body, t->head_text + t->head_sent, rest) == 0) {
            t->flags &= ~WS_TRANS_HEAD_HELD;
            t->head_sent = t->head_len;
        } else {
            const int r = _write_head_rest(t);
            if (r == WS_CONN_AGAIN) return 0;
            if (r != 0) return RC_ERROR;
        }
    }
    if (t->body) {
        for (MBufSeg *s = MBUF_FirstSeg(t->body); s; s = MBUF_NextSeg(s)) {
            if (s->len == 0) continue;
            const int r = WS_Conn_Write(t->conn, s->data, s->len);
            if (r == WS_CONN_AGAIN) break;
            if (r < 0 || static_cast<uint32_t>(r) > s->len) return RC_ERROR;
            written += static_cast<uint32_t>(r);
            if (static_cast<uint32_t>(r) < s->len) break;
        }
        if (written < MBUF_GetLength(t->body)) {
            MBUF_CutHead(t->body, written);
            return 0;
        }
        // A body that held no bytes counts as written.
        MBUF_Free(t->body);
        t->body = nullptr;
    }
    _set_state(t, (t->flags & WS_TRANS_BODY_END) ? WS_S_SEND_BODY_OK : WS_S_BUILD_BODY);
    return 0;
}

int _act_reply_sent(Fsm *fsm, int)
{
    WsTrans *t = _owner(fsm);
    const int rc = WS_Event(t, WS_EVENT_SEND_BODY_OK);
    _set_state(t, WS_S_FINI);
    return rc;
}

int _act_finish(Fsm *fsm, int)
{
    WsTrans *t = _owner(fsm);
    return !(t->flags & WS_TRANS_CLOSE) && HTTP_IsKeepAlive(t->resp_head) ? 0 : RC_STOP;
}

constexpr FsmName kStates[] = {
    {"S.RecvHead", WS_S_RECV_HEAD},
    {"S.RecvBody", WS_S_RECV_BODY},
    {"S.RecvBodyOK", WS_S_RECV_BODY_OK},
    {"S.PrepareHead", WS_S_PREPARE_HEAD},
    {"S.BuildHead", WS_S_BUILD_HEAD},
    {"S.SendHead", WS_S_SEND_HEAD},
    {"S.BuildBody", WS_S_BUILD_BODY},
    {"S.FormatBody", WS_S_FORMAT_BODY},
    {"S.SendBody", WS_S_SEND_BODY},
    {"S.SendBodyOK", WS_S_SEND_BODY_OK},
    {"S.Fini", WS_S_FINI},
};
constexpr FsmName kEvents[] = {
    {"E.ConnRead", WS_E_CONN_READ},
    {"E.ConnWrite", WS_E_CONN_WRITE},
    {"E.Err", WS_E_ERR},
    {"E.Step", WS_E_STEP},
};
constexpr FsmRow kRows[] = {
    {"*", "E.Err", "@", _act_err},
    {"S.RecvHead", "E.ConnRead,E.Step", "@", _act_recv_head},
    {"S.RecvBody", "E.ConnRead,E.Step", "@", _act_recv_body},
    {"S.RecvBodyOK", "E.Step", "@", _act_request_complete},
    {"S.BuildHead", "E.ConnWrite,E.Step", "@", _act_build_head},
    {"S.SendHead", "E.ConnWrite", "@", _act_send_head},
    {"S.SendHead", "E.Step", "@", _act_hold_head},
    {"S.BuildBody", "E.ConnWrite,E.Step", "@", _act_build_body},
    {"S.FormatBody", "E.Step", "@", _act_format_body},
    {"S.SendBody", "E.ConnWrite,E.Step", "@", _act_send_body},
    {"S.SendBodyOK", "E.ConnWrite,E.Step", "@", _act_reply_sent},
    {"S.Fini", "E.Step,E.ConnWrite", "@", _act_finish},
};

// Inputs one machine event, then steps while the actions succeed, move the
// state on and the transaction is not paused. A failure leaves it in
// "S.Fini" with the failure's code.
int _step_loop(WsTrans *t, int event)
{
    for (;;) {
        const int before = _state(t);
        const int rc = FSM_InputEvent(&t->fsm, event);
        if (rc != 0) {
            // What a failing plug leaves is what the client saw before: the head.
            if (t->flags & WS_TRANS_HEAD_HELD) (void)WS_Trans_FlushHead(t);
            _set_state(t, WS_S_FINI);
            return rc;
        }
        if (_state(t) == before || (t->flags & WS_TRANS_PAUSED)) {
            // The body is not there yet: the head does not wait for it.
            if ((t->flags & WS_TRANS_HEAD_HELD) && WS_Trans_FlushHead(t) == WS_CONN_AGAIN)
                WS_Conn_SetEvent(t->conn, WS_CONN_WRITE);
            return 0;
        }
        event = WS_E_STEP;
    }
}

// Part of a request has come and the rest is awaited.
bool _request_begun(const WsTrans *t)
{
    if (t->flags & WS_TRANS_PAUSED) return false;
    return (_state(t) == WS_S_RECV_HEAD && t->head_got != 0) || (_state(t) == WS_S_RECV_BODY && t->body_left != 0);
}

void _free_trans(WsTrans *t)
{
    if (t->req_head) HTTP_DestroyHead(t->req_head);
    if (t->resp_head) HTTP_DestroyHead(t->resp_head);
    if (t->recv_buf) MBUF_Free(t->recv_buf);
    if (t->body) MBUF_Free(t->body);
    if (t->conn && t->conn->trans == t) t->conn->trans = nullptr;
    if (t->query) MIME_Destroy(t->query);
    if (t->cookies) MIME_Destroy(t->cookies);
    if (t->form) MIME_Destroy(t->form);
    if (t->ints) KD_Destroy(t->ints);
    HTTP_DestroyChunkDecoder(t->chunks);
    // Released after "Destory" so the plugs that run on it still see them.
    WS_Context_Release(t->context);
    WS_Vhost_Release(t->vhost);
    WS_Trans_PoolDestroy(t);
    delete t;
}

WsTrans *_create(WsConn *conn)
{
    auto *t = new (std::nothrow) WsTrans{};
    if (!t) return nullptr;
    t->instance = conn->instance;
    t->conn = conn;
    t->req_head = HTTP_CreateHead();
    t->resp_head = HTTP_CreateHead();
    FSM_InitInstance(&t->fsm, "ws", g_def);
    t->fsm.user = t;
    FSM_InitState(&t->fsm, WS_S_RECV_HEAD);
    // The named integers and the pool are made when first used: most
    // exchanges need neither, and every connection in close mode would pay
    // for them.
    if (!t->req_head || !t->resp_head) {
        _free_trans(t);
        return nullptr;
    }
    conn->trans = t;
    t->announced = true;
    // The next head is due within the head deadline from its first byte;
    // a connection's first head has had its deadline since the accept.
    if (!conn->deadline) WS_Conn_ArmDeadline(conn, t->instance->head_timeout.load(std::memory_order_relaxed));
    if (WS_Event(t, WS_EVENT_CREATE) != 0) {
        WS_Trans_Destroy(t);
        return nullptr;
    }
    return t;
}

bool _is_mask_name(const char *name, size_t len)
{
    static const char *const names[] = {"Cookie", "Authorization", "Proxy-Authorization"};
    for (const char *n : names) {
        if (strlen(n) == len && strncasecmp(n, name, len) == 0) return true;
    }
    return false;
}

bool _contains_ci(const char *text, size_t len, const char *word)
{
    const size_t w = strlen(word);
    for (size_t i = 0; i + w <= len; i++) {
        if (strncasecmp(text + i, word, w) == 0) return true;
    }
    return false;
}

void _star(char *from, char *to)
{
    for (; from < to; from++) *from = '*';
}

}  // namespace

void WS_MaskHeadForTrace(char *text, uint32_t length)
{
    char *end = text + length;
    char *line_end = std::find_if(text, end, [](char c) { return c == '\r' || c == '\n'; });
    // The request target's query: values of names that look like secrets.
    char *uri = std::find(text, line_end, ' ');
    if (uri < line_end) uri++;
    char *uri_end = std::find(uri, line_end, ' ');
    char *q = std::find(uri, uri_end, '?');
    while (q < uri_end) {
        char *name = q + 1;
        char *item_end = std::find_if(name, uri_end, [](char c) { return c == '&' || c == ';' || c == '#'; });
        char *eq = std::find(name, item_end, '=');
        if (eq < item_end) {
            const auto n = static_cast<size_t>(eq - name);
            if (_contains_ci(name, n, "pass") || _contains_ci(name, n, "token")) _star(eq + 1, item_end);
        }
        q = item_end;
        if (q < uri_end && *q == '#') break;
    }
    // Header lines; a folded continuation line keeps its field's masking.
    bool masking = false;
    for (char *p = line_end; p < end;) {
        while (p < end && (*p == '\r' || *p == '\n')) p++;
        char *e = std::find_if(p, end, [](char c) { return c == '\r' || c == '\n'; });
        if (p < e && (*p == ' ' || *p == '\t')) {
            if (masking) _star(p, e);
        } else {
            char *colon = std::find(p, e, ':');
            char *name_end = colon;
            while (name_end > p && (name_end[-1] == ' ' || name_end[-1] == '\t')) name_end--;
            masking = colon < e && _is_mask_name(p, static_cast<size_t>(name_end - p));
            if (masking) {
                char *v = colon + 1;
                while (v < e && (*v == ' ' || *v == '\t')) v++;
                _star(v, e);
            }
        }
        p = e;
    }
}

int WS_Trans_InitFsm()
{
    SPLX_Lock(__FILE__, __LINE__);
    if (!g_def) {
        g_def = FSM_Create(kStates, sizeof(kStates) / sizeof(kStates[0]), kEvents, sizeof(kEvents) / sizeof(kEvents[0]),
                           kRows, sizeof(kRows) / sizeof(kRows[0]));
    }
    const int rc = g_def ? 0 : RC_ERROR;
    SPLX_Unlock();
    return rc;
}

int WS_Trans_AddStateListener(FsmListenerFn listener, const void *user)
{
    if (!g_def) return RC_ERROR;
    return FSM_AddListener(g_def, listener, user);
}

const char *WS_Trans_StateName(int id) { return g_def ? FSM_GetStateName(g_def, id) : ""; }
const char *WS_Trans_EventName(int id) { return g_def ? FSM_GetEventName(g_def, id) : ""; }

int WS_Trans_OnConnEvent(WsConn *conn, uint32_t events)
{
    WsTrans *t = conn->trans;
    if (!t) {
        // Without a transaction nothing can be answered; retrying on the next
        // event would spin the level-triggered loop while memory is short.
        t = _create(conn);
        if (!t) {
            WS_Conn_Destroy(conn);
            return RC_ERROR;
        }
    }
    int rc = 0;
    if (t->flags & WS_TRANS_RESUME) {
        t->flags &= ~WS_TRANS_RESUME;
        const int st = _state(t);
        if (st == WS_S_RECV_HEAD || st == WS_S_RECV_BODY)
            WS_Conn_SetEvent(conn, WS_CONN_READ);
        else if (st >= WS_S_SEND_HEAD)
            WS_Conn_SetEvent(conn, WS_CONN_WRITE);
        if (t->flags & WS_TRANS_PAUSED)
            WS_Conn_SetEvent(conn, 0);
        else
            rc = _step_loop(t, WS_E_STEP);
    } else {
        if (events & (WS_CONN_ERROR | WS_CONN_HANGUP)) {
            rc = _step_loop(t, WS_E_ERR);
        } else if (events & WS_CONN_TIMEOUT) {
            // A request begun and not complete in time is told so (RFC 9110
            // 15.5.9); a connection idle between requests just ends.
            if (_request_begun(t)) {
                _refuse(t, "Http request time-out.\r\n", 408, kTextTimeOut, true);
                rc = _step_loop(t, WS_E_STEP);
            } else {
                rc = _step_loop(t, WS_E_ERR);
            }
        }
        const std::pair<uint32_t, int> io[] = {{WS_CONN_READ, WS_E_CONN_READ}, {WS_CONN_WRITE, WS_E_CONN_WRITE}};
        for (const auto &[bit, event] : io) {
            if (rc != 0 || _state(t) == WS_S_FINI || !(events & bit)) continue;
            if (t->flags & WS_TRANS_PAUSED)
                WS_Conn_SetEvent(conn, 0);
            else
                rc = _step_loop(t, event);
        }
    }
    if (_state(t) == WS_S_FINI) {
        if (rc == 0) {
            WS_Conn_SetEvent(conn, WS_CONN_READ);
            conn->served = true;
        }
        WS_Trans_Destroy(t);
    }
    if (rc != 0) {
        WS_Conn_Destroy(conn);
        return rc;
    }
    WS_Conn_NotePlace(conn);
    return 0;
}

void WS_Trans_Destroy(WsTrans *trans)
{
    if (trans->announced) {
        trans->announced = false;
        WS_Event(trans, WS_EVENT_DESTORY);
    }
    _free_trans(trans);
}

void WS_Trans_Close(WsTrans *trans)
{
    WsConn *conn = trans->conn;
    WS_Trans_Destroy(trans);
    WS_Conn_Destroy(conn);
}

MimeList *WS_Trans_GetParams(WsTrans *trans)
{
    if (!trans->form) return trans->query;
    if (trans->query) MIME_Merge(trans->form, trans->query);
    return trans->form;
}

MBuf *WS_Trans_TakeRecvBuf(WsTrans *trans)
{
    MBuf *m = trans->recv_buf;
    trans->recv_buf = nullptr;
    return m;
}

int WS_Trans_SetInt(WsTrans *trans, const char *name, int32_t value)
{
    if (!trans->ints && !(trans->ints = KD_Create())) return RC_NO_MEMORY;
    return KD_SetInt(trans->ints, name, value);
}
int32_t WS_Trans_GetInt(WsTrans *trans, const char *name) { return KD_GetInt(trans->ints, name); }

// A pool of no pool would hand out blocks that outlive the transaction.
void *WS_Trans_Alloc(WsTrans *trans, uint32_t size)
{
    if (!trans->pool && WS_Trans_PoolCreate(trans) != 0) return nullptr;
    return MEMPOOL_Alloc(trans->pool, size);
}
void *WS_Trans_Calloc(WsTrans *trans, uint32_t size)
{
    void *p = WS_Trans_Alloc(trans, size);
    if (p) memset(p, 0, size);
    return p;
}
void WS_Trans_Free(WsTrans *trans, void *block)
{
    if (trans->pool) MEMPOOL_Free(trans->pool, block);
}

int WS_Trans_SetStatus(WsTrans *trans, uint32_t status, uint32_t flags)
{
    trans->flags |= WS_TRANS_DISCARD_BODY | WS_TRANS_STATUS_SET;
    const int rc = HTTP_SetStatus(trans->resp_head, status);
    if (flags & 1) {
        // One length only: a second, different Content-Length makes clients
        // refuse the reply.
        while (HTTP_GetHeadField(trans->resp_head, "Content-Length"))
            HTTP_DelHeadField(trans->resp_head, "Content-Length");
        HTTP_SetContentLength(trans->resp_head, 0);
    }
    if ((flags & 2) || _state(trans) == WS_S_PREPARE_HEAD) WS_Trans_StartReply(trans);
    return rc;
}

int WS_Trans_Redirect(WsTrans *trans, const char *url)
{
    const int rc = HTTP_SetHeadField(trans->resp_head, "Location", url);
    return rc | WS_Trans_SetStatus(trans, 11, 1);
}

int WS_Trans_FlushHead(WsTrans *trans)
{
    if (!(trans->flags & WS_TRANS_HEAD_HELD)) return 0;
    return _write_head_rest(trans);
}

int WS_Trans_Write(WsTrans *trans, const void *data, uint32_t length)
{
    // A plug writing on its own comes after the reply head it follows.
    const int r = WS_Trans_FlushHead(trans);
    if (r != 0) return r == WS_CONN_AGAIN ? r : RC_ERROR;
    return WS_Conn_Write(trans->conn, data, length);
}

void WS_Trans_StartReply(WsTrans *trans)
{
    if (_state(trans) >= WS_S_BUILD_HEAD) return;
    WS_Conn_SetEvent(trans->conn, WS_CONN_WRITE);
    _set_state(trans, WS_S_BUILD_HEAD);
}

void WS_Trans_Refuse(WsTrans *trans, uint32_t code, const char *why)
{
    if (!trans) return;
    (void)_refuse(trans, "Http request refused.\r\n", code, why);
}

static void _want_write(WsTrans *trans)
{
    if (_state(trans) >= WS_S_BUILD_BODY) WS_Conn_SetEvent(trans->conn, WS_CONN_WRITE);
}

int WS_Trans_AppendBody(WsTrans *trans, const void *data, uint32_t length)
{
    if (length == 0) return 0;
    if (!data) return RC_NULL_PARAM;
    if (!trans->body) {
        trans->body = MBUF_CreateFromBuf(0, data, length, kMbufType);
        if (!trans->body) return RC_NO_MEMORY;
    } else if (MBUF_AppendData(trans->body, data, length) != 0) {
        return RC_NO_MEMORY;
    }
    _want_write(trans);
    return 0;
}

int WS_Trans_AppendString(WsTrans *trans, const char *text)
{
    return WS_Trans_AppendBody(trans, text, static_cast<uint32_t>(strlen(text)));
}

int WS_Trans_AppendMbuf(WsTrans *trans, MBuf *mbuf)
{
    if (!mbuf) return 0;
    if (!trans->body) {
        trans->body = mbuf;
    } else {
        LIST_Splice(&trans->body->segs, &mbuf->segs);
        trans->body->len += mbuf->len;
        mbuf->len = 0;
        MBUF_Free(mbuf);
    }
    _want_write(trans);
    return 0;
}

void WS_Trans_EndBody(WsTrans *trans)
{
    trans->flags |= WS_TRANS_BODY_END;
    _want_write(trans);
}

void WS_Trans_Pause(WsTrans *trans)
{
    trans->flags |= WS_TRANS_PAUSED;
    WS_Conn_SetEvent(trans->conn, 0);
}

void WS_Trans_Resume(WsTrans *trans)
{
    if (!(trans->flags & WS_TRANS_PAUSED)) return;
    trans->flags &= ~WS_TRANS_PAUSED;
    trans->flags |= WS_TRANS_RESUME;
    WS_Conn_SetEvent(trans->conn, WS_CONN_READ | WS_CONN_WRITE);
}
