#include "process/sign_fill.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Byte by byte, as the rule reads: a sample whose third byte is negative gets 0xFF as its fourth.
void reference_sign_fill(unsigned char* data, size_t size) {
    for (size_t i = 0; i + 4 <= size; i += 4) {
        if (data[i + 2] & 0x80) data[i + 3] = 0xFF;
    }
}

std::string hex(const std::vector<unsigned char>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned char b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

TEST(SignFill, ByteExamples) {
    struct Case {
        const char* name;
        std::vector<unsigned char> in;
        std::vector<unsigned char> out;
    };
    const std::vector<Case> cases{
            {"negative sample gets FF", {0x00, 0x00, 0x80, 0x00}, {0x00, 0x00, 0x80, 0xFF}},
            {"positive sample stays", {0x00, 0x00, 0x7F, 0x00}, {0x00, 0x00, 0x7F, 0x00}},
            {"positive keeps its top byte", {0x00, 0x00, 0x10, 0x12}, {0x00, 0x00, 0x10, 0x12}},
            {"negative overwrites top byte", {0x34, 0x12, 0xC0, 0x12}, {0x34, 0x12, 0xC0, 0xFF}},
            {"already filled", {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
            {"low bytes do not count", {0x80, 0x80, 0x00, 0x00}, {0x80, 0x80, 0x00, 0x00}},
            {"ten bytes: two samples, tail untouched",
             {0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x80},
             {0x00, 0x00, 0x80, 0xFF, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x80}},
            {"three bytes: no whole sample", {0x00, 0x00, 0x80}, {0x00, 0x00, 0x80}},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> buf = c.in;
        sign_fill_8_24(buf.data(), buf.size());
        EXPECT_EQ(hex(buf), hex(c.out)) << "case " << c.name;
    }
}

TEST(SignFill, MatchesReferenceOverSizesAndAlignments) {
    constexpr size_t kGuard = 64;
    const std::vector<size_t> sizes{0, 1, 3, 4, 10, 60, 63, 64, 65, 68, 3840, 15360, 15361};
    std::mt19937 rng(20240611);
    for (size_t size : sizes) {
        for (size_t offset = 0; offset < 8; ++offset) {
            // Random bytes everywhere, guards included, so both sides of bit 23 and any top byte
            // show up, and a stray write before or after the range is caught.
            std::vector<unsigned char> buf(kGuard + offset + size + kGuard);
            for (auto& b : buf) b = static_cast<unsigned char>(rng());
            std::vector<unsigned char> want = buf;

            sign_fill_8_24(buf.data() + kGuard + offset, size);
            reference_sign_fill(want.data() + kGuard + offset, size);

            ASSERT_EQ(buf, want) << "case size " << size << " offset " << offset;
        }
    }
}

TEST(SignFill, AllTopByteAndBit23Combinations) {
    // Every (third byte, fourth byte) pair once, packed back to back, at an odd address.
    std::vector<unsigned char> buf(1 + 4 * 256 * 256);
    for (unsigned third = 0; third < 256; ++third) {
        for (unsigned fourth = 0; fourth < 256; ++fourth) {
            size_t at = 1 + 4 * (third * 256 + fourth);
            buf[at + 0] = 0x5A;
            buf[at + 1] = 0xA5;
            buf[at + 2] = static_cast<unsigned char>(third);
            buf[at + 3] = static_cast<unsigned char>(fourth);
        }
    }
    std::vector<unsigned char> want = buf;
    sign_fill_8_24(buf.data() + 1, buf.size() - 1);
    reference_sign_fill(want.data() + 1, want.size() - 1);
    EXPECT_EQ(buf, want);
}

// A compressed bitstream's 16-bit data words sit in the top 16 of the 24 sample bits; the fill
// must leave every one of them, and the zero low byte, exactly as captured.
TEST(SignFill, KeepsEveryIec61937DataWord) {
    std::vector<unsigned char> buf(65536 * 4);
    for (uint32_t w = 0; w < 65536; ++w) {
        const uint32_t captured = w << 8;  // top byte 0, as the card delivers it
        std::memcpy(&buf[w * 4], &captured, 4);
    }
    sign_fill_8_24(buf.data(), buf.size());
    for (uint32_t w = 0; w < 65536; ++w) {
        uint32_t filled;
        std::memcpy(&filled, &buf[w * 4], 4);
        ASSERT_EQ(w, (filled >> 8) & 0xFFFF) << "word " << w;
        ASSERT_EQ(0u, filled & 0xFF) << "word " << w;
    }
}

}  // namespace
