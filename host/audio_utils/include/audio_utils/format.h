/*
 * Host stand-in for the platform's <audio_utils/format.h>.
 */
#pragma once

#include <stddef.h>
#include <system/audio.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Converts count samples from src_format to dst_format. Buffers are either disjoint or start at
 * the same address (in-place conversion); partial overlap is not supported. A pair of formats the
 * platform cannot convert between aborts the process.
 */
void memcpy_by_audio_format(void* dst, audio_format_t dst_format, const void* src,
                            audio_format_t src_format, size_t count);

#ifdef __cplusplus
}
#endif
