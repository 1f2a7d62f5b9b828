// Scratch directories for tests: a private directory that goes, with
// everything in it, when the object does; and a guard that works inside a
// directory and returns to the previous one. Removal walks the tree itself:
// no shell sees the path.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

class TempDir {
public:
    // $TMPDIR (or /tmp)/<prefix>-XXXXXX; path() is empty when it could not
    // be made.
    explicit TempDir(const std::string &prefix = "ovly-test")
    {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() { Remove(); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    // A name inside the directory.
    std::string File(const std::string &name) const { return path_ + "/" + name; }
    std::string operator/(const std::string &name) const { return File(name); }
    // Writes the bytes to name (replacing it) and returns its path.
    std::string Write(const std::string &name, const std::string &bytes) const
    {
        std::string p = File(name);
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
        return p;
    }
    // Removes the directory now (the destructor does it otherwise).
    void Remove()
    {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        path_.clear();
    }

private:
    std::string path_;
};

// Works inside dir until the guard goes, then returns to where it was.
class InDir {
public:
    explicit InDir(const std::string &dir)
    {
        std::error_code ec;
        old_ = std::filesystem::current_path(ec);
        std::filesystem::current_path(dir, ec);
        ok_ = !ec;
    }
    ~InDir()
    {
        std::error_code ec;
        if (!old_.empty()) std::filesystem::current_path(old_, ec);
    }
    InDir(const InDir &) = delete;
    InDir &operator=(const InDir &) = delete;
    bool ok() const { return ok_; }

private:
    std::filesystem::path old_;
    bool ok_ = false;
};
