#pragma once

// Reads the raw bytes of a WAV file's data chunk, as the board simulator records an output.

#include <stdint.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quenvar::testing {

// False when the file is missing or has no complete data chunk.
inline bool readWavBytes(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (file.size() < 12 || memcmp(file.data(), "RIFF", 4) != 0 ||
        memcmp(file.data() + 8, "WAVE", 4) != 0) {
        return false;
    }
    size_t pos = 12;
    while (pos + 8 <= file.size()) {
        uint32_t size;
        memcpy(&size, file.data() + pos + 4, 4);
        if (memcmp(file.data() + pos, "data", 4) == 0) {
            if (pos + 8 + size > file.size()) return false;
            out->assign(file.begin() + pos + 8, file.begin() + pos + 8 + size);
            return true;
        }
        pos += 8 + size + (size & 1);
    }
    return false;
}

}  // namespace quenvar::testing
