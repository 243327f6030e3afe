#pragma once

#include <stddef.h>

// Capture delivers 24-bit samples in the low three bytes of little-endian 32-bit words with the
// top byte 0. This makes the top byte 0xFF in every whole word whose bit 23 is set and leaves it as
// it was otherwise, so negative samples read as proper 8.24 values. Bytes past the last whole word
// are not touched. No alignment is needed.
void sign_fill_8_24(unsigned char* data, size_t size);
