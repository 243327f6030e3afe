#define LOG_TAG "LogCaptureLib"
#include "logcapture_lib.h"

#include <utils/Log.h>

// Stands for a service library: it logs through the same macros and is linked in statically or
// as a shared object.
void logcapture_lib_log(int value) {
    ALOGW("logcapture_lib_log %d\n", value);
}
