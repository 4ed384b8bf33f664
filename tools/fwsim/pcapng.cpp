#include "pcapng.h"

#include <climits>

namespace {

constexpr uint32_t BLOCK_SECTION_HEADER = 0x0a0d0d0a;
constexpr uint32_t BLOCK_INTERFACE = 0x00000001;
constexpr uint32_t BLOCK_ENHANCED_PACKET = 0x00000006;
constexpr uint32_t BYTE_ORDER_MAGIC = 0x1a2b3c4d;
constexpr uint32_t SNAP_LENGTH = 0;  // no limit
constexpr uint8_t HEADER_VERSION = 1;

enum Event : uint8_t {
    EVENT_MESSAGE = 0,
    EVENT_HANG_UP = 1,
    EVENT_OPEN = 2,
    EVENT_CLOSE = 3,
    EVENT_OPEN_FAILED = 4,
    EVENT_CLOSE_FAILED = 5,
    EVENT_SEND_FAILED = 6,
    EVENT_RECEIVE_FAILED = 7,
    EVENT_TRACE_START = 8,
};
enum Direction : uint8_t { TO_FIRMWARE = 0, TO_PROGRAM = 1 };

void put16(std::string& out, uint16_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>(value >> 8);
}

void put32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((value >> shift) & 0xff);
}

void pad4(std::string& out) {
    while (out.size() % 4 != 0)
        out += '\0';
}

// A block: type, total length, body, total length again.
void put_block(std::string& out, uint32_t type, const std::string& body) {
    auto total = static_cast<uint32_t>(12 + body.size());
    put32(out, type);
    put32(out, total);
    out += body;
    put32(out, total);
}

struct EventForm {
    uint8_t event;
    uint8_t direction;
};

EventForm form_of(TraceKind kind) {
    switch (kind) {
        case TraceKind::tx:
            return {EVENT_MESSAGE, TO_FIRMWARE};
        case TraceKind::rx:
            return {EVENT_MESSAGE, TO_PROGRAM};
        case TraceKind::hang_up:
            return {EVENT_HANG_UP, TO_PROGRAM};
        case TraceKind::open:
            return {EVENT_OPEN, TO_FIRMWARE};
        case TraceKind::close:
            return {EVENT_CLOSE, TO_FIRMWARE};
        case TraceKind::open_failed:
            return {EVENT_OPEN_FAILED, TO_FIRMWARE};
        case TraceKind::close_failed:
            return {EVENT_CLOSE_FAILED, TO_FIRMWARE};
        case TraceKind::tx_failed:
            return {EVENT_SEND_FAILED, TO_FIRMWARE};
        case TraceKind::rx_failed:
            return {EVENT_RECEIVE_FAILED, TO_PROGRAM};
    }
    return {EVENT_MESSAGE, TO_FIRMWARE};
}

uint64_t saturated_sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// One enhanced packet: our header, then the bytes.
void put_packet(std::string& out, uint64_t stamp, uint8_t event, uint8_t direction,
                uint32_t remote_ept, const std::string& bytes) {
    std::string packet;
    packet += static_cast<char>(HEADER_VERSION);
    packet += static_cast<char>(event);
    packet += static_cast<char>(direction);
    packet += '\0';
    put32(packet, remote_ept);
    packet += bytes;

    std::string body;
    put32(body, 0);  // interface
    put32(body, static_cast<uint32_t>(stamp >> 32));
    put32(body, static_cast<uint32_t>(stamp & 0xffffffff));
    put32(body, static_cast<uint32_t>(packet.size()));
    put32(body, static_cast<uint32_t>(packet.size()));
    body += packet;
    pad4(body);
    put_block(out, BLOCK_ENHANCED_PACKET, body);
}

}  // namespace

std::string pcapng_of(const Trace& trace, uint16_t link_type) {
    std::string out;
    std::string body;
    put32(body, BYTE_ORDER_MAGIC);
    put16(body, 1);  // version 1.0
    put16(body, 0);
    put32(body, 0xffffffff);  // section length not given
    put32(body, 0xffffffff);
    put_block(out, BLOCK_SECTION_HEADER, body);

    // Time stamps in microseconds, the default resolution: no options.
    body.clear();
    put16(body, link_type);
    put16(body, 0);
    put32(body, SNAP_LENGTH);
    put_block(out, BLOCK_INTERFACE, body);

    // Each run's header is a packet at the run's start, the zero of its
    // lines' times: Wireshark counts relative times from the first packet,
    // which would otherwise be the first event, as late after the start as
    // the program was in coming to it.
    size_t next_run = 0;
    auto put_run_starts = [&](size_t up_to) {
        for (; next_run < up_to && next_run < trace.runs.size(); ++next_run) {
            const TraceRun& run = trace.runs[next_run];
            if (run.line == 0)
                continue;  // a file without a header: no start to show
            put_packet(out, static_cast<uint64_t>(run.start_unix) * 1000000u, EVENT_TRACE_START,
                       TO_FIRMWARE, 0, run.title);
        }
    };
    for (const TraceEvent& event : trace.events) {
        put_run_starts(static_cast<size_t>(event.run) + 1);
        int64_t start = event.run < trace.runs.size() ? trace.runs[event.run].start_unix : 0;
        uint64_t stamp = saturated_sum(static_cast<uint64_t>(start) * 1000000u, event.micros);
        EventForm form = form_of(event.kind);
        std::string message;
        for (int byte : event.bytes)
            message += static_cast<char>(byte);
        put_packet(out, stamp, form.event, form.direction, event.remote_ept, message);
    }
    put_run_starts(trace.runs.size());
    return out;
}
