// A private scratch directory for one test, removed with everything in it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <ftw.h>
#include <unistd.h>

class TempDir {
public:
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ovly-test-XXXXXX";
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir()
    {
        if (!path_.empty())
            nftw(
                path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return std::remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string File(const std::string &name) const { return path_ + "/" + name; }
    // Writes the bytes to name (replacing it) and returns its path.
    std::string Write(const std::string &name, const std::string &bytes) const
    {
        std::string p = File(name);
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
        return p;
    }

private:
    std::string path_;
};
