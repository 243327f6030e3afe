#pragma once

#include <string>

// Board driver files, as the device has them.
constexpr const char* kTevraDriverPath = "/proc/tevra_driver";
constexpr const char* kSourceInStatePath = "/sys/devices/platform/tevra-driver/source_in_state";
constexpr const char* kPlaybackStatePath = "/sys/devices/platform/tevra-driver/playback_state";
constexpr const char* kAudioStatePath = "/sys/devices/platform/tevra-driver/audio_state";

// The path to open for a fixed absolute path: the path itself on the device; on the host the same
// path under $QUENVAR_ROOT (read at each call, unset means "/").
std::string resolve_path(const char* fixed);

// On the host, the folder that stands for "/" (where $QUENVAR_ROOT points, "/" when unset); on the
// device, empty: there is nothing to name.
std::string host_root();
