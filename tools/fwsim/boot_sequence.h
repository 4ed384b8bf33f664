// The firmware's own requests on the service endpoint (remote endpoint 14)
// after the handshake: its MAC address, its NVM image, its boot counter.
#pragma once

#include <cstdint>
#include <string>

#include "endpoint.h"
#include "options.h"

enum class Step {
    ok,
    abandoned,  // a reply did not come in time: lock-step is lost
    gone,       // the program disconnected
    stopped,    // the simulator is stopping
};

class FirmwareBoot {
public:
    FirmwareBoot(Endpoint& endpoint, const Options& options, ExchangeLog& log);

    // MAC request, NVM image read (formatted first when blank), boot
    // counter raised and written back at offset 0.
    Step boot();

    // Writes the boot counter again, as --nvm-write-ms asks.
    Step write_counter_again();

private:
    Step ask(const std::string& what, const Bytes& request, Bytes& reply);
    Step ask_mac();
    Step read_image(Bytes& image);
    Step write_range(const Bytes& image, uint32_t offset, uint32_t length, bool* refused);
    Step format_image(uint32_t boot_counter, bool* refused);
    Step write_counter(uint32_t value, const char* why);
    void next_reserved(uint8_t reserved[2]);

    Endpoint& endpoint_;
    const Options& options_;
    ExchangeLog& log_;
    uint16_t request_tag_ = 0;  // goes out in the reserved bytes, must come back
    uint32_t boot_counter_ = 0;
    bool writes_refused_ = false;
};
