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

// Runs count steps in order, all of them: the OR of their results.
int ovlyc_run_steps(const OvlycInitStep *steps, int count);
