#define LOG_TAG "settings"
#include "platform/settings.h"

#include <cutils/properties.h>
#include <utils/Log.h>

int capture_card = 0;
int capture_device = 0;
int playback_card = -1;
int playback_device = 0;
int playback_channels = 2;
int drift_control = 1;

void settings_read_properties() {
    drift_control = property_get_int32("persist.quenvar.drift_control", 1) != 0 ? 1 : 0;
}
