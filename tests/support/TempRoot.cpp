#include "testing/TempRoot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace quenvar::testing {

namespace fs = std::filesystem;

TempDir::TempDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) {
        mPath = buf.data();
    } else {
        ADD_FAILURE() << "cannot make a temporary directory " << tmpl;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!mPath.empty()) fs::remove_all(mPath, ec);
}

std::string TempDir::at(const std::string& rel) const {
    if (rel.empty() || rel[0] == '/') return mPath + rel;
    return mPath + "/" + rel;
}

bool TempDir::write(const std::string& rel, const std::string& content) const {
    const fs::path p = at(rel);
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string TempDir::read(const std::string& rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void TempDir::clear() const {
    if (mPath.empty()) return;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(mPath, ec)) fs::remove_all(e.path(), ec);
}

TempRoot::TempRoot(const char* prefix) : TempDir(prefix) {
    if (const char* old = ::getenv("QUENVAR_ROOT")) {
        mHadOldRoot = true;
        mOldRoot = old;
    }
    if (ok()) ::setenv("QUENVAR_ROOT", path().c_str(), 1);
}

TempRoot::~TempRoot() {
    if (mHadOldRoot) {
        ::setenv("QUENVAR_ROOT", mOldRoot.c_str(), 1);
    } else {
        ::unsetenv("QUENVAR_ROOT");
    }
}

}  // namespace quenvar::testing
