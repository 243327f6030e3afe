#define LOG_TAG "quenvar"

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <cutils/properties.h>
#include <signal.h>
#include <unistd.h>
#include <utils/Log.h>

#include "platform/board_driver.h"
#include "platform/settings.h"
#include "service/QuenvarService.h"
#include "service/card_discovery.h"

using namespace android;

namespace {
constexpr unsigned kIdleSleepSec = 10;  // the feature is off: stay alive, do nothing
constexpr unsigned kProbeRetrySec = 1;  // the board's card driver may load late
}  // namespace

int main(int /*argc*/, char** /*argv*/) {
    const int32_t feature = property_get_int32("ro.tevra.feature.quenvar", 0);
    signal(SIGPIPE, SIG_IGN);
    settings_read_properties();
    if (feature != 1) {
        ALOGD(">_<|||");
        for (;;) sleep(kIdleSleepSec);
    }

    sp<ProcessState> proc(ProcessState::self());
    sp<IServiceManager> sm = defaultServiceManager();

    const int card = discover_capture_card([] {
        sleep(kProbeRetrySec);
        return true;
    });
    ALOGD("found capture card: %d", card);
    capture_card = card;

    // An instance that died mid-cast left the board unmuted; nothing is cast yet. Only once the
    // name is ours: one that cannot register must not mute the cast of the one that serves it.
    // No call is served before the thread pool starts, so this still comes before any cast.
    if (QuenvarService::instantiate()) {
        const int muted = board_send_mute(1);
        if (muted < 0) ALOGW("mute at start-up failed: %d", muted);
    }

    ProcessState::self()->startThreadPool();
    IPCThreadState::self()->joinThreadPool(true);

    sm.clear();
    proc.clear();
    return 0;
}
