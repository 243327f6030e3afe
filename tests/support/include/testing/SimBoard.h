#pragma once

// A simulated board in this process serving a fresh root, for benches, tools and tests alike (no
// test framework). The run folder is a new /tmp/<prefix>-XXXXXX holding the board's root as
// root/ (the board wants its root to itself) and room beside it for recordings and reports; or,
// for a root the caller names, the folder ROOT.out beside it. QUENVAR_ROOT is the root while the
// SimBoard lives, so make it before any thread that reads the root starts. Setting the service's
// capture_card to the board's card stays with the caller, which links the service.

#include <memory>
#include <string>

#include "testing/Scratch.h"
#include "tools/board/Board.h"

namespace quenvar::testing {

class SimBoard {
  public:
    explicit SimBoard(const char* prefix, const std::string& root = std::string());
    // Stops the board; removes a run folder it made unless kept.
    ~SimBoard();

    bool ok() const { return mError.empty(); }
    const std::string& error() const { return mError; }
    const std::string& runDir() const { return mRunDir; }
    const std::string& root() const { return mRoot; }
    // A path in the run folder.
    std::string at(const std::string& rel) const { return mRunDir + "/" + rel; }
    // Leaves the run folder in place at the end.
    void keep();

    // Starts a board on config, serving root(). 0, or a negative errno with error() telling why.
    int start(board::BoardConfig config);
    board::Board& board() { return *mBoard; }
    const board::Board& board() const { return *mBoard; }
    void stop();

    SimBoard(const SimBoard&) = delete;
    SimBoard& operator=(const SimBoard&) = delete;

  private:
    std::unique_ptr<ScratchDir> mScratch;
    std::string mRunDir;
    std::string mRoot;
    std::string mError;
    std::unique_ptr<RootVariable> mVariable;
    std::unique_ptr<board::Board> mBoard;
};

}  // namespace quenvar::testing
