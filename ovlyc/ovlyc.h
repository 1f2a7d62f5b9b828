// The overlay client module: its start-up, the only entry from the program
// into the module.
#pragma once

// One initialisation step of the module: 0 or a negative result code.
typedef int (*OvlycInitStep)(void);

extern "C" {
// Runs every initialisation step of the module in its fixed order, all of
// them whatever an earlier one returned: the bitwise OR of their results,
// so negative exactly when a step failed.
int OVLYC_Init(void);
}

// Wires the module's parts together: every operation table of the packet
// paths, the settings and the control messages, and the UDP socket's
// receiver. The first start-up step; tests that drive the module whole call
// it after OVLYC_ResetTables.
void OVLYC_InstallTables(void);
// Every table back to its default that calls nothing, the UDP socket's
// receiver and sender back to none and the socket, and every clock back to
// the real one (tests, before and after each case).
void OVLYC_ResetTables(void);

// Runs count steps in order, all of them: the OR of their results.
int ovlyc_run_steps(const OvlycInitStep *steps, int count);
