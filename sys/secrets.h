// Key material of the installation: the password transforms' AES key and IV,
// the default PKCS#12 password of the self-signed certificate and the
// overlay's link scramble key.
//
// Each key is read from the process settings ("config.ini", section
// "secrets": passwd_key as 64 hex digits, passwd_iv as 32, p12_password of
// 1 to 20 characters, scramble_key as 26); a key absent there comes from the store
// "conf_dft/secrets.ini", and one absent from both is generated once from
// the random source and added to the store (written atomically, 0600, its
// directory 0700), so that what an installation stored stays verifiable
// across restarts. The values are then installed with PW_SetKey and
// SelfCert_SetDefaultPassword, the scramble key kept for
// SECRETS_GetScrambleKey. Values are never printed or logged.
#pragma once

#include <cstdint>

enum { SECRETS_SCRAMBLE_KEY_BYTES = 13 };

// Looks up a key of the settings' "secrets" section: 0 with *value pointing
// at its text (valid until the next call), or negative when absent.
typedef int (*SecretsLookupFunc)(const char *key, const char **value, void *user);

// Loads with lookup for the settings (null: none; messages call them
// "config.ini") and the store at store_path (null: "conf_dft/secrets.ini").
// A store holding anything but the "[secrets]" header, comments and known
// keys is refused and kept; a new store is published only where none
// exists, so processes starting together share one set of keys. 0; -13 for
// a malformed value (the key and the file are named in the last error and a
// warning); -37 for a store whose content is not recognised (its file and
// line are named); -5 when an existing store cannot be read, -6 when it is
// not a regular file; -28 or -5 when a generated key cannot be stored.
// Nothing is installed on failure.
int SECRETS_LoadWith(SecretsLookupFunc lookup, void *user, const char *store_path);
// SECRETS_LoadWith over the section file config_path (null: "config.ini"),
// read by the small reader below.
int SECRETS_Load(const char *config_path, const char *store_path);

// The value of key in the first top-level [section] of a section file, cut
// to size - 1 characters: 0; -2 when the file, the section or the key is
// missing; -15 when the value does not fit (out holds the cut text).
int SECRETS_ReadKey(const char *path, const char *section, const char *key, char *out, uint32_t size);

// The scramble key of the last successful load: 0, with *generated 1 when it
// was generated for this installation rather than set in the settings; -34
// before any load succeeded.
int SECRETS_GetScrambleKey(uint8_t out[SECRETS_SCRAMBLE_KEY_BYTES], int *generated);
