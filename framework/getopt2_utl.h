// Command-line words: the tokenizer that cuts a typed line into words in
// place, on the DFA engine.
#pragma once

// Cuts line in place into at most max words (blanks separate; a word may be
// in double or single quotes, with a backslash protecting the next
// character, which stays in the word) and stores pointers to them in argv.
// Words past max are not stored but the line is still cut. Returns the number
// of words stored.
int cmdexp_Tokenize(char *line, char **argv, int max);

// ---- Option parser: short options ('-c 5', clustered '-vn x'), long
// options ('--count 7', '--count=7') and positional parameters, each with a
// typed value parsed straight into the caller's variable.

#include <cstddef>
#include <cstdint>

enum {
    GETOPT2_FLAG_NO_USAGE = 0x1,  // left out of the usage's option list
    GETOPT2_FLAG_SEEN = 0x10000,  // seen by the last parse
};

// Value type ids; 0 is a switch (no value).
enum {
    GETOPT2_STRING = 's',       // const char * into argv (no copy)
    GETOPT2_U32 = 'u',          // uint32_t
    GETOPT2_BOOL = 'b',         // uint8_t
    GETOPT2_RANGE = 'r',        // Getopt2Range
    GETOPT2_MAC = 'm',          // uint8_t[6]
    GETOPT2_IPV4 = '4',         // uint32_t, host order
    GETOPT2_IPV6 = '6',         // uint8_t[16], network order
    GETOPT2_IP_PREFIX = 0x100,  // IpPrefix (sys/ip46_utl.h)
    GETOPT2_IP_PORT = 0x101,    // IpPort
    GETOPT2_IP_PROTO = 0x102,   // uint32_t
    GETOPT2_HEX = 0x103,        // uint64_t
    GETOPT2_HEX_PREFIX = 0x104  // Getopt2HexRange
};

struct Getopt2Range {
    uint32_t low;
    uint32_t high;
};

struct Getopt2HexRange {
    uint64_t low;
    uint64_t high;
};

// One descriptor; an array of them ends with a descriptor of kind 0.
struct Getopt2Desc {
    uint8_t kind;           // 'o' option, 'O' required option, 'p' parameter, 'P' required parameter
    uint8_t letter;         // short letter, 0 for none
    const char *long_name;  // option name without "--", or the parameter's usage name
    uint32_t type;          // value type id, 0 for a switch
    void *out;
    const char *help;
    uint32_t flags;
};

// 0, or -20 (unknown option, missing value, surplus parameter), -13 (a value
// that does not parse), -38 (two value options in one cluster), -21 (a
// required descriptor missing). Texts are recorded with ERR_Set.
int getopt2_ParseParam(int argc, char **argv, Getopt2Desc *desc);
int getopt2_ParseCmd(int argc, char **argv, Getopt2Desc *desc);  // skips argv[0]
// Parses text with the descriptor's value type: 0, the type's negative
// result, or -7 (recorded) for a type not in the table.
int getopt2_ParseValue(Getopt2Desc *desc, const char *text);
// Seen by the last parse: by letter and/or long name (either matching).
int getopt2_IsSet(const Getopt2Desc *desc, char letter, const char *long_name);
// The usage text, cut to size; returns buf.
char *getopt2_FormatUsage(const Getopt2Desc *desc, char *buf, size_t size, const char *command);
// The usage with "%s\r\n" to the thread's output channel / standard output.
void getopt2_ShowUsage(const Getopt2Desc *desc, int argc, char **argv, const char *command);
void getopt2_PrintUsage(const Getopt2Desc *desc, int argc, char **argv, const char *command);
