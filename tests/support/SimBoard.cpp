/*
 * Runs a board on a given root or on one inside a new scratch directory, and sets QUENVAR_ROOT to
 * it once the setup has succeeded.
 */
#include "testing/SimBoard.h"

#include <errno.h>
#include <string.h>

#include <filesystem>

namespace quenvar::testing {

SimBoard::SimBoard(const char* prefix, const std::string& root) {
    if (root.empty()) {
        mScratch = std::make_unique<ScratchDir>(prefix);
        mError = mScratch->error();
        mRunDir = mScratch->path();
        mRoot = mRunDir + "/root";
    } else {
        mRoot = root;
        while (mRoot.size() > 1 && mRoot.back() == '/') mRoot.pop_back();
        // With trailing slashes gone, "/tmp/r/" gives "/tmp/r.out" beside the root, not
        // "/tmp/r/.out" inside it.
        mRunDir = mRoot + ".out";
        std::error_code ec;
        std::filesystem::create_directories(mRunDir, ec);
        if (ec) mError = "cannot make " + mRunDir + ": " + ec.message();
    }
    if (ok()) mVariable = std::make_unique<RootVariable>(mRoot);
}

SimBoard::~SimBoard() {
    stop();
}

void SimBoard::keep() {
    if (mScratch) mScratch->keep();
}

int SimBoard::start(board::BoardConfig config) {
    if (!ok()) return -EINVAL;
    stop();
    // The caller's root is overridden so that the board serves the path QUENVAR_ROOT names.
    config.root = mRoot;
    mBoard = std::make_unique<board::Board>(config);
    const int err = mBoard->start();
    if (err != 0) mError = "board: " + mBoard->error();
    return err;
}

void SimBoard::stop() {
    if (mBoard) mBoard->stop();
}

}  // namespace quenvar::testing
