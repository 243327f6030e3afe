// Every looper of the pipeline asks for audio priority: the manager's and the three stages'. The
// host may refuse the request (it needs privileges), so the request itself is checked.

#include <gtest/gtest.h>
#include <media/stagefright/foundation/host_test.h>
#include <stdlib.h>
#include <system/thread_defs.h>
#include <testing/TempRoot.h>

#include <string>
#include <vector>

#include "cast/TevCastManager.h"
#include "platform/handler_frame.h"

namespace android {
namespace {

// Ignores its messages: the priority is requested when the looper starts, so nothing has to be
// delivered.
struct Idle : public AHandler {
  protected:
    void onMessageReceived(const sp<AMessage>&) override {}
};

TEST(StagePriority, HandlerFrameAsksForAudioPriority) {
    // The requested priority is looked up by looper name, so these names differ from those of the
    // pipeline's loopers. Both values of canCallJava must lead to the same priority.
    const std::vector<std::pair<const char*, bool>> cases{{"PriorityProbeA", false},
                                                          {"PriorityProbeB", true}};
    for (const auto& [name, canCallJava] : cases) {
        sp<Idle> h = new Idle;
        sp<ALooper> looper = handler_frame_init(h, name, canCallJava);
        int32_t priority = 0;
        ASSERT_TRUE(alooper_test_requested_priority(name, &priority)) << name;
        EXPECT_EQ(priority, ANDROID_PRIORITY_AUDIO) << name;
        // Pins the number behind the constant, which the pipeline test below compares directly.
        EXPECT_EQ(priority, -16) << name;
        looper->unregisterHandler(h->id());
        looper->stop();
    }
}

TEST(StagePriority, ThePipelinesLoopersAskForAudioPriority) {
    quenvar::testing::TempRoot root("quenvar-priority");
    ASSERT_TRUE(root.ok());
    // Set before init, so that paths resolved from then on fall under the temporary root.
    setenv("QUENVAR_ROOT", root.path().c_str(), 1);
    {
        // The inner scope releases this reference to the manager before the variable is unset and
        // the root goes away.
        sp<TevCastManager> manager = new TevCastManager;
        manager->init();
        for (const char* name :
             {"TevCastManager", "TevCastReader", "TevCastProcessor", "TevCastRenderer"}) {
            int32_t priority = 0;
            ASSERT_TRUE(alooper_test_requested_priority(name, &priority)) << name;
            EXPECT_EQ(priority, -16) << name;
        }
    }
    unsetenv("QUENVAR_ROOT");
}

}  // namespace
}  // namespace android
