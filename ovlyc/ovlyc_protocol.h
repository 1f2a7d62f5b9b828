// The control step and the module reset of the overlay client.
//
// The kick runs the control step at once (after a change of the settings,
// "start", a granted login, or a packet to send before the login), the reset
// drops the login and logs in again.
#pragma once

extern "C" {
// The control step now: its result.
int ovlyc_protocol_kick(void);
// Drops the login and kicks: the result of the final kick.
int ovlyc_reset(void);
}
