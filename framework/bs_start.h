// Process start-up: the static initialisation that runs before main, the
// start-up routine the program entry calls, the framework's init table, and
// two start-up variants for programs that only want a console or the base
// poll loop.
#pragma once

#include <cstdint>

// One row of the init table. The runner reads only the function; the rest
// describes the row.
struct BsInitRow {
    uintptr_t reserved[3];
    int (*function)();
    const char *name;
    uint32_t stage;
    uint32_t kind;
};

// The process-wide state that must exist before main, set up in one fixed
// order: descriptors 0, 1 and 2 opened on /dev/null where the caller closed
// them, SIGTERM and SIGINT blocked until BS_InitOnce installs their handler,
// module locks and domains, the instance counter (only when index_file is
// given; it is opened in the launch directory), the SPLX lock, the launch
// and executable directories, the function-name table, the settings file
// "config.ini" of the launch directory and the tick rate. Relative paths are
// taken from the current directory, which is still the launch directory.
//
// A program calls it from its one static constructor (the daemon's is in its
// entry file, so the object is always linked in); unit-test programs, which
// link this library as well, never run it, so they neither bump a counter
// file in whatever directory they are started from nor wait for the tick
// calibration. Modules do not depend on it having run: their locks are
// constant-initialised or made on first use.
void BS_StaticInit(const char *index_file);
// Counts this process in the counter file (relative to the current
// directory) and sets the process key and index from it; null does nothing.
// The program entry calls it once it knows it will run (not for -h).
void BS_CountProcess(const char *index_file);

// Sets the work directory (at most 127 characters) and the program name from
// argv[0], then runs BS_InitOnce. Always 0.
int BS_Start(int argc, char **argv, const char *work_dir);
// Once per process (later calls return 0 at once): changes to the
// executable's directory, ignores SIGPIPE, makes SIGTERM and SIGINT end the
// process with status 0 (and unblocks them), removes stale temporaries of
// atomic writes under the work directory, loads the installation's key
// material from the
// settings' "secrets" section and "<work dir>/secrets.ini", and runs the
// init table. 0.
int BS_InitOnce();
// Calls every init-table function in row order, ignoring the results. 0.
int BS_RunInitTable();
// The rows (count through *count).
const BsInitRow *BS_GetInitTable(uint32_t *count);

// The base poll loop takes SIGTERM and SIGINT over from the interim exit
// thread, so the exit path runs on the loop's thread. 0 or a result code.
int BS_PollerTakeExitSignals();

// Start-up variants the program entry does not use. BS_StartConsole runs
// BS_Start's steps, then argv[1] as command text when argc > 1, then the
// console on the calling thread, and ends the process with status 0.
// BS_StartPoller marks the calling thread as the base poller's before
// BS_InitOnce and runs the base poll loop instead of the console.
[[noreturn]] void BS_StartConsole(int argc, char **argv, const char *work_dir);
[[noreturn]] void BS_StartPoller(int argc, char **argv, const char *work_dir);
// The variants with argc 0, argv {"null"} and "conf_dft"; the Exiting forms
// first set the process-exit flag.
[[noreturn]] void BS_StartConsoleDefault();
[[noreturn]] void BS_StartPollerDefault();
[[noreturn]] void BS_StartConsoleExiting();
[[noreturn]] void BS_StartPollerExiting();
