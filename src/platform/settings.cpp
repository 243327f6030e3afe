// Holds the process-wide settings with their defaults and overwrites three of them from system
// properties, replacing text it cannot accept with a fallback.
#define LOG_TAG "settings"
#include "platform/settings.h"

#include <cutils/properties.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <utils/Log.h>

int capture_card = 0;
int capture_device = 0;
int playback_card = -1;
int playback_device = 0;
int playback_channels = 2;
int drift_control = 1;
int delay_ms = 0;
int bitstream_passthrough = 0;

int settings_parse_delay_ms(const char* text) {
    if (text == nullptr || text[0] == '\0') return 0;
    char* end = nullptr;
    // strtol reports overflow through errno but never clears it, so an older error would reject
    // good text.
    errno = 0;
    const long v = strtol(text, &end, 10);
    // "250" passes; "250ms" stops at the m, "abc" leaves end at text, and "501" exceeds the limit.
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > kMaxDelayMs) {
        ALOGW("persist.quenvar.delay_ms: '%s' is not 0 to %d, using 0\n", text, kMaxDelayMs);
        return 0;
    }
    return static_cast<int>(v);
}

void settings_read_properties() {
    // Any nonzero number, such as 2, is stored as 1.
    drift_control = property_get_int32("persist.quenvar.drift_control", 1) != 0 ? 1 : 0;
    char value[PROPERTY_VALUE_MAX];
    property_get("persist.quenvar.delay_ms", value, "");
    delay_ms = settings_parse_delay_ms(value);
    char bitstream[PROPERTY_VALUE_MAX];
    property_get("persist.quenvar.bitstream", bitstream, "mute");
    bitstream_passthrough = strcmp(bitstream, "passthrough") == 0 ? 1 : 0;
    if (bitstream_passthrough == 0 && strcmp(bitstream, "mute") != 0) {
        ALOGW("persist.quenvar.bitstream: unknown value \"%s\", bitstreams are muted\n", bitstream);
    }
}
