/*
 * Cuts a command line into words in place, and matches such words against a caller's descriptor
 * array. The tokenizer feeds a table-driven state machine one character at a time; its actions
 * note where words start and write the terminators into the line. The option parser sends each
 * word to the long, short or positional step, which finds the first unused descriptor that fits
 * and passes the value text through the type table into the caller's variable. The seen marks live
 * in the descriptors themselves, so a later query or a required check reads what the last parse
 * left there.
 */
#include "framework/getopt2_utl.h"

#include "base/dfa_utl.h"

#include <cstdint>

namespace {

// What the tokenizer's actions work on, as the machine's user data.
struct TokenState {
    char *cur;  // the character being fed
    char **argv;
    int max;
    int count;
};

TokenState *_state(Dfa *dfa) { return static_cast<TokenState *>(DFA_GetUserData(dfa)); }

// The word limit is tested here, not in the state tables, so words past max are still walked and
// terminated but get no pointer.
int _arg_start(Dfa *dfa)
{
    TokenState *t = _state(dfa);
    if (t->count < t->max) t->argv[t->count++] = t->cur;
    return 0;
}

// Stores the address after the quote, so the quote itself is not part of the word. An empty pair
// "" gives an empty word, because the closing quote is then overwritten with the terminator.
int _quot_start(Dfa *dfa)
{
    TokenState *t = _state(dfa);
    if (t->count < t->max) t->argv[t->count++] = t->cur + 1;
    return 0;
}

// Overwrites the blank or closing quote that ended the word. The feeding loop steps forward before
// it tests for the end of the line, so this zero does not stop it early.
int _arg_end(Dfa *dfa)
{
    *_state(dfa)->cur = '\0';
    return 0;
}

const DfaAction kActions[] = {
    {"arg_start", 0, _arg_start},
    {"quot_start", 0, _quot_start},
    {"arg_end", 0, _arg_end},
    {nullptr, 0, nullptr},
};

// State 0 between words, 1 in a plain word, 2 in a double-quoted word, 3 in
// a single-quoted word, 4 after a backslash inside quotes.
DfaTransition kBetween[] = {
    {DFA_IN_SPACE, DFA_STATE_STAY, nullptr, {}}, {'"', 2, "quot_start", {}},       {'\'', 3, "quot_start", {}},
    {DFA_IN_END, DFA_STATE_STAY, nullptr, {}},   {DFA_IN_ANY, 1, "arg_start", {}},
};
// Quotes have no entry here: they start a quoted word only between words, so a"b keeps its quote.
DfaTransition kPlain[] = {
    {DFA_IN_SPACE, 0, "arg_end", {}},
    {DFA_IN_END, DFA_STATE_STAY, "arg_end", {}},
};
// The closing quote goes back to state 0, so "a"b gives two words, a and b. No action is tied to
// the end of input: an unclosed word is ended by the line's own terminator.
DfaTransition kDouble[] = {
    {'\\', 4, nullptr, {}},
    {'"', 0, "arg_end", {}},
};
DfaTransition kSingle[] = {
    {'\\', 4, nullptr, {}},
    {'\'', 0, "arg_end", {}},
};
// Whatever follows the backslash is passed over without an action, then the machine returns to the
// quoted state it came from. Nothing removes the backslash, so it stays in the word.
DfaTransition kEscape[] = {
    {DFA_IN_ANY, DFA_STATE_PREV, nullptr, {}},
};

// The order is fixed: the state numbers in the transitions are indexes into this array.
DfaState kStates[] = {
    {kBetween, sizeof(kBetween) / sizeof(kBetween[0])}, {kPlain, sizeof(kPlain) / sizeof(kPlain[0])},
    {kDouble, sizeof(kDouble) / sizeof(kDouble[0])},    {kSingle, sizeof(kSingle) / sizeof(kSingle[0])},
    {kEscape, sizeof(kEscape) / sizeof(kEscape[0])},    {nullptr, 0},
};

DfaCompileOnce g_compiled;

}  // namespace

int cmdexp_Tokenize(char *line, char **argv, int max)
{
    if (!line || !argv || max < 0) return 0;
    DFA_CompileActionsOnce(&g_compiled, kStates, kActions);
    TokenState t{line, argv, max, 0};
    Dfa dfa;
    DFA_Init(&dfa, kStates, kActions, 0);
    DFA_SetUserData(&dfa, &t);
    for (; *t.cur; ++t.cur) DFA_InputChar(&dfa, *t.cur);
    // The end marker is fed while cur stands on the line's terminator, so arg_end for a last plain
    // word rewrites a zero with a zero.
    DFA_Input(&dfa, DFA_IN_END);
    return t.count;
}

// ---- Option parser

#include "base/data2hex_utl.h"
#include "base/err_utl.h"
#include "base/num_list.h"
#include "base/txt_lib.h"
#include "base/txt_utl.h"
#include "framework/exec_utl.h"
#include "sys/ip46_utl.h"
#include "sys/socket_utl.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

constexpr const char *kOptFile = "getopt2_utl.c";

// Copies exactly sizeof(T) bytes, so the variable behind out must have the type that belongs to
// the descriptor's type id. With a null out the text is still checked, but the value is dropped.
template <typename T>
void _store(void *out, const T &v)
{
    if (out) std::memcpy(out, &v, sizeof v);
}

// T is a pointer here, so the address is stored and not the characters; the argument words must
// outlive the caller's use of it.
int _p_string(Getopt2Desc *d, const char *text)
{
    _store(d->out, text);
    return 0;
}

// Digits only, at most 4294967295: strtoul would take "-5" as 4294967291 and
// cut a longer number, so the option's owner would keep a value no one gave.
int _p_u32(Getopt2Desc *d, const char *text)
{
    int64_t v = 0;
    // The 64-bit value lets the limit be tested after conversion: 4294967296 is held in full and
    // then refused.
    if (text[0] == '-' || !TXT_IsInteger(text, std::strlen(text)) || TXT_Atoll(text, &v) != 0 || v > UINT32_MAX)
        return -1;
    _store(d->out, static_cast<uint32_t>(v));
    return 0;
}

// Any other text, such as "on", stores 0; this parser reports no error.
int _p_bool(Getopt2Desc *d, const char *text)
{
    uint8_t v = (!strcasecmp(text, "1") || !strcasecmp(text, "true") || !strcasecmp(text, "yes")) ? 1 : 0;
    _store(d->out, v);
    return 0;
}

int _p_range(Getopt2Desc *d, const char *text)
{
    Getopt2Range r{};
    if (NumList_ParseElement(StrSlice{text, static_cast<uint32_t>(std::strlen(text))}, &r.low, &r.high) != 0) return -1;
    _store(d->out, r);
    return 0;
}

int _p_mac(Getopt2Desc *d, const char *text)
{
    // Six pairs of digits and five separators make 17 characters, so the pair at 3 * i stays
    // inside the text: the last one is at 15 and 16.
    if (std::strlen(text) != 17) return RC_BAD_PTR;
    uint8_t mac[6];
    for (int i = 0; i < 6; ++i) {
        const char *pair = text + 3 * i;
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return -1;
        if (DH_Hex2Data(pair, 2, mac + i) < 0) return -1;
    }
    if (d->out) std::memcpy(d->out, mac, sizeof mac);
    return 0;
}

int _p_ipv4(Getopt2Desc *d, const char *text)
{
    if (!IPv4_IsDottedQuad(text)) return RC_BAD_PARAMS;
    _store(d->out, IPv4_TextToHost(text));
    return 0;
}

int _p_ipv6(Getopt2Desc *d, const char *text)
{
    if (std::strlen(text) >= 256) return -1;
    uint8_t addr[16];
    if (inet_pton(AF_INET6, text, addr) != 1) return -1;
    if (d->out) std::memcpy(d->out, addr, sizeof addr);
    return 0;
}

int _p_prefix(Getopt2Desc *d, const char *text)
{
    IpPrefix p{};
    int rc = IP46_ParseIpPrefix(text, &p);
    // Callers take only negative results as failure, so a positive error code is turned into -1.
    if (rc != 0) return rc < 0 ? rc : -1;
    _store(d->out, p);
    return 0;
}

int _p_ipport(Getopt2Desc *d, const char *text)
{
    IpPort p{};
    int rc = IP46_ParseIpPort(text, &p);
    if (rc != 0) return rc < 0 ? rc : -1;
    _store(d->out, p);
    return 0;
}

int _p_proto(Getopt2Desc *d, const char *text)
{
    int proto = IP46_GetProtoByName(text);
    if (proto < 0) return RC_BAD_PARAMS;
    _store(d->out, static_cast<uint32_t>(proto));
    return 0;
}

int _p_hex(Getopt2Desc *d, const char *text)
{
    _store(d->out, static_cast<uint64_t>(std::strtoull(text, nullptr, 16)));
    return 0;
}

int _p_hex_prefix(Getopt2Desc *d, const char *text)
{
    uint64_t value = 0;
    uint8_t bits = 64;
    if (NumList_ParseHexPrefix(StrSlice{text, static_cast<uint32_t>(std::strlen(text))}, &value, &bits) != 0) return -1;
    Getopt2HexRange r{value, value};
    // The bits after the prefix are all set to get the upper end: value 0x1200000000000000 with 8
    // bits gives high 0x12ffffffffffffff. A shift by 64 is undefined, so a full-length prefix
    // keeps high equal to low.
    if (bits < 64) r.high = value | (~0ULL >> bits);
    _store(d->out, r);
    return 0;
}

// One row per value type. The name is what the usage text shows, and parse must return a negative
// number on failure.
struct Getopt2Type {
    uint32_t id;
    const char *name;
    int (*parse)(Getopt2Desc *d, const char *text);
};

constexpr Getopt2Type kTypes[] = {
    {GETOPT2_STRING, "String", _p_string},
    {GETOPT2_U32, "U32", _p_u32},
    {GETOPT2_BOOL, "Bool", _p_bool},
    {GETOPT2_RANGE, "Range", _p_range},
    {GETOPT2_MAC, "MAC", _p_mac},
    {GETOPT2_IPV4, "IPv4", _p_ipv4},
    {GETOPT2_IPV6, "IPv6", _p_ipv6},
    {GETOPT2_IP_PREFIX, "IP/Prefix", _p_prefix},
    {GETOPT2_IP_PORT, "IP:Port", _p_ipport},
    {GETOPT2_IP_PROTO, "IPProtocol", _p_proto},
    {GETOPT2_HEX, "HEX", _p_hex},
    {GETOPT2_HEX_PREFIX, "HEX/Prefix", _p_hex_prefix},
};

// Id 0 has no row, so a switch gets null here; option parsing returns before it would look a
// switch up.
const Getopt2Type *_type(uint32_t id)
{
    for (const Getopt2Type &t : kTypes)
        if (t.id == id) return &t;
    return nullptr;
}

bool _is_option(const Getopt2Desc *d) { return d->kind == 'o' || d->kind == 'O'; }
bool _is_param(const Getopt2Desc *d) { return d->kind == 'p' || d->kind == 'P'; }
bool _seen(const Getopt2Desc *d) { return (d->flags & GETOPT2_FLAG_SEEN) != 0; }

// Records are filed under the parser steps' names, which callers print and match on.
constexpr const char *kLongOp = "getopt2_parse_long_opt";
constexpr const char *kShortOp = "getopt2_parse_short_opts";
constexpr const char *kParamOp = "getopt2_ParseParam";

// Returned by value, so the text lives in the caller's temporary until the full expression with
// the error call ends, and no static buffer is shared between threads.
struct OptWhy {
    char text[ERR_INFO_SIZE];
};

// The message a caller prints for a bad command line.
__attribute__((format(printf, 1, 2))) OptWhy _why(const char *format, ...)
{
    OptWhy w;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(w.text, sizeof w.text, format, ap);
    va_end(ap);
    return w;
}

// Parses one long option at argv[i]; *used gets the words it consumed.
int _parse_long(int argc, char **argv, int i, Getopt2Desc *desc, int *used)
{
    const char *name = argv[i] + 2;
    const char *eq = std::strchr(name, '=');
    size_t len = eq ? static_cast<size_t>(eq - name) : std::strlen(name);
    int nlen = static_cast<int>(len > 200 ? 200 : len);
    *used = 1;
    Getopt2Desc *d = desc;
    for (; d->kind; ++d) {
        // The lengths must agree, so "--cou" does not match "count". Seen descriptors are passed
        // over: an option given twice needs two descriptors, and the second use fills the second
        // one.
        if (_is_option(d) && !_seen(d) && d->long_name && std::strlen(d->long_name) == len &&
            !std::strncmp(d->long_name, name, len))
            break;
    }
    if (!d->kind) return ERR_FAIL_AS(RC_NOT_FOUND, _why("Unknown option '--%.*s'", nlen, name).text, kOptFile, kLongOp);
    d->flags |= GETOPT2_FLAG_SEEN;
    if (d->type == 0) return RC_OK;
    // For "--count=7" the value is "7" in the same word. "--count=" gives an empty value, not a
    // missing one, so the next word is left alone.
    const char *value = eq ? eq + 1 : nullptr;
    if (!value) {
        if (i + 1 >= argc)
            return ERR_FAIL_AS(RC_NOT_FOUND, _why("option '--%.*s' should give value", nlen, name).text, kOptFile,
                               kLongOp);
        // The next word is taken whatever it starts with, so a value may begin with a dash.
        value = argv[i + 1];
        *used = 2;
    }
    if (getopt2_ParseValue(d, value) < 0)
        return ERR_FAIL_AS(RC_BAD_PARAMS, _why("'--%.*s %s' parse error", nlen, name, value).text, kOptFile, kLongOp);
    return RC_OK;
}

// Walks a cluster letter by letter. In "-vn x", v is a switch and n takes x; "-nv x" works too,
// since the value is the word after the cluster. A lone "-" has no letters and is accepted without
// effect.
int _parse_short(int argc, char **argv, int i, Getopt2Desc *desc, int *used)
{
    const char *word = argv[i];
    *used = 1;
    bool took_value = false;
    for (const char *p = word + 1; *p; ++p) {
        Getopt2Desc *d = desc;
        for (; d->kind; ++d)
            if (_is_option(d) && !_seen(d) && d->letter && d->letter == static_cast<uint8_t>(*p)) break;
        if (!d->kind) return ERR_FAIL_AS(RC_NOT_FOUND, _why("Unknown option '-%c'", *p).text, kOptFile, kShortOp);
        d->flags |= GETOPT2_FLAG_SEEN;
        if (d->type == 0) continue;
        // A cluster has just one following word to give away, so a second option with a value is
        // refused. The first one's value is already stored by then.
        if (took_value)
            return ERR_FAIL_AS(RC_REACH_MAX, _why("Only support one opt with value '-%s'", word).text, kOptFile,
                               kShortOp);
        took_value = true;
        if (i + 1 >= argc)
            return ERR_FAIL_AS(RC_NOT_FOUND, _why("option '-%c' should give value", *p).text, kOptFile, kShortOp);
        *used = 2;
        if (getopt2_ParseValue(d, argv[i + 1]) < 0)
            return ERR_FAIL_AS(RC_BAD_PARAMS, _why("'-%c %s' parse error", *p, argv[i + 1]).text, kOptFile, kShortOp);
    }
    return RC_OK;
}

// Parameters are filled in array order, so the order of their descriptors is the order expected on
// the command line. The mark is set only after the value has parsed, unlike for options.
int _parse_positional(const char *word, Getopt2Desc *desc)
{
    Getopt2Desc *d = desc;
    for (; d->kind; ++d)
        if (_is_param(d) && !_seen(d)) break;
    if (!d->kind) {
        return ERR_FAIL_AS(RC_NOT_FOUND, nullptr, kOptFile, kParamOp);
    }
    if (getopt2_ParseValue(d, word) < 0) {
        return ERR_FAIL_AS(RC_BAD_PARAMS, nullptr, kOptFile, kParamOp);
    }
    d->flags |= GETOPT2_FLAG_SEEN;
    return RC_OK;
}

}  // namespace

int getopt2_ParseValue(Getopt2Desc *desc, const char *text)
{
    const Getopt2Type *t = desc ? _type(desc->type) : nullptr;
    if (!t || !text) {
        return ERR_FAIL(RC_NOT_SUPPORT, nullptr, kOptFile);
    }
    return t->parse(desc, text);
}

// Stops at the first error, and values stored before it stay in the caller's variables. As the
// marks are written into desc, one array must not serve two parses at the same time.
int getopt2_ParseParam(int argc, char **argv, Getopt2Desc *desc)
{
    if (!desc) return RC_NULL_PARAM;
    for (Getopt2Desc *d = desc; d->kind; ++d) d->flags = 0;
    for (int i = 0; i < argc;) {
        const char *w = argv[i];
        int used = 1;
        int rc = RC_OK;
        if (!w) {
            ++i;
            continue;
        }
        if (w[0] == '-' && w[1] == '-' && w[2] != '\0') {
            rc = _parse_long(argc, argv, i, desc, &used);
        } else if (w[0] == '-') {
            rc = _parse_short(argc, argv, i, desc, &used);
        } else {
            rc = _parse_positional(w, desc);
        }
        if (rc != RC_OK) return rc;
        // Steps over the value word as well when an option took one, so it is not read again as a
        // parameter.
        i += used;
    }
    // Can be decided only after the last word, since options and parameters may come in any order.
    for (const Getopt2Desc *d = desc; d->kind; ++d)
        if ((d->kind == 'O' || d->kind == 'P') && !_seen(d)) return RC_NOT_COMPLETE;
    return RC_OK;
}

int getopt2_ParseCmd(int argc, char **argv, Getopt2Desc *desc)
{
    // An empty command line still goes through the parser, so missing required descriptors are
    // reported, and no pointer past argv is formed.
    if (argc < 1) return getopt2_ParseParam(0, argv, desc);
    return getopt2_ParseParam(argc - 1, argv + 1, desc);
}

// The first descriptor that matches decides. For a repeated option this is the copy filled first,
// so it answers whether the option was given at all.
int getopt2_IsSet(const Getopt2Desc *desc, char letter, const char *long_name)
{
    if (!desc || (!letter && !long_name)) return 0;
    for (const Getopt2Desc *d = desc; d->kind; ++d) {
        bool by_letter = letter && d->letter == static_cast<uint8_t>(letter);
        bool by_name = long_name && d->long_name && !std::strcmp(d->long_name, long_name);
        if (by_letter || by_name) return _seen(d) ? 1 : 0;
    }
    return 0;
}

namespace {

// Two missing names count as equal, which lets options with only a letter be compared; strcmp must
// not get a null.
bool _same_text(const char *a, const char *b) { return (!a && !b) || (a && b && !std::strcmp(a, b)); }

// A descriptor repeated (so that an option may be given more than once) is
// listed once.
bool _listed_before(const Getopt2Desc *desc, const Getopt2Desc *d)
{
    for (const Getopt2Desc *e = desc; e != d; ++e)
        if (_is_option(e) && e->letter == d->letter && _same_text(e->long_name, d->long_name)) return true;
    return false;
}

}  // namespace

char *getopt2_FormatUsage(const Getopt2Desc *desc, char *buf, size_t size, const char *command)
{
    (void)command;
    if (!buf || size == 0) return buf;
    std::string out;
    bool has_option = false;
    for (const Getopt2Desc *d = desc; d && d->kind; ++d) has_option |= _is_option(d);
    out += has_option ? "Command: [Options]" : "Command: ";
    for (const Getopt2Desc *d = desc; d && d->kind; ++d) {
        if (!_is_param(d) || !d->long_name) continue;
        out += d->kind == 'p' ? " [" : " ";
        out += d->long_name;
        if (d->kind == 'p') out += ']';
    }
    out += "\r\n";
    for (const Getopt2Desc *d = desc; d && d->kind; ++d) {
        if (!_is_param(d) || !d->long_name) continue;
        out += ' ';
        out += d->long_name;
        out += ": ";
        out += d->help ? d->help : "";
        out += "\r\n";
    }
    if (has_option) {
        out += "Options:\r\n";
        // No null test is needed here: has_option can be true only if desc is not null.
        for (const Getopt2Desc *d = desc; d->kind; ++d) {
            if (!_is_option(d) || (d->flags & GETOPT2_FLAG_NO_USAGE) || _listed_before(desc, d)) continue;
            std::string left;
            if (d->letter) {
                left += '-';
                left += static_cast<char>(d->letter);
                left += ' ';
            } else {
                // As wide as "-c ", so long names line up whether or not there is a letter.
                left += "   ";
            }
            if (d->long_name) {
                left += "--";
                left += d->long_name;
                left += ' ';
            }
            if (d->type) {
                const Getopt2Type *t = _type(d->type);
                left += t ? t->name : "NULL";
                left += ' ';
            }
            char line[512];
            // A star marks a required option. The width pads the left part to 32 but does not cut
            // it, so a longer one pushes its help text to the right.
            std::snprintf(line, sizeof line, " %s%-32s %s\r\n", d->kind == 'O' ? "* " : "  ", left.c_str(),
                          d->help ? d->help : "");
            out += line;
        }
    }
    TXT_Strlcpy(buf, out.c_str(), size);
    return buf;
}

void getopt2_ShowUsage(const Getopt2Desc *desc, int argc, char **argv, const char *command)
{
    (void)argc;
    (void)argv;
    char buf[1024];
    // The usage goes through "%s", so a percent sign in a help text is printed as it is.
    EXEC_Printf("%s\r\n", getopt2_FormatUsage(desc, buf, sizeof buf, command));
}

void getopt2_PrintUsage(const Getopt2Desc *desc, int argc, char **argv, const char *command)
{
    (void)argc;
    (void)argv;
    char buf[1024];
    std::printf("%s\r\n", getopt2_FormatUsage(desc, buf, sizeof buf, command));
}
