/*
 * Keeps the library, configuration and save paths of the process in fixed buffers and hands out
 * pointers to them. The setters share one helper that takes an absolute path as it is and puts the
 * executable's path before a relative one; the library setter then derives the name and directory
 * from the stored result. There is no lock, and a pointer from a getter shows the new text after a
 * later set.
 */
#include "framework/local_info.h"

#include "base/err_utl.h"
#include "base/txt_utl.h"
#include "framework/sysinfo.h"

#include <cstdio>
#include <cstring>

namespace {

char g_lib_path[LOCAL_INFO_PATH_SIZE];
char g_lib_name[LOCAL_INFO_PATH_SIZE];
char g_lib_dir[LOCAL_INFO_PATH_SIZE];
char g_conf_path[LOCAL_INFO_PATH_SIZE];
char g_save_path[LOCAL_INFO_PATH_SIZE];

int _local_info_store(char *dst, const char *path)
{
    if (path == nullptr) return RC_NULL_PARAM;
    if (path[0] == '/') {
        TXT_Strlcpy(dst, path, LOCAL_INFO_PATH_SIZE);
        return 0;
    }
    const char *exe = SYSINFO_GetExePath();
    size_t exe_len = std::strlen(exe);
    size_t path_len = std::strlen(path);
    // The 1 is for the slash, and >= keeps one byte for the terminator.
    if (exe_len + path_len + 1 >= LOCAL_INFO_PATH_SIZE) return RC_TOO_LONG;
    // The check above makes the text fit; the result is read so that the
    // compiler need not prove it.
    int n = std::snprintf(dst, LOCAL_INFO_PATH_SIZE, "%s/%s", exe, path);
    return n < 0 || n >= LOCAL_INFO_PATH_SIZE ? RC_TOO_LONG : 0;
}

void _local_info_slashes(char *text)
{
    for (; *text; text++) {
        if (*text == '\\') *text = '/';
    }
}

}  // namespace

int LOCAL_INFO_SetLibPath(const char *path)
{
    if (path == nullptr) return RC_NULL_PARAM;
    // Checked before storing, because an absolute path would otherwise be cut without an error.
    if (std::strlen(path) >= LOCAL_INFO_PATH_SIZE) return RC_TOO_LONG;
    int r = _local_info_store(g_lib_path, path);
    if (r != 0) return r;

    const char *sep = nullptr;
    // Looks for both kinds of separator, since backslashes are turned into slashes only at the
    // end.
    for (const char *p = g_lib_path; *p; p++) {
        if (*p == '/' || *p == '\\') sep = p;
    }
    const char *name = sep ? sep + 1 : g_lib_path;
    TXT_Strlcpy(g_lib_name, name, sizeof(g_lib_name));
    // The directory up to the separator, which is then dropped.
    size_t dir_len = static_cast<size_t>(name - g_lib_path);
    std::memcpy(g_lib_dir, g_lib_path, dir_len);
    g_lib_dir[dir_len] = '\0';
    // For "/opt/x/liba.so" dir_len is 7, and dropping the last slash leaves "/opt/x". A library
    // directly under "/" gets an empty directory.
    if (dir_len > 0) g_lib_dir[dir_len - 1] = '\0';
    _local_info_slashes(g_lib_dir);
    _local_info_slashes(g_lib_path);
    return 0;
}

int LOCAL_INFO_SetConfPath(const char *path) { return _local_info_store(g_conf_path, path); }
int LOCAL_INFO_SetSavePath(const char *path) { return _local_info_store(g_save_path, path); }

const char *LOCAL_INFO_GetLibPath() { return g_lib_path; }
const char *LOCAL_INFO_GetLibName() { return g_lib_name; }
const char *LOCAL_INFO_GetLibDir() { return g_lib_dir; }
const char *LOCAL_INFO_GetConfPath() { return g_conf_path; }
const char *LOCAL_INFO_GetSavePath() { return g_save_path; }

// The result is a relative path, and out must hold LOCAL_INFO_PATH_SIZE bytes.
int LOCAL_INFO_ExpandToConfPath(const char *plug, const char *file, char *out)
{
    if (plug == nullptr || file == nullptr || out == nullptr) return RC_NULL_PARAM;
    int n = std::snprintf(out, LOCAL_INFO_PATH_SIZE, "conf_dft/plug/%s/%s", plug, file);
    if (n < 0 || n >= LOCAL_INFO_PATH_SIZE) {
        // Emptied so that a caller who ignores the error does not open a cut path.
        out[0] = '\0';
        return ERR_FAIL(RC_ERROR, "path too long", "local_info.c");
    }
    return 0;
}
