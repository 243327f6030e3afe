#pragma once

// Fresh temporary directories for one test, removed with everything in them at the end. A
// TempRoot is also QUENVAR_ROOT while it lives, and the previous value comes back afterwards;
// create it before any thread that reads the root starts.

#include <string>

namespace quenvar::testing {

class TempDir {
  public:
    // A new directory /tmp/<prefix>-XXXXXX; a failure to make it fails the running test.
    explicit TempDir(const char* prefix = "quenvar-test");
    ~TempDir();

    const std::string& path() const { return mPath; }
    bool ok() const { return !mPath.empty(); }
    // path() joined with rel by one slash ("proc/x" and "/proc/x" name the same file).
    std::string at(const std::string& rel) const;
    // Writes content to rel (binary, truncating), making its folders first. False on a failure.
    bool write(const std::string& rel, const std::string& content) const;
    // The whole content of rel; empty when it cannot be read.
    std::string read(const std::string& rel) const;
    // Removes everything inside, keeping the directory itself.
    void clear() const;

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

  private:
    std::string mPath;
};

class TempRoot : public TempDir {
  public:
    explicit TempRoot(const char* prefix = "quenvar-root");
    ~TempRoot();

  private:
    std::string mOldRoot;
    bool mHadOldRoot = false;
};

}  // namespace quenvar::testing
