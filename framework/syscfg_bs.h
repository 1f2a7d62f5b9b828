// The process settings file "config.ini" of the launch directory, opened
// read-only once at start-up and read through fixed accessors. Without the
// file every lookup answers -2 and callers use their defaults.
#pragma once

#include "framework/cff_utl.h"

// Opens "config.ini" in launch_dir (null or "": the current directory) as the
// process settings, read-only, replacing any earlier one. The start-up's
// static initialisation calls it with the launch directory before anything
// reads a setting. 0; -2 when the file is missing or unreadable (the
// settings are then absent); -24 when the path is too long.
int SYSCFG_Open(const char *launch_dir);
// Drops the settings (tests, and a second SYSCFG_Open).
void SYSCFG_Close();

const char *SYSCFG_GetFileName();  // "config.ini"
Cff *SYSCFG_GetCff();              // the open settings, or null

// A key of a top-level section: the results of CFF_GetPropAsUint / Int /
// String; -2 (recorded under the function's name) when no file is open.
int SYSCFG_GetKeyValueAsUint(const char *section, const char *key, unsigned *out);
int SYSCFG_GetKeyValueAsInt(const char *section, const char *key, int *out);
int SYSCFG_GetKeyValueAsString(const char *section, const char *key, const char **out);

typedef void (*SyscfgKeyFunc)(const char *section, const char *key, const char *value, void *user);
// Calls fn for each key of the top-level section in order: 0 (also for a
// missing or empty section); -2 when no file is open.
int SYSCFG_WalkKey(const char *section, SyscfgKeyFunc fn, void *user);

// A lookup of the "secrets" section in the shape SECRETS_LoadWith takes
// (sys/secrets.h): 0 with *value set, or -2.
int SYSCFG_LookupSecret(const char *key, const char **value, void *user);
