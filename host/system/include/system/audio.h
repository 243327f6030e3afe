/*
 * Host stand-in for the platform's <system/audio.h>: the audio types, constants and helpers this
 * system uses, with the values of the board's Android 11 platform.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Formats ---------------------------------------------------------------------------- */

typedef enum {
    AUDIO_FORMAT_INVALID = 0xFFFFFFFFu,
    AUDIO_FORMAT_DEFAULT = 0,
    AUDIO_FORMAT_PCM = 0x00000000u,
    AUDIO_FORMAT_MP3 = 0x01000000u,
    AUDIO_FORMAT_AMR_NB = 0x02000000u,
    AUDIO_FORMAT_AMR_WB = 0x03000000u,
    AUDIO_FORMAT_AAC = 0x04000000u,
    AUDIO_FORMAT_HE_AAC_V1 = 0x05000000u,
    AUDIO_FORMAT_HE_AAC_V2 = 0x06000000u,
    AUDIO_FORMAT_VORBIS = 0x07000000u,
    AUDIO_FORMAT_OPUS = 0x08000000u,
    AUDIO_FORMAT_AC3 = 0x09000000u,
    AUDIO_FORMAT_E_AC3 = 0x0A000000u,
    AUDIO_FORMAT_DTS = 0x0B000000u,
    AUDIO_FORMAT_DTS_HD = 0x0C000000u,
    AUDIO_FORMAT_IEC61937 = 0x0D000000u,
    AUDIO_FORMAT_DOLBY_TRUEHD = 0x0E000000u,
    AUDIO_FORMAT_DSD = 0x1A000000u,
    AUDIO_FORMAT_MAIN_MASK = 0xFF000000u,
    AUDIO_FORMAT_SUB_MASK = 0x00FFFFFFu,

    /* PCM sub-formats */
    AUDIO_FORMAT_PCM_SUB_16_BIT = 0x1u,
    AUDIO_FORMAT_PCM_SUB_8_BIT = 0x2u,
    AUDIO_FORMAT_PCM_SUB_32_BIT = 0x3u,
    AUDIO_FORMAT_PCM_SUB_8_24_BIT = 0x4u,
    AUDIO_FORMAT_PCM_SUB_FLOAT = 0x5u,
    AUDIO_FORMAT_PCM_SUB_24_BIT_PACKED = 0x6u,

    AUDIO_FORMAT_PCM_16_BIT = AUDIO_FORMAT_PCM | AUDIO_FORMAT_PCM_SUB_16_BIT,
    AUDIO_FORMAT_PCM_8_BIT = AUDIO_FORMAT_PCM | AUDIO_FORMAT_PCM_SUB_8_BIT, /* unsigned, 0x80 = 0 */
    AUDIO_FORMAT_PCM_32_BIT = AUDIO_FORMAT_PCM | AUDIO_FORMAT_PCM_SUB_32_BIT,
    AUDIO_FORMAT_PCM_8_24_BIT =
            AUDIO_FORMAT_PCM | AUDIO_FORMAT_PCM_SUB_8_24_BIT, /* Q8.23 in int32 */
    AUDIO_FORMAT_PCM_FLOAT = AUDIO_FORMAT_PCM | AUDIO_FORMAT_PCM_SUB_FLOAT,
    AUDIO_FORMAT_PCM_24_BIT_PACKED = AUDIO_FORMAT_PCM | AUDIO_FORMAT_PCM_SUB_24_BIT_PACKED,
} audio_format_t;

static inline audio_format_t audio_get_main_format(audio_format_t format) {
    return (audio_format_t)(format & AUDIO_FORMAT_MAIN_MASK);
}

static inline bool audio_is_linear_pcm(audio_format_t format) {
    return audio_get_main_format(format) == AUDIO_FORMAT_PCM;
}

static inline bool audio_has_proportional_frames(audio_format_t format) {
    audio_format_t main = audio_get_main_format(format);
    return main == AUDIO_FORMAT_PCM || main == AUDIO_FORMAT_IEC61937;
}

/* This board's platform counts DSD as 4 bytes a sample. */
static inline size_t audio_bytes_per_sample(audio_format_t format) {
    switch (format) {
        case AUDIO_FORMAT_PCM_32_BIT:
        case AUDIO_FORMAT_PCM_8_24_BIT:
        case AUDIO_FORMAT_PCM_FLOAT:
        case AUDIO_FORMAT_DSD:
            return 4;
        case AUDIO_FORMAT_PCM_24_BIT_PACKED:
            return 3;
        case AUDIO_FORMAT_PCM_16_BIT:
        case AUDIO_FORMAT_IEC61937:
            return 2;
        case AUDIO_FORMAT_PCM_8_BIT:
            return 1;
        default:
            return 0;
    }
}

static inline size_t audio_bytes_per_frame(uint32_t channel_count, audio_format_t format) {
    return channel_count * audio_bytes_per_sample(format);
}

/* PCM is valid only with one of its six sub-formats; other families by their main format. */
static inline bool audio_is_valid_format(audio_format_t format) {
    switch (audio_get_main_format(format)) {
        case AUDIO_FORMAT_PCM:
            switch (format) {
                case AUDIO_FORMAT_PCM_16_BIT:
                case AUDIO_FORMAT_PCM_8_BIT:
                case AUDIO_FORMAT_PCM_32_BIT:
                case AUDIO_FORMAT_PCM_8_24_BIT:
                case AUDIO_FORMAT_PCM_FLOAT:
                case AUDIO_FORMAT_PCM_24_BIT_PACKED:
                    return true;
                default:
                    return false;
            }
        case AUDIO_FORMAT_MP3:
        case AUDIO_FORMAT_AMR_NB:
        case AUDIO_FORMAT_AMR_WB:
        case AUDIO_FORMAT_AAC:
        case AUDIO_FORMAT_HE_AAC_V1:
        case AUDIO_FORMAT_HE_AAC_V2:
        case AUDIO_FORMAT_VORBIS:
        case AUDIO_FORMAT_OPUS:
        case AUDIO_FORMAT_AC3:
        case AUDIO_FORMAT_E_AC3:
        case AUDIO_FORMAT_DTS:
        case AUDIO_FORMAT_DTS_HD:
        case AUDIO_FORMAT_IEC61937:
        case AUDIO_FORMAT_DOLBY_TRUEHD:
        case AUDIO_FORMAT_DSD:
            return true;
        default:
            return false;
    }
}

/* ---- Channel masks ---------------------------------------------------------------------- */

/* Bits 31..30 hold the representation, bits 29..0 the channel bits. */
typedef uint32_t audio_channel_mask_t;

#define AUDIO_CHANNEL_COUNT_MAX 30u
#define AUDIO_CHANNEL_REPRESENTATION_POSITION 0u
#define AUDIO_CHANNEL_REPRESENTATION_INDEX 2u
#define AUDIO_CHANNEL_REPRESENTATION_SHIFT 30u
#define AUDIO_CHANNEL_BITS_MASK ((1u << AUDIO_CHANNEL_COUNT_MAX) - 1u)

enum {
    AUDIO_CHANNEL_NONE = 0x0u,
    AUDIO_CHANNEL_INVALID = 0xC0000000u,

    AUDIO_CHANNEL_OUT_FRONT_LEFT = 0x1u,
    AUDIO_CHANNEL_OUT_FRONT_RIGHT = 0x2u,
    AUDIO_CHANNEL_OUT_FRONT_CENTER = 0x4u,
    AUDIO_CHANNEL_OUT_LOW_FREQUENCY = 0x8u,
    AUDIO_CHANNEL_OUT_BACK_LEFT = 0x10u,
    AUDIO_CHANNEL_OUT_BACK_RIGHT = 0x20u,
    AUDIO_CHANNEL_OUT_FRONT_LEFT_OF_CENTER = 0x40u,
    AUDIO_CHANNEL_OUT_FRONT_RIGHT_OF_CENTER = 0x80u,
    AUDIO_CHANNEL_OUT_BACK_CENTER = 0x100u,
    AUDIO_CHANNEL_OUT_SIDE_LEFT = 0x200u,
    AUDIO_CHANNEL_OUT_SIDE_RIGHT = 0x400u,
    AUDIO_CHANNEL_OUT_TOP_CENTER = 0x800u,
    AUDIO_CHANNEL_OUT_TOP_FRONT_LEFT = 0x1000u,
    AUDIO_CHANNEL_OUT_TOP_FRONT_CENTER = 0x2000u,
    AUDIO_CHANNEL_OUT_TOP_FRONT_RIGHT = 0x4000u,
    AUDIO_CHANNEL_OUT_TOP_BACK_LEFT = 0x8000u,
    AUDIO_CHANNEL_OUT_TOP_BACK_CENTER = 0x10000u,
    AUDIO_CHANNEL_OUT_TOP_BACK_RIGHT = 0x20000u,
    AUDIO_CHANNEL_OUT_ALL = 0x3FFFFu,

    AUDIO_CHANNEL_OUT_MONO = AUDIO_CHANNEL_OUT_FRONT_LEFT,
    AUDIO_CHANNEL_OUT_STEREO = AUDIO_CHANNEL_OUT_FRONT_LEFT | AUDIO_CHANNEL_OUT_FRONT_RIGHT,
    AUDIO_CHANNEL_OUT_2POINT1 = AUDIO_CHANNEL_OUT_STEREO | AUDIO_CHANNEL_OUT_LOW_FREQUENCY,
    AUDIO_CHANNEL_OUT_QUAD =
            AUDIO_CHANNEL_OUT_STEREO | AUDIO_CHANNEL_OUT_BACK_LEFT | AUDIO_CHANNEL_OUT_BACK_RIGHT,
    AUDIO_CHANNEL_OUT_PENTA = AUDIO_CHANNEL_OUT_QUAD | AUDIO_CHANNEL_OUT_FRONT_CENTER,
    AUDIO_CHANNEL_OUT_5POINT1 = AUDIO_CHANNEL_OUT_PENTA | AUDIO_CHANNEL_OUT_LOW_FREQUENCY,
    AUDIO_CHANNEL_OUT_6POINT1 = AUDIO_CHANNEL_OUT_5POINT1 | AUDIO_CHANNEL_OUT_BACK_CENTER,
    AUDIO_CHANNEL_OUT_7POINT1 =
            AUDIO_CHANNEL_OUT_5POINT1 | AUDIO_CHANNEL_OUT_SIDE_LEFT | AUDIO_CHANNEL_OUT_SIDE_RIGHT,

    AUDIO_CHANNEL_IN_LEFT = 0x4u,
    AUDIO_CHANNEL_IN_RIGHT = 0x8u,
    AUDIO_CHANNEL_IN_FRONT = 0x10u,
    AUDIO_CHANNEL_IN_BACK = 0x20u,
    AUDIO_CHANNEL_IN_MONO = AUDIO_CHANNEL_IN_FRONT,
    AUDIO_CHANNEL_IN_STEREO = AUDIO_CHANNEL_IN_LEFT | AUDIO_CHANNEL_IN_RIGHT,
};

static inline uint32_t audio_channel_mask_get_representation(audio_channel_mask_t channel) {
    return channel >> AUDIO_CHANNEL_REPRESENTATION_SHIFT;
}

static inline uint32_t audio_channel_mask_get_bits(audio_channel_mask_t channel) {
    return channel & AUDIO_CHANNEL_BITS_MASK;
}

static inline audio_channel_mask_t audio_channel_mask_for_index_assignment_from_count(
        uint32_t channel_count) {
    if (channel_count == 0 || channel_count > AUDIO_CHANNEL_COUNT_MAX) {
        return AUDIO_CHANNEL_INVALID;
    }
    return (AUDIO_CHANNEL_REPRESENTATION_INDEX << AUDIO_CHANNEL_REPRESENTATION_SHIFT) |
           ((1u << channel_count) - 1u);
}

static inline audio_channel_mask_t audio_channel_out_mask_from_count(uint32_t channel_count) {
    switch (channel_count) {
        case 0:
            return AUDIO_CHANNEL_NONE;
        case 1:
            return AUDIO_CHANNEL_OUT_MONO;
        case 2:
            return AUDIO_CHANNEL_OUT_STEREO;
        case 3:
            return AUDIO_CHANNEL_OUT_2POINT1;
        case 4:
            return AUDIO_CHANNEL_OUT_QUAD;
        case 5:
            return AUDIO_CHANNEL_OUT_PENTA;
        case 6:
            return AUDIO_CHANNEL_OUT_5POINT1;
        case 7:
            return AUDIO_CHANNEL_OUT_6POINT1;
        case 8:
            return AUDIO_CHANNEL_OUT_7POINT1;
        default:
            return AUDIO_CHANNEL_INVALID;
    }
}

static inline audio_channel_mask_t audio_channel_in_mask_from_count(uint32_t channel_count) {
    switch (channel_count) {
        case 0:
            return AUDIO_CHANNEL_NONE;
        case 1:
            return AUDIO_CHANNEL_IN_MONO;
        case 2:
            return AUDIO_CHANNEL_IN_STEREO;
        default:
            return AUDIO_CHANNEL_INVALID;
    }
}

static inline uint32_t audio_channel_count_from_out_mask(audio_channel_mask_t channel) {
    uint32_t bits = audio_channel_mask_get_bits(channel);
    switch (audio_channel_mask_get_representation(channel)) {
        case AUDIO_CHANNEL_REPRESENTATION_POSITION:
            bits &= AUDIO_CHANNEL_OUT_ALL;
            /* fall through */
        case AUDIO_CHANNEL_REPRESENTATION_INDEX:
            return (uint32_t)__builtin_popcount(bits);
        default:
            return 0;
    }
}

static inline bool audio_is_output_channel(audio_channel_mask_t channel) {
    uint32_t bits = audio_channel_mask_get_bits(channel);
    switch (audio_channel_mask_get_representation(channel)) {
        case AUDIO_CHANNEL_REPRESENTATION_POSITION:
            return bits != 0 && (bits & ~AUDIO_CHANNEL_OUT_ALL) == 0;
        case AUDIO_CHANNEL_REPRESENTATION_INDEX:
            return bits != 0;
        default:
            return false;
    }
}

/* ---- Streams and output flags ----------------------------------------------------------- */

typedef enum {
    AUDIO_STREAM_DEFAULT = -1,
    AUDIO_STREAM_MIN = 0,
    AUDIO_STREAM_VOICE_CALL = 0,
    AUDIO_STREAM_SYSTEM = 1,
    AUDIO_STREAM_RING = 2,
    AUDIO_STREAM_MUSIC = 3,
    AUDIO_STREAM_ALARM = 4,
    AUDIO_STREAM_NOTIFICATION = 5,
    AUDIO_STREAM_BLUETOOTH_SCO = 6,
    AUDIO_STREAM_ENFORCED_AUDIBLE = 7,
    AUDIO_STREAM_DTMF = 8,
    AUDIO_STREAM_TTS = 9,
    AUDIO_STREAM_ACCESSIBILITY = 10,
    AUDIO_STREAM_ASSISTANT = 11,
    AUDIO_STREAM_PUBLIC_CNT = 12,
} audio_stream_type_t;

typedef enum {
    AUDIO_OUTPUT_FLAG_NONE = 0x0,
    AUDIO_OUTPUT_FLAG_DIRECT = 0x1,
    AUDIO_OUTPUT_FLAG_PRIMARY = 0x2,
    AUDIO_OUTPUT_FLAG_FAST = 0x4,
    AUDIO_OUTPUT_FLAG_DEEP_BUFFER = 0x8,
    AUDIO_OUTPUT_FLAG_COMPRESS_OFFLOAD = 0x10,
    AUDIO_OUTPUT_FLAG_NON_BLOCKING = 0x20,
    AUDIO_OUTPUT_FLAG_HW_AV_SYNC = 0x40,
    AUDIO_OUTPUT_FLAG_TTS = 0x80,
    AUDIO_OUTPUT_FLAG_RAW = 0x100,
    AUDIO_OUTPUT_FLAG_SYNC = 0x200,
    AUDIO_OUTPUT_FLAG_IEC958_NONAUDIO = 0x400,
    AUDIO_OUTPUT_FLAG_DIRECT_PCM = 0x2000,
    AUDIO_OUTPUT_FLAG_MMAP_NOIRQ = 0x4000,
    AUDIO_OUTPUT_FLAG_VOIP_RX = 0x8000,
    AUDIO_OUTPUT_FLAG_INCALL_MUSIC = 0x10000,
} audio_output_flags_t;

/* ---- Sessions, unique ids and handles --------------------------------------------------- */

/* Allocated session ids are positive values cast to this type; in C++ the fixed underlying type
 * makes every such value a valid one. */
#ifdef __cplusplus
typedef enum : int32_t {
#else
typedef enum {
#endif
    AUDIO_SESSION_DEVICE = -2,
    AUDIO_SESSION_OUTPUT_STAGE = -1,
    AUDIO_SESSION_OUTPUT_MIX = 0,
    AUDIO_SESSION_ALLOCATE = 0,
    AUDIO_SESSION_NONE = 0,
} audio_session_t;

/* The low bits of a unique id say what it was allocated for. */
#ifdef __cplusplus
typedef enum : uint32_t {
#else
typedef enum {
#endif
    AUDIO_UNIQUE_ID_USE_UNSPECIFIED = 0,
    AUDIO_UNIQUE_ID_USE_SESSION = 1,
    AUDIO_UNIQUE_ID_USE_MODULE = 2,
    AUDIO_UNIQUE_ID_USE_EFFECT = 3,
    AUDIO_UNIQUE_ID_USE_PATCH = 4,
    AUDIO_UNIQUE_ID_USE_OUTPUT = 5,
    AUDIO_UNIQUE_ID_USE_INPUT = 6,
    AUDIO_UNIQUE_ID_USE_CLIENT = 7,
    AUDIO_UNIQUE_ID_USE_MAX = 8,
    AUDIO_UNIQUE_ID_USE_MASK = 7,
} audio_unique_id_use_t;

typedef int audio_unique_id_t;
#define AUDIO_UNIQUE_ID_ALLOCATE AUDIO_SESSION_ALLOCATE

static inline audio_unique_id_use_t audio_unique_id_get_use(audio_unique_id_t id) {
    return (audio_unique_id_use_t)(id & AUDIO_UNIQUE_ID_USE_MASK);
}

typedef int audio_io_handle_t;
typedef int audio_module_handle_t;
typedef int audio_patch_handle_t;
typedef int audio_port_handle_t;
#define AUDIO_IO_HANDLE_NONE 0
#define AUDIO_MODULE_HANDLE_NONE 0
#define AUDIO_PATCH_HANDLE_NONE 0
#define AUDIO_PORT_HANDLE_NONE 0

#define AUDIO_UID_INVALID ((uid_t)-1)

/* ---- Attributes and offload info -------------------------------------------------------- */

typedef enum {
    AUDIO_CONTENT_TYPE_UNKNOWN = 0,
    AUDIO_CONTENT_TYPE_SPEECH = 1,
    AUDIO_CONTENT_TYPE_MUSIC = 2,
    AUDIO_CONTENT_TYPE_MOVIE = 3,
    AUDIO_CONTENT_TYPE_SONIFICATION = 4,
} audio_content_type_t;

typedef enum {
    AUDIO_USAGE_UNKNOWN = 0,
    AUDIO_USAGE_MEDIA = 1,
    AUDIO_USAGE_VOICE_COMMUNICATION = 2,
    AUDIO_USAGE_ALARM = 4,
    AUDIO_USAGE_NOTIFICATION = 5,
    AUDIO_USAGE_GAME = 14,
} audio_usage_t;

typedef enum {
    AUDIO_SOURCE_DEFAULT = 0,
    AUDIO_SOURCE_MIC = 1,
} audio_source_t;

typedef uint32_t audio_flags_mask_t;
enum { AUDIO_FLAG_NONE = 0x0 };

#define AUDIO_ATTRIBUTES_TAGS_MAX_SIZE 256

typedef struct {
    audio_content_type_t content_type;
    audio_usage_t usage;
    audio_source_t source;
    audio_flags_mask_t flags;
    char tags[AUDIO_ATTRIBUTES_TAGS_MAX_SIZE];
} audio_attributes_t;

typedef struct {
    uint16_t version;
    uint16_t size; /* sizeof(audio_offload_info_t) */
    uint32_t sample_rate;
    audio_channel_mask_t channel_mask;
    audio_format_t format;
    audio_stream_type_t stream_type;
    uint32_t bit_rate;
    int64_t duration_us;
    bool has_video;
    bool is_streaming;
    uint32_t bit_width;
    uint32_t offload_buffer_size;
    audio_usage_t usage;
} audio_offload_info_t;

#ifdef __cplusplus
}
#endif
