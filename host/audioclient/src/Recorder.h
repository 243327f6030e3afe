#pragma once

// Process-wide records behind <media/host_test.h>, shared by AudioSystem and AudioTrack.

#include <media/host_test.h>

namespace android {
namespace host_audio {

void recordCall(const host_test::Call& call);
void recordConstruction(const host_test::TrackArgs& args);
int nextTrackId();

}  // namespace host_audio
}  // namespace android
