// Command registration: modules register a table of {handler name, function}
// rows, then their command-definition text; each line of the text names its
// handler, which is looked up (in the plug-in's library first, when one is
// given, then in the registered rows) and handed with the line to the
// command tree.
//
// The interface has C linkage so that plug-ins find it by name.
#pragma once

#include "framework/cmd_exp.h"

// One row of a module's handler table; a row whose name is NULL ends the table.
// Name texts are kept, not copied: tables live for the whole process.
struct CmdFuncEntry {
    const char *name;
    CmdAnyFunc func;
};

extern "C" {
// Appends one row to the process-wide handler list: 0 or -10. With duplicate
// names the first registered row wins.
int CMD_CFG_RegFunc(const char *name, CmdAnyFunc func);
// Registers every row of a table in order: 0, or the first failure.
int CMD_CFG_RegFuncTable(const CmdFuncEntry *table);
// The function registered under name (the oldest row), or NULL.
CmdAnyFunc CMD_CFG_FindFunc(const char *name);

// Parses a writable definition text in place and registers each line into
// the global tree. save_dir goes with the text's save callbacks; display
// names the text in warnings. 0 (failing lines print a warning each).
int CMD_CFG_RegCmdText(char *text, void *lib, const char *save_dir, const char *display);
// The same for a definition file: 0 or -5.
int CMD_CFG_RegCmdFile(const char *file, void *lib, const char *save_dir);
// Takes a file's lines out of the global tree again: its commands, the save
// and enter callbacks it registered with save_dir. 0 or -5.
int CMD_CFG_UnRegCmdFile(const char *file, const char *save_dir);

// Init-table step: registers the base handler table and the base command text
// (save directory "save", display name "base"). 0.
int CMD_CFG_Init(void);
}
