// Password guessing made to cost the guesser. Every front end that checks a
// password for someone who is not yet logged in (web center login, users
// web API, telnet login) asks here first and reports the outcome after.
//
// Failed checks are counted per client address and per account. Past a few
// free failures each one makes the next check of that address (or account)
// wait twice as long as the last, up to a ceiling; an attempt inside the
// wait is refused at once, without a check, so it takes no room on the
// password-check thread. An address also has at most a few checks running
// at a time, so one guesser with many connections cannot fill the check
// queue that everyone else's logins go through.
//
// An account's count grows only by failures from addresses still within
// their free failures, or while the account is already being limited: one
// address guessing is slowed by its own count and does not lock the owner
// out from elsewhere; many addresses guessing one account slow that account.
//
// Records are forgotten once quiet for WS_GUESS_FORGET seconds; both tables
// are bounded, and a table full of records still counting refuses newcomers
// (WS_GUESS_BUSY) rather than forget what it counted. Thread safe: web
// worker, check threads, the telnet loop and the overlay's relay share the
// default.
#pragma once

#include <cstdint>

struct WsGuess;
struct WsTrans;

enum : uint32_t {
    WS_GUESS_FREE = 5,              // failures per address or account before delays start
    WS_GUESS_ACCOUNT_FREE = 15,     // failures from fresh addresses before an account is slowed
    WS_GUESS_MAX_DELAY = 300,       // seconds, the ceiling of the doubling delay
    WS_GUESS_FORGET = 900,          // seconds without a failure before a record goes
    WS_GUESS_RUNNING_MAX = 2,       // checks at a time per address
    WS_GUESS_ADDRESSES_MAX = 4096,  // address records kept
    WS_GUESS_ACCOUNTS_MAX = 1024,   // account records kept
    WS_GUESS_NAME_MAX = 127,        // characters of an account name that count
};

// Answers of WS_Guess_Begin.
enum {
    WS_GUESS_OK = 0,    // check it; call WS_Guess_End afterwards
    WS_GUESS_WAIT = 1,  // refused: the address or account waits out its delay
    WS_GUESS_BUSY = 2,  // refused: the address has WS_GUESS_RUNNING_MAX checks running
};

// The clock in seconds (any fixed origin); null: the monotonic clock.
WsGuess *WS_Guess_Create(int64_t (*now)(void *user), void *user);
void WS_Guess_Destroy(WsGuess *guess);  // null ignored

// Before a check of account (null: none named) for the client address
// (IPv4, network order). On WS_GUESS_WAIT, *wait (when not null) is the
// seconds left. A null guess admits everything.
int WS_Guess_Begin(WsGuess *guess, uint32_t address, const char *account, uint32_t *wait);
// After a check that Begin admitted: outcome 0 passed (the account's record
// goes), 1 failed for an existing account (address and account count it),
// 2 failed without an account (the address counts it), 3 not checked at
// all (only the running check is released).
enum { WS_GUESS_PASSED = 0, WS_GUESS_FAILED = 1, WS_GUESS_NO_ACCOUNT = 2, WS_GUESS_UNCHECKED = 3 };
void WS_Guess_End(WsGuess *guess, uint32_t address, const char *account, int outcome);
// A failure found without a password check (a wrong validation code): the
// address counts it. 0, or WS_GUESS_WAIT when the address is inside its
// delay or there is no place to count it (the caller then refuses without
// looking further).
int WS_Guess_Fail(WsGuess *guess, uint32_t address);
// WS_GUESS_OK or WS_GUESS_WAIT for the address alone, counting nothing.
int WS_Guess_Allowed(WsGuess *guess, uint32_t address, uint32_t *wait);

// The client address of a transaction's connection (IPv4, network order;
// 0 for another family or no connection).
uint32_t WS_Guess_Address(WsTrans *trans);

// The delay after the n-th failure in a row of one key (0 within the free
// failures), in seconds.
uint32_t WS_Guess_Delay(uint32_t failures, uint32_t free_failures);

// The process's guard, made on first use (null only without memory).
WsGuess *WS_Guess_Default();
// For tests: the default guard's clock (null: the monotonic clock), which
// also forgets every record.
void WS_Guess_SetDefaultClock(int64_t (*now)(void *user), void *user);
