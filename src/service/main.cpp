#define LOG_TAG "quenvar"

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <cutils/properties.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <utils/Log.h>

#include "platform/board_driver.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "service/QuenvarService.h"
#include "service/card_discovery.h"

using namespace android;

namespace {
constexpr unsigned kIdleSleepSec = 10;  // the feature is off: stay alive, do nothing
constexpr unsigned kProbeRetrySec = 1;  // the board's card driver may load late

// The service takes no options; --help says so without starting it. -1 to go on, else the exit
// status.
int checkArguments(int argc, char** argv) {
    if (argc < 2) return -1;
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        printf("usage: quenvar\n"
               "The quenvar audio pass-through service. It takes no options: it runs when\n"
               "ro.tevra.feature.quenvar is 1, finds the board's capture card and registers the\n"
               "binder service \"quenvar\"; its log goes to the platform log.\n");
        return fflush(stdout) == 0 ? 0 : 1;
    }
    fprintf(stderr, "quenvar: unexpected argument '%s' (the service takes no options)\n", argv[1]);
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    if (const int status = checkArguments(argc, argv); status >= 0) return status;
    const int32_t feature = property_get_int32("ro.tevra.feature.quenvar", 0);
    signal(SIGPIPE, SIG_IGN);
    settings_read_properties();
    if (feature != 1) {
        ALOGD(">_<|||");
        // On the host, say what the idle service would have needed: it will not look again.
        if (const std::string root = host_root(); !root.empty()) {
            ALOGI("feature off: ro.tevra.feature.quenvar is %d in %s (no board serving %s?); "
                  "idling until restarted",
                  feature, resolve_path("/system/build.prop").c_str(), root.c_str());
        }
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
