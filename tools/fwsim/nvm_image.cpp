#include "nvm_image.h"

#include <cstring>

#include "reply_checks.h"

namespace {
constexpr char MARK[4] = {'S', 'N', 'V', 'M'};
constexpr size_t COUNTER_AT = 0;
constexpr size_t MARK_AT = 4;
constexpr size_t SIZE_AT = 8;
}  // namespace

uint8_t nvm_fill_byte(size_t offset) { return static_cast<uint8_t>(offset ^ (offset >> 8)); }

uint32_t nvm_boot_counter(const Bytes& image) { return word_at(image, COUNTER_AT); }

ImageCheck examine_nvm_image(const Bytes& image) {
    ImageCheck check;
    if (image.size() < NVM_IMAGE_HEADER || memcmp(&image[MARK_AT], MARK, sizeof MARK) != 0) {
        check.state = ImageState::unformatted;
        return check;
    }
    uint32_t size = word_at(image, SIZE_AT);
    if (size != image.size()) {
        check.state = ImageState::other_size;
        check.formatted_size = size;
        return check;
    }
    for (size_t i = NVM_IMAGE_HEADER; i < image.size(); ++i) {
        if (image[i] != nvm_fill_byte(i)) {
            check.state = ImageState::damaged;
            check.damaged_at = i;
            return check;
        }
    }
    check.state = ImageState::formatted;
    return check;
}

Bytes formatted_nvm_image(uint32_t size, uint32_t boot_counter) {
    Bytes image(size);
    put_word(image, COUNTER_AT, boot_counter);
    memcpy(&image[MARK_AT], MARK, sizeof MARK);
    put_word(image, SIZE_AT, size);
    for (size_t i = NVM_IMAGE_HEADER; i < size; ++i)
        image[i] = nvm_fill_byte(i);
    return image;
}
