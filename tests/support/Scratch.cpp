/*
 * Makes a uniquely named directory under /tmp for file helpers to work in, and separately points
 * QUENVAR_ROOT at a path for one object's lifetime. Destruction undoes both: the tree is deleted
 * unless it is to be kept, and the variable gets its former value back or is unset. When creation
 * fails the path stays empty, which the destructor and clear() check before deleting.
 */
#include "testing/Scratch.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace quenvar::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) {
        mPath = buf.data();
    } else {
        mError = "cannot make a temporary directory " + tmpl + ": " + strerror(errno);
    }
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    if (!mPath.empty() && !mKeep) fs::remove_all(mPath, ec);
}

std::string ScratchDir::at(const std::string& rel) const {
    // A leading slash still lands inside the directory: "/dev/x" and "dev/x" both give mPath +
    // "/dev/x".
    if (rel.empty() || rel[0] == '/') return mPath + rel;
    return mPath + "/" + rel;
}

bool ScratchDir::write(const std::string& rel, const std::string& content) const {
    const fs::path p = at(rel);
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string ScratchDir::read(const std::string& rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void ScratchDir::clear() const {
    if (mPath.empty()) return;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(mPath, ec)) fs::remove_all(e.path(), ec);
}

RootVariable::RootVariable(const std::string& path) {
    if (path.empty()) return;
    if (const char* old = ::getenv("QUENVAR_ROOT")) {
        mHadOld = true;
        // Copied, since the setenv below may invalidate the pointer from getenv.
        mOld = old;
    }
    ::setenv("QUENVAR_ROOT", path.c_str(), 1);
    mSet = true;
}

RootVariable::~RootVariable() {
    if (!mSet) return;
    if (mHadOld) {
        ::setenv("QUENVAR_ROOT", mOld.c_str(), 1);
    } else {
        ::unsetenv("QUENVAR_ROOT");
    }
}

}  // namespace quenvar::testing
