// The shared simulated root: where the run folder and the root go, QUENVAR_ROOT while it lives,
// and what is left afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <testing/SimBoard.h>
#include <testing/TempRoot.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using quenvar::testing::SimBoard;
using quenvar::testing::TempDir;

namespace {

std::string rootVariable() {
    const char* v = getenv("QUENVAR_ROOT");
    return v != nullptr ? v : "(unset)";
}

}  // namespace

TEST(SimBoard, ServesItsRootAndLeavesOnlyWhatWasKept) {
    struct Case {
        const char* name;
        bool givenRoot;  // a root of the caller's, its files in ROOT.out
        bool keep;
    };
    const std::vector<Case> cases{
            {"fresh", false, false}, {"fresh, kept", false, true}, {"given root", true, false}};
    setenv("QUENVAR_ROOT", "/before", 1);
    for (const auto& c : cases) {
        TempDir parent("quenvar-sim-test");
        std::string runDir, root;
        {
            SimBoard sim("quenvar-sim-test", c.givenRoot ? parent.at("root") : std::string());
            ASSERT_TRUE(sim.ok()) << "case " << c.name << ": " << sim.error();
            runDir = sim.runDir();
            root = sim.root();
            if (c.givenRoot) {
                EXPECT_EQ(root, parent.at("root")) << "case " << c.name;
                EXPECT_EQ(runDir, parent.at("root.out")) << "case " << c.name;
            } else {
                EXPECT_EQ(root, runDir + "/root")
                        << "the root inside the run folder, case " << c.name;
            }
            EXPECT_TRUE(fs::is_directory(runDir)) << "case " << c.name;
            EXPECT_EQ(rootVariable(), root) << "case " << c.name;
            quenvar::board::BoardConfig cfg;
            cfg.controlSocket = false;
            ASSERT_EQ(sim.start(cfg), 0) << "case " << c.name << ": " << sim.error();
            EXPECT_TRUE(fs::exists(root + "/proc/asound/card2/id")) << "case " << c.name;
            if (c.keep) sim.keep();
        }
        EXPECT_EQ(rootVariable(), "/before") << "the old value back, case " << c.name;
        // A run folder the SimBoard made goes unless kept; one beside a given root is the
        // caller's.
        EXPECT_EQ(fs::exists(runDir), c.keep || c.givenRoot) << "case " << c.name;
        std::error_code ec;
        if (!c.givenRoot) fs::remove_all(runDir, ec);
    }
    unsetenv("QUENVAR_ROOT");
}
