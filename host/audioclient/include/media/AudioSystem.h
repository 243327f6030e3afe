#pragma once

// Host stand-in for the platform audio client's AudioSystem: the session calls this system makes.
// Ids are handed out in-process as the platform's audio server does (base stepping by 8 from 8,
// ORed with the use), and acquire/release are counted for tests (see <media/host_test.h>).

#include <sys/types.h>
#include <system/audio.h>
#include <utils/RefBase.h>

namespace android {

class AudioSystem {
  public:
    // Told when the device an output is routed to changes. The host never reroutes.
    class AudioDeviceCallback : public virtual RefBase {
      public:
        AudioDeviceCallback() {}
        virtual ~AudioDeviceCallback() {}
        virtual void onAudioDeviceUpdate(audio_io_handle_t audioIo,
                                         audio_port_handle_t deviceId) = 0;
    };

    // AUDIO_UNIQUE_ID_ALLOCATE (0) for a use outside the valid range.
    static audio_unique_id_t newAudioUniqueId(audio_unique_id_use_t use);
    static void acquireAudioSessionId(audio_session_t audioSession, pid_t pid, uid_t uid);
    static void releaseAudioSessionId(audio_session_t audioSession, pid_t pid);

  private:
    AudioSystem() = delete;
};

}  // namespace android
