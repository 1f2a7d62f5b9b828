// Saving and restoring configuration. A module's configuration is the
// command text that rebuilds it: its save callbacks describe its state with
// the writer below, the save walk collects that text per file
// ("config.cfg" in the module's save directory) and replaces each file at
// once, and the restore feeds such a file back through a runner line by
// line. The same walk prints the current view's configuration for
// "show this".
//
// File layout: one command per line ended by CR LF, four blanks per view
// depth, the chain of view names from "config-view" down to the module's
// view first and one "quit" per entered view at the end.
#pragma once

#include "framework/cmd_exp.h"

#include <cstdint>

struct HStack;
struct VBuf;

enum {
    CMD_SAVE_LINE_MAX = 2047,  // characters of one configuration line, indentation not counted
    CMD_SAVE_PATH_MAX = 511,   // characters of a save file's path
    CMD_SAVE_DEPTH_MAX = 255,  // views a writer can stand in
};

// Writer flags.
enum : uint8_t {
    CMD_SAVE_TO_FILE = 1,     // collecting a file's text (else printing)
    CMD_SAVE_VIEWS_DONE = 2,  // the pending view lines of this callback are out
    CMD_SAVE_ACTIVE = 4,      // inside the part of the tree being written
    CMD_SAVE_SHOW_ALL = 8,    // "show this all"
};

// The writer handed to save callbacks. It lives for one walk; callbacks only
// pass it to the functions below.
struct CmdSaveCtx {
    HStack *names;   // names of the views from the root's child down to the visited view
    CmdCtx *ctx;     // the saving runner's context (runner NULL: level 0, instance 0)
    VBuf *file;      // text of the file being collected, or NULL when printing
    uint8_t flags;   // CMD_SAVE_*
    uint8_t indent;  // current indentation, in steps of four blanks
    uint8_t anchor;  // depth of the first view whose line is written
    uint8_t depth;   // current depth (root view 0), sub-views included

    // The walk's own bookkeeping.
    uint8_t target;                        // printing: depth of the runner's current mode
    uint8_t path;                          // printing: deepest depth known to lie on the runner's path
    uint8_t base;                          // depth at which the running callback started
    uint8_t pending;                       // view lines written before this callback's first line
    int8_t failed;                         // collecting the text ran out of memory
    uint8_t kind[CMD_SAVE_DEPTH_MAX + 1];  // how each sub-view depth was entered
};

// For save callbacks. Format with the system's print engine.
// One configuration line: 0, or -18 when its option marker ("__OPT_S",
// "__OPT_H") keeps it out of this output or it cannot be written whole
// (longer than 2047 characters, or holding a line break).
int CmdExp_SavePrint(CmdSaveCtx *writer, const char *format, ...) __attribute__((format(printf, 2, 3)));
// A line entering a sub-view; what follows is one level deeper until
// CmdExp_SaveLeaveView. 0, or -18 when the line is not written (filtered, or
// off the path "show this" follows): the caller skips the sub-view's lines.
// Every call, refused or not, is closed by one CmdExp_SaveLeaveView.
int CmdExp_SaveEnterView(CmdSaveCtx *writer, const char *format, ...) __attribute__((format(printf, 2, 3)));
int CmdExp_SaveLeaveView(CmdSaveCtx *writer);         // 0; writes "quit" for a written sub-view
int CmdExp_SaveToFile(const CmdSaveCtx *writer);      // 1 when collecting a file
int CmdExp_SaveToTerminal(const CmdSaveCtx *writer);  // 1 when printing
int CmdExp_SaveShowAll(const CmdSaveCtx *writer);     // 1 for "show this all"
int32_t CmdExp_SaveGetMucIndex(const CmdSaveCtx *writer);
CmdCtx *CmdExp_SaveGetCtx(const CmdSaveCtx *writer);

// Writes a value into buf (size bytes) so that the command tokenizer reads
// it back as one word: plain when it has no blank, is not empty and does not
// begin with a quote; in double quotes when it holds no '"'; in single quotes
// when it holds a '"' but no apostrophe. Returns buf, or NULL when the value
// cannot be written that way (both quote kinds, a backslash before a closing
// quote, a control character, an option marker "__OPT_") or does not fit.
const char *CmdExp_SaveQuote(const char *value, char *buf, uint32_t size);
// 0 when a value can be saved as one word, else -13: setters refuse such
// values before they are stored.
int CmdExp_SaveCheckValue(const char *value);

extern "C" {
// "save": every module's save callbacks whose level is at least the runner's
// write their files; each file is collected first and replaced once (0600,
// directories 0700). Files of callbacks that write nothing are emptied.
// A file that cannot be written (or whose text is incomplete for want of
// memory) is left as it was and the others are still written; the result is
// then the first failure (FILE_WriteFileAtomic's code, or -10), and "save"
// prints one line naming the module and the reason, while the automatic save
// warns once per failing file until it is saved again. 0 on success.
int cmdexp_SaveAll(int argc, char **argv, CmdCtx *ctx);
// "show this [all]": the current view's configuration and everything below
// it, to the current output channel (from the root view: everything). 0 or -10.
// "all" unmasks only for a runner inside a view below its first one (it
// passed the login of "config-view"); elsewhere it prints what "show this"
// prints.
int cmdexp_ShowThis(int argc, char **argv, CmdCtx *ctx);

// Replays a saved file through a runner of type 0 on the global tree (for an
// instance above 0: that instance, level 10), its output discarded. After a
// failing line the lines indented deeper than it are skipped. 0; -5 when the
// file cannot be opened; -1 without a channel; -10 without a runner.
int CMD_MNG_CmdRestoreByFile(int32_t index, const char *path);
// Replays "conf_dft/save/<plug>/config.cfg", or else the plug's default
// "conf_dft/plug/<plug>/config.dft". The restore's result; -20 when neither
// exists; -13 for a name that is not a plain relative name.
int CMD_MND_CmdRestoreByPlugName(void *unused, const char *plug_name);
// Init-table step: replays "config.cfg" of the working directory. 0.
int CMD_MNG_CmdRestoreSysCmd(void);
}
