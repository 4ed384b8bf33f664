// Fuzz target: the trace reader of ecat-fwsim (replay and the pcapng
// conversion), which takes traces that travel between machines and are
// edited by hand. Each input is a trace file's contents.
//
// Oracle: the input is read twice, whole and in two pieces cut at a point
// the input chooses, and both readings agree (accepted or refused with the
// same words, the same lines kept); a refusal's words hold no control byte
// and no byte outside ASCII; an accepted trace holds only messages of at
// most 260 bytes on endpoints 13 and 14, each line's time no further ahead
// of the one before than the gap allowed, and converts to a capture of
// exactly the size its blocks add up to. Memory is bounded by run.sh's
// -malloc_limit_mb: a run length expanded before its check fails there.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pcapng.h"
#include "trace_reader.h"

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail) {
    fprintf(stderr, "trace_reader_fuzzer: %s: %s\n", what, detail.c_str());
    abort();
}

struct Reading {
    bool ok = false;
    std::string error;
    Trace trace;
};

Reading read_in_pieces(const char* data, size_t size, size_t cut, const TraceReadOptions& options) {
    Reading reading;
    TraceReader reader("fuzz.txt", options, reading.trace);
    reading.ok = reader.feed(data, cut, reading.error) &&
                 reader.feed(data + cut, size - cut, reading.error) && reader.finish(reading.error);
    return reading;
}

size_t padded(size_t size) { return (size + 3) / 4 * 4; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size < 1)
        return 0;
    // The first byte picks the options and where the second reading cuts.
    TraceReadOptions options;
    options.all_runs = (bytes[0] & 1) != 0;
    options.allow_wildcards = (bytes[0] & 2) != 0;
    // As the program reads: only a replay ignores the words the keys set,
    // and a replay allows '..'; the conversion allows neither.
    options.ignore_linux_in = options.allow_wildcards && (bytes[0] & 4) != 0;
    options.max_gap_micros = (bytes[0] & 8) != 0 ? 1000 : 10'000'000;
    const char* data = reinterpret_cast<const char*>(bytes + 1);
    size -= 1;
    size_t cut = size == 0 ? 0 : (bytes[0] >> 4) * size / 16;

    Reading whole = read_in_pieces(data, size, size, options);
    Reading pieces = read_in_pieces(data, size, cut, options);
    if (whole.ok != pieces.ok || whole.error != pieces.error ||
        whole.trace.events.size() != pieces.trace.events.size())
        fault("two readings differ", whole.error + " / " + pieces.error);

    if (!whole.ok) {
        for (char c : whole.error) {
            auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte >= 0x7f)
                fault("a control byte in a refusal", whole.error);
        }
        return 0;
    }
    uint64_t previous = 0;
    unsigned run = 0;
    size_t capture_size = 28 + 20;
    for (const TraceEvent& event : whole.trace.events) {
        if (event.bytes.size() > 260)
            fault("a message over 260 bytes", std::to_string(event.bytes.size()));
        if (event.remote_ept != 13 && event.remote_ept != 14)
            fault("an endpoint that cannot be played", std::to_string(event.remote_ept));
        if (event.run >= whole.trace.runs.size())
            fault("an event of no run", std::to_string(event.run));
        if (event.run != run) {
            run = event.run;
            previous = 0;
        }
        if (event.micros > previous && event.micros - previous > options.max_gap_micros)
            fault("a gap over the limit", std::to_string(event.micros - previous));
        previous = std::max(previous, event.micros);
        for (int value : event.bytes)
            if (value < -1 || value > 255 || (value == ANY_BYTE && !options.allow_wildcards))
                fault("a byte that is none", std::to_string(value));
        capture_size += 32 + padded(PCAPNG_HEADER_SIZE + event.bytes.size());
    }
    // Each run with a header starts with a packet of its title.
    for (const TraceRun& header : whole.trace.runs)
        if (header.line != 0)
            capture_size += 32 + padded(PCAPNG_HEADER_SIZE + header.title.size());
    if (options.allow_wildcards)
        return 0;
    std::string capture = pcapng_of(whole.trace, PCAPNG_LINK_TYPE_DEFAULT);
    if (capture.size() != capture_size)
        fault("a capture of the wrong size", std::to_string(capture.size()));
    return 0;
}
