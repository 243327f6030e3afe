#define LOG_TAG "settings"
#include "platform/settings.h"

#include <utils/Log.h>

int capture_card = 0;
int capture_device = 0;
int playback_card = -1;
int playback_device = 0;
int playback_channels = 2;
