#pragma once

// Fresh temporary directories for one test. TempRoot is also exported as QUENVAR_ROOT while it
// lives; create it before any thread starts.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace quenvar::testing {

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/quenvar-audio-XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        mPath = dir ? dir : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ec);
    }
    const std::string& path() const { return mPath; }
    bool ok() const { return !mPath.empty(); }

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

  private:
    std::string mPath;
};

class TempRoot : public TempDir {
  public:
    TempRoot() {
        if (ok()) ::setenv("QUENVAR_ROOT", path().c_str(), 1);
    }
    ~TempRoot() { ::unsetenv("QUENVAR_ROOT"); }
};

}  // namespace quenvar::testing
