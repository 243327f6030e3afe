#pragma once

// A fresh temporary root for one test, exported as QUENVAR_ROOT while it lives. Create it before
// any thread starts.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace quenvar::testing {

class TempRoot {
  public:
    TempRoot() {
        char tmpl[] = "/tmp/quenvar-audio-XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        mPath = dir ? dir : "";
        if (!mPath.empty()) ::setenv("QUENVAR_ROOT", mPath.c_str(), 1);
    }
    ~TempRoot() {
        ::unsetenv("QUENVAR_ROOT");
        std::error_code ec;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ec);
    }
    const std::string& path() const { return mPath; }
    bool ok() const { return !mPath.empty(); }

    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

  private:
    std::string mPath;
};

}  // namespace quenvar::testing
