#pragma once

// The board with clients of its stream nodes: the formats the tests ask for and the words the
// capture card delivers.

#include <stdint.h>
#include <testing/BoardFixture.h>

#include <string>
#include <vector>

#include "tools/board/Board.h"
#include "tools/board/BoardClient.h"

namespace quenvar::board {

constexpr int kS24 = 3;        // PCM_FORMAT_S24_LE
constexpr int kFormat824 = 4;  // AUDIO_FORMAT_PCM_8_24_BIT
constexpr unsigned kPeriod = 480;

class StreamsFixture : public quenvar::testing::BoardFixture {
  protected:
    std::string captureNode() const { return at(pcm_node(2, 0, true)); }
    // Stereo S24 at 48000 Hz from the board's capture card, count periods of kPeriod frames.
    hwproto::OpenRequest captureRequest(unsigned count = 3) const {
        return pcm_request(hwproto::kPcmCapture, 2, 0, 2, 48000, kS24, kPeriod, count);
    }
    static uint32_t word(const std::vector<uint8_t>& b, size_t i) {
        return b[4 * i] | (b[4 * i + 1] << 8) | (b[4 * i + 2] << 16) |
               (static_cast<uint32_t>(b[4 * i + 3]) << 24);
    }
    // The ramp frame index (modulo kRampFrames) a captured word carries.
    static int64_t frameOf(uint32_t w) {
        uint32_t r;
        unsigned c;
        Board::rampDecode(w, &r, &c);
        return r;
    }
};

}  // namespace quenvar::board
