#pragma once

// Process-wide settings, written once at start-up (tests may assign them).
extern int capture_card;  // ALSA card of the capture stream, found at start-up
extern int capture_device;
extern int playback_card;  // negative: play through the AudioTrack sink, not an ALSA card
extern int playback_device;
extern int playback_channels;
// 1: the renderer keeps its backlog at a target by resampling against clock drift; 0: frames
// pass exactly as captured. From persist.quenvar.drift_control.
extern int drift_control;
// Latency added on purpose on top of the path's floor, for lip-sync with a picture that lags:
// 0 to kMaxDelayMs. From persist.quenvar.delay_ms. Applied by the drift control.
constexpr int kMaxDelayMs = 500;
extern int delay_ms;
// The property's text as a delay; anything but a whole number from 0 to kMaxDelayMs is logged
// once as a warning and gives 0.
int settings_parse_delay_ms(const char* text);
// 1: a compressed IEC 61937 bitstream on the input goes to a pass-through output; 0: it is muted.
// From persist.quenvar.bitstream ("mute", the default, or "passthrough").
extern int bitstream_passthrough;

// Reads the settings that come from system properties.
void settings_read_properties();
