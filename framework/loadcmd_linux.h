// The console loop of command mode: the command language on standard input
// and output, until the operator quits or the input ends.
#pragma once

// Runs the loop on the calling thread (the program entry passes 1) and
// returns when the user leaves ("quit" answered with y, "quit force") or
// standard input ends; the caller then ends the process.
//
// The terminal stays in its normal line mode and echoes what is typed, so
// the console runner echoes nothing and completes nothing on TAB. Job
// control: SIGTTIN and SIGTTOU (reading from the background) make the loop
// stop reading; SIGTSTP stops the process once and leaves it running
// without reading, and a later SIGTSTP lets it read again.
void LOADCMD_RunConsole(int reading);
// The name the program entry uses.
void CONSOLE_Run(int reading);
