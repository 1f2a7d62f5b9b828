// Local paths of the process: the library path with its file name and
// directory, the configuration path and the save path. Relative paths are
// taken from the executable's directory. Set during start-up, read after.
#pragma once

enum { LOCAL_INFO_PATH_SIZE = 512 };  // each text: 511 characters and the NUL

// A path beginning with '/' is kept as it is (at most 511 characters);
// another becomes "<executable dir>/<path>" when that fits in 511
// characters. 0, or -24 (nothing stored) when it does not fit or the path is
// missing. SetLibPath also refuses a path of 512 characters or more, and
// then splits the stored path into the file name and the directory (without
// its trailing separator), writing '\' as '/' in the path and directory.
int LOCAL_INFO_SetLibPath(const char *path);
int LOCAL_INFO_SetConfPath(const char *path);
int LOCAL_INFO_SetSavePath(const char *path);

const char *LOCAL_INFO_GetLibPath();
const char *LOCAL_INFO_GetLibName();
const char *LOCAL_INFO_GetLibDir();
const char *LOCAL_INFO_GetConfPath();
const char *LOCAL_INFO_GetSavePath();

// Writes "conf_dft/plug/<plug>/<file>" into out (LOCAL_INFO_PATH_SIZE bytes):
// 0; -11 (nothing recorded) for a missing name or buffer; -1 (recorded, out
// left empty) when the path needs 512 characters or more.
int LOCAL_INFO_ExpandToConfPath(const char *plug, const char *file, char *out);
