// Logs one error line under its own tag for the capture test.
#define LOG_TAG "LogCaptureShared"
#include <utils/Log.h>

#include "logcapture_lib.h"

void logcapture_shared_log(int value) {
    ALOGE("logcapture_shared_log %d\n", value);
}
