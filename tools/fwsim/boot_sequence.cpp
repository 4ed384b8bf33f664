#include "boot_sequence.h"

#include <cstring>

#include "link/messages.h"
#include "nvm_image.h"
#include "reply_checks.h"

namespace {

// How many bytes of a message a log line shows before it sums up the rest.
constexpr size_t SHOWN_BYTES = 20;

std::string shown(const Bytes& message) {
    return std::to_string(message.size()) + " bytes [" + hex_dump(message, SHOWN_BYTES) + "]";
}

Bytes nvm_request(uint8_t op, const uint8_t reserved[2], uint32_t offset, uint32_t length) {
    Bytes request(NVM_HEADER_SIZE);
    put_word(request, 0, IPC_CMD_NVM);
    request[4] = op;
    request[5] = reserved[0];
    request[6] = reserved[1];
    put_word(request, 7, offset);
    put_word(request, 11, length);
    return request;
}

std::string mac_text(const Bytes& reply) {
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", reply[4], reply[5], reply[6],
             reply[7], reply[8], reply[9]);
    return text;
}

}  // namespace

FirmwareBoot::FirmwareBoot(Endpoint& endpoint, const Options& options, ExchangeLog& log)
    : endpoint_(endpoint), options_(options), log_(log) {}

void FirmwareBoot::next_reserved(uint8_t reserved[2]) {
    ++request_tag_;
    reserved[0] = static_cast<uint8_t>(request_tag_);
    reserved[1] = static_cast<uint8_t>(request_tag_ >> 8);
}

Step FirmwareBoot::ask(const std::string& what, const Bytes& request, Bytes& reply) {
    if (!endpoint_.send(request)) {
        log_.note("%s %s: program gone before the request went out", endpoint_.name(),
                  what.c_str());
        return Step::gone;
    }
    Received answer = endpoint_.receive(static_cast<int>(options_.reply_timeout_ms));
    switch (answer.arrival) {
        case Arrival::message:
            reply = std::move(answer.bytes);
            return Step::ok;
        case Arrival::timeout:
            log_.mismatch(
                "%s %s: sent %s | no reply within %u ms; the rest of the boot is "
                "abandoned",
                endpoint_.name(), what.c_str(), shown(request).c_str(), options_.reply_timeout_ms);
            return Step::abandoned;
        case Arrival::closed:
            log_.note("%s %s: sent %s | program disconnected before replying", endpoint_.name(),
                      what.c_str(), shown(request).c_str());
            return Step::gone;
        case Arrival::stopped:
            break;
    }
    return Step::stopped;
}

Step FirmwareBoot::ask_mac() {
    // Only cmd is examined by the program; a real firmware pads to 8 bytes.
    Bytes request(MIN_REQUEST_SIZE, 0);
    put_word(request, 0, IPC_CMD_MAC_REQUEST);
    Bytes reply;
    Step step = ask("MAC request", request, reply);
    if (step != Step::ok)
        return step;
    std::string problem = check_mac_reply(reply);
    if (problem.empty())
        log_.note("%s MAC request: sent %s | got MacReply %s: MAC %s", endpoint_.name(),
                  shown(request).c_str(), shown(reply).c_str(), mac_text(reply).c_str());
    else
        log_.mismatch("%s MAC request: sent %s | got %s | %s", endpoint_.name(),
                      shown(request).c_str(), hex_dump(reply).c_str(), problem.c_str());
    return Step::ok;
}

Step FirmwareBoot::read_image(Bytes& image) {
    image.assign(options_.nvm_size, 0);
    for (uint32_t offset = 0; offset < options_.nvm_size; offset += NVM_MAX_DATA) {
        uint32_t length = options_.nvm_size - offset;
        if (length > NVM_MAX_DATA)
            length = NVM_MAX_DATA;
        uint8_t reserved[2];
        next_reserved(reserved);
        Bytes request = nvm_request(NVM_OP_READ, reserved, offset, length);
        std::string what = "NVM read " + std::to_string(length) + " at " + std::to_string(offset);
        Bytes reply;
        Step step = ask(what, request, reply);
        if (step != Step::ok)
            return step;
        std::string problem = check_read_reply(reply, reserved, offset, length);
        if (!problem.empty()) {
            log_.mismatch("%s %s: sent %s | got %s | %s", endpoint_.name(), what.c_str(),
                          shown(request).c_str(), hex_dump(reply).c_str(), problem.c_str());
            continue;  // that range stays zero in our copy
        }
        log_.note("%s %s: sent %s | got read reply %s", endpoint_.name(), what.c_str(),
                  shown(request).c_str(), shown(reply).c_str());
        memcpy(&image[offset], &reply[NVM_HEADER_SIZE], length);
    }
    return Step::ok;
}

Step FirmwareBoot::write_range(const Bytes& image, uint32_t offset, uint32_t length,
                               bool* refused) {
    uint8_t reserved[2];
    next_reserved(reserved);
    Bytes request = nvm_request(NVM_OP_WRITE, reserved, offset, length);
    request.insert(request.end(), image.begin() + offset, image.begin() + offset + length);
    std::string what = "NVM write " + std::to_string(length) + " at " + std::to_string(offset);
    Bytes reply;
    Step step = ask(what, request, reply);
    if (step != Step::ok)
        return step;
    std::string problem = check_write_status(reply, refused);
    if (!problem.empty())
        log_.mismatch("%s %s: sent %s | got %s | %s", endpoint_.name(), what.c_str(),
                      shown(request).c_str(), hex_dump(reply).c_str(), problem.c_str());
    else
        log_.note("%s %s: sent %s | got %s", endpoint_.name(), what.c_str(), shown(request).c_str(),
                  describe_message(reply).c_str());
    return Step::ok;
}

Step FirmwareBoot::format_image(uint32_t boot_counter, bool* refused) {
    Bytes image = formatted_nvm_image(options_.nvm_size, boot_counter);
    *refused = false;
    for (uint32_t offset = 0; offset < options_.nvm_size; offset += NVM_MAX_DATA) {
        uint32_t length = options_.nvm_size - offset;
        if (length > NVM_MAX_DATA)
            length = NVM_MAX_DATA;
        Step step = write_range(image, offset, length, refused);
        if (step != Step::ok || *refused)
            return step;
    }
    return Step::ok;
}

Step FirmwareBoot::write_counter(uint32_t value, const char* why) {
    Bytes counter(4);
    put_word(counter, 0, value);
    bool refused = false;
    Step step = write_range(counter, 0, 4, &refused);
    if (step == Step::ok && !refused)
        log_.note("%s: boot counter %u written (%s)", endpoint_.name(), value, why);
    if (step == Step::ok && refused)
        log_.note("%s: the program refused to store boot counter %u (has it a flash file?)",
                  endpoint_.name(), value);
    return step;
}

Step FirmwareBoot::boot() {
    Step step = ask_mac();
    if (step != Step::ok)
        return step;

    Bytes image;
    step = read_image(image);
    if (step != Step::ok)
        return step;

    ImageCheck check = examine_nvm_image(image);
    uint32_t previous_boots = 0;
    switch (check.state) {
        case ImageState::formatted:
            previous_boots = nvm_boot_counter(image);
            break;
        case ImageState::unformatted:
            log_.note("%s: NVM image is blank or not ours; formatting %u bytes", endpoint_.name(),
                      options_.nvm_size);
            break;
        case ImageState::other_size:
            previous_boots = nvm_boot_counter(image);
            log_.note("%s: NVM image was formatted for %u bytes; formatting it for %u",
                      endpoint_.name(), check.formatted_size, options_.nvm_size);
            break;
        case ImageState::damaged:
            previous_boots = nvm_boot_counter(image);
            log_.mismatch(
                "%s: NVM image reads back 0x%02x at offset %zu where 0x%02x was "
                "written; formatting it again",
                endpoint_.name(), image[check.damaged_at], check.damaged_at,
                nvm_fill_byte(check.damaged_at));
            break;
    }
    if (check.state != ImageState::formatted) {
        bool refused = false;
        step = format_image(previous_boots, &refused);
        if (step != Step::ok)
            return step;
        if (refused) {
            log_.note(
                "%s: the program refuses NVM writes (has it a flash file?); the image "
                "stays unformatted and no boot counter is kept",
                endpoint_.name());
            writes_refused_ = true;
            return Step::ok;
        }
    }
    boot_counter_ = previous_boots + 1;
    return write_counter(boot_counter_, "boot");
}

Step FirmwareBoot::write_counter_again() {
    if (writes_refused_)
        return Step::ok;
    return write_counter(boot_counter_, "periodic write");
}
