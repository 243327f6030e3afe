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
// 1: a compressed IEC 61937 bitstream on the input goes to a pass-through output; 0: it is muted.
// From persist.quenvar.bitstream ("mute", the default, or "passthrough").
extern int bitstream_passthrough;

// Reads the settings that come from system properties.
void settings_read_properties();
