// The parser of command-definition texts: lines of comma-separated fields
// that declare views, commands, save callbacks and enter callbacks.
//
//   kind[|flag...], VIEWS, ...   kinds: cmd, view, save, enter
//   flags: templet, hide, view_pcre, level:N
//   cmd,   VIEWS, SYNTAX, HANDLER[, DATA]
//   view,  VIEWS, SYNTAX, NEWVIEW, HANDLER[, DATA]
//   save,  VIEWS, HANDLER
//   enter, VIEWS, HANDLER
//
// Lines shorter than 6 characters and lines beginning with '#' are skipped;
// a run of commas is one separator; fields are trimmed of blanks, tabs, CR
// and LF. Each parsed line goes to the context's line callback.
#pragma once

#include <cstdint>

enum {
    CMDLST_LINE_MAX = 1023,  // characters of a line that are used
    CMDLST_FIELD_MAX = 16,
    CMDLST_FLAG_WORD_MAX = 32,
    CMDLST_LINE_MIN = 6,
};

// One parsed line; the texts point into the parser's copy of the line and
// live only during the callback.
struct CmdLstLine {
    uint8_t type;  // CMD_TYPE_CMD, _VIEW, _SAVE or _ENTER
    uint8_t level;
    uint32_t flags;  // CMD_FLAG_TEMPLET, CMD_FLAG_HIDE, CMD_FLAG_VIEW_PCRE
    const char *views;
    const char *syntax;    // NULL for save and enter lines
    const char *new_view;  // view lines only, blanks removed
    const char *handler;   // "NULL" for none
    const char *extra;     // DATA, or NULL when absent or empty
};

struct CmdLstCtx;
typedef int (*CmdLstLineFunc)(CmdLstCtx *ctx, const CmdLstLine *line);

// The registration context; `display` names the text in messages only.
struct CmdLstCtx {
    CmdLstLineFunc line_cb;
    const char *save_dir;
    void *lib;  // library handle of a plug-in, or NULL
    const char *display;
};

// Parses one line (without its line end) and hands it to the callback; on a
// parse failure or a failing callback a warning is printed. 0 when the line
// was registered or skipped, else the failure.
int cmdlst_ParseCmdLine(CmdLstCtx *ctx, const char *line, const char *display);
// Cuts a writable text into lines in place and parses each; failing lines
// never stop the rest. 0.
int CMDLST_ScanText(CmdLstCtx *ctx, char *text, const char *display);
// Reads a whole file and scans it with the file path as display name: 0, or
// -5 when the file cannot be read.
int CMDLST_ScanByFile(CmdLstCtx *ctx, const char *file);
