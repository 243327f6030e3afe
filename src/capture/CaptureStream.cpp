// Pairs a PCM handle with a one-period heap buffer; open() fills the members only once both exist,
// so a failed open leaves the stream closed.
#define LOG_TAG "TevCastReader"
#include "capture/CaptureStream.h"

#include <stdlib.h>
#include <tinyalsa/asoundlib.h>
#include <utils/Log.h>

#include "capture/tinyalsa_utils.h"

namespace android {

int CaptureStream::open(unsigned int card, unsigned int device, audio_format_t format,
                        unsigned int rate, unsigned int periodFrames, unsigned int periodCount,
                        unsigned int channels) {
    close();
    struct pcm* pcm = tinyalsa_config_input(card, device, format, rate, periodFrames, periodCount);
    if (pcm == nullptr) return -2;
    // Bytes in one period: 16-bit stereo with 448 frames gives 2 * 448 * 2 = 1792.
    const uint32_t size =
            static_cast<uint32_t>(audio_bytes_per_sample(format)) * periodFrames * channels;
    auto* buffer = static_cast<unsigned char*>(malloc(size));
    if (buffer == nullptr) {
        // The handle is still only local here, so close() could not release it.
        pcm_close(pcm);
        return -3;
    }
    mPcm = pcm;
    mBuffer = buffer;
    mSize = size;
    mPeriodFrames = periodFrames;
    return 0;
}

void CaptureStream::close() {
    if (mPcm != nullptr) {
        pcm_close(mPcm);
        mPcm = nullptr;
    }
    // free() accepts null, so closing twice is harmless.
    free(mBuffer);
    mBuffer = nullptr;
    mSize = 0;
    mPeriodFrames = 0;
}

int CaptureStream::read() {
    return pcm_read(mPcm, mBuffer, mSize);
}

const char* CaptureStream::error() const {
    // The text lives in the PCM handle, so use it before close().
    return mPcm != nullptr ? pcm_get_error(mPcm) : "";
}

}  // namespace android
