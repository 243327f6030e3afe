#define LOG_TAG "settings"
#include "platform/settings.h"

#include <cutils/properties.h>
#include <string.h>
#include <utils/Log.h>

int capture_card = 0;
int capture_device = 0;
int playback_card = -1;
int playback_device = 0;
int playback_channels = 2;
int drift_control = 1;
int bitstream_passthrough = 0;

void settings_read_properties() {
    drift_control = property_get_int32("persist.quenvar.drift_control", 1) != 0 ? 1 : 0;
    char bitstream[PROPERTY_VALUE_MAX];
    property_get("persist.quenvar.bitstream", bitstream, "mute");
    bitstream_passthrough = strcmp(bitstream, "passthrough") == 0 ? 1 : 0;
    if (bitstream_passthrough == 0 && strcmp(bitstream, "mute") != 0) {
        ALOGW("persist.quenvar.bitstream: unknown value \"%s\", bitstreams are muted\n", bitstream);
    }
}
