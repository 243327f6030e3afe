#pragma once

// Temporary folders and the root variable, with no test framework, for tests, benches and tools
// alike. A ScratchDir is a fresh /tmp/<prefix>-XXXXXX, removed with everything in it at the end
// unless kept; a RootVariable makes a path QUENVAR_ROOT while it lives and puts the previous value
// back afterwards (make it before any thread that reads the root starts).

#include <string>

namespace quenvar::testing {

class ScratchDir {
  public:
    explicit ScratchDir(const char* prefix);
    ~ScratchDir();

    const std::string& path() const { return mPath; }
    bool ok() const { return !mPath.empty(); }
    // Why the directory could not be made; empty when it was.
    const std::string& error() const { return mError; }
    // path() joined with rel by one slash ("proc/x" and "/proc/x" name the same file).
    std::string at(const std::string& rel) const;
    // Writes content to rel (binary, truncating), making its folders first. False on a failure.
    bool write(const std::string& rel, const std::string& content) const;
    // The whole content of rel; empty when it cannot be read.
    std::string read(const std::string& rel) const;
    // Removes everything inside, keeping the directory itself.
    void clear() const;
    // Leaves the directory and what it holds in place at the end.
    void keep() { mKeep = true; }

    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

  private:
    std::string mPath;
    std::string mError;
    bool mKeep = false;
};

class RootVariable {
  public:
    // An empty path leaves the variable alone.
    explicit RootVariable(const std::string& path);
    ~RootVariable();

    RootVariable(const RootVariable&) = delete;
    RootVariable& operator=(const RootVariable&) = delete;

  private:
    bool mSet = false;
    bool mHadOld = false;
    std::string mOld;
};

}  // namespace quenvar::testing
