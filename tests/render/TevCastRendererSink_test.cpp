// The renderer with the real AudioTrack sink, against a fake platform output that can cut a write
// short.

#include <gtest/gtest.h>
#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <testing/FakeAudioOut.h>
#include <testing/TempRoot.h>
#include <testing/timing.h>

#include <chrono>
#include <vector>

#include "frames/DataFrameQueue.h"
#include "frames/DataFrameUtils.h"
#include "platform/settings.h"
#include "render/TevCastRenderer.h"

using namespace android;
using namespace std::chrono_literals;
using quenvar::testing::FakeAudioOut;
using quenvar::testing::TempRoot;
using quenvar::testing::waitUntil;

namespace {

struct Ignore : public AHandler {
  protected:
    void onMessageReceived(const sp<AMessage>&) override {}
};

TEST(TevCastRendererSinkTest, ShortWriteLosesNoFrame) {
    constexpr unsigned kFrameBytes = 3840;  // 10 ms of 8.24 stereo at 48 kHz
    constexpr unsigned kFrames = 20;
    // All frames are queued at once: this is about bytes, so the latency control stays out.
    const int savedDriftControl = drift_control;
    drift_control = 0;
    // Bytes the output takes of the first write: a sample frame, part of the data, all but one.
    for (uint32_t taken : {8u, 1000u, kFrameBytes - 8}) {
        SCOPED_TRACE(taken);
        TempRoot root;
        ASSERT_TRUE(root.ok());
        FakeAudioOut out;
        ASSERT_TRUE(out.start(root.path()));
        out.setSpeed(20);  // drain fast: this is about bytes, not pace
        out.failNextWrite(0, taken);

        DataFrameQueue queue("output", 65536, 10485760);
        sp<ALooper> looper = new ALooper;
        looper->start();
        sp<Ignore> notify = new Ignore;
        looper->registerHandler(notify);
        sp<TevCastRenderer> renderer = new TevCastRenderer(&queue, new AMessage(7, notify));
        renderer->init();
        renderer->start();

        std::vector<uint8_t> sent;
        ASSERT_EQ(0, queue.enqueue(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_FORMAT, 4,
                                                                     48000, 2)));
        for (unsigned f = 0; f < kFrames; ++f) {
            std::vector<unsigned char> bytes(kFrameBytes);
            for (unsigned i = 0; i < kFrameBytes; ++i)
                bytes[i] = static_cast<unsigned char>((f * kFrameBytes + i) * 7 + f);
            sent.insert(sent.end(), bytes.begin(), bytes.end());
            ASSERT_EQ(0, queue.enqueue(DataFrameUtils::AllocateDataFrame(
                                 DATA_FRAME_TYPE_AUDIO, bytes.data(), kFrameBytes)));
        }
        EXPECT_TRUE(waitUntil([&] { return out.receivedBytes() >= sent.size(); }, 10000ms));
        EXPECT_EQ(sent, out.received()) << "every byte, once, in order";
        EXPECT_EQ(1u, out.opens().size()) << "a short write is no failure";

        renderer->stop();
        renderer.clear();
        looper->stop();
        out.stop();
    }
    drift_control = savedDriftControl;
}

}  // namespace
