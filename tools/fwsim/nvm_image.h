// What the simulated firmware keeps in its NVM, the image that the program
// stores in its flash file:
//
//   bytes 0..3    boot counter, little-endian, raised on every boot
//   bytes 4..7    "SNVM", the sign that the image was formatted by us
//   bytes 8..11   the image size it was formatted for, little-endian
//   bytes 12..    a fill pattern, byte i = (i ^ (i >> 8)) & 0xff
//
// The pattern lets the next boot see whether the program gave back what was
// stored, across chunk boundaries and at the right offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hex.h"

constexpr size_t NVM_IMAGE_HEADER = 12;

enum class ImageState {
    formatted,    // ours, of the expected size, pattern intact
    unformatted,  // blank, or not made by us: to be formatted
    other_size,   // ours, but formatted for a different --nvm-size
    damaged,      // ours, but a byte of the pattern reads back wrong
};

struct ImageCheck {
    ImageState state = ImageState::unformatted;
    uint32_t formatted_size = 0;  // other_size: the size found in the header
    size_t damaged_at = 0;        // damaged: offset of the first wrong byte
};

ImageCheck examine_nvm_image(const Bytes& image);

// A freshly formatted image of size bytes carrying boot_counter.
Bytes formatted_nvm_image(uint32_t size, uint32_t boot_counter);

uint8_t nvm_fill_byte(size_t offset);
uint32_t nvm_boot_counter(const Bytes& image);
