// The Prometheus text exposition format (version 0.0.4) of one scrape:
// every metric family once, with its HELP and TYPE lines, its samples for
// each companion in turn (label `core`). Written by hand into a caller's
// buffer: the format is small and stable, and nothing is allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exporter/query.h"
#include "exporter/reading.h"

constexpr const char* EXPOSITION_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// Room that one scrape of MAX_TARGETS companions can need at most: every
// label as long as it can be, every number as wide as it can be.
size_t exposition_capacity();

// Writes the scrape's text into out; its length, or 0 when it did not fit.
size_t write_exposition(const TargetList& targets, const CoreReading* readings, const char* version,
                        char* out, size_t capacity);

// A label value as the format quotes it: backslash, double quote and line
// feed escaped, and any byte that does not belong to valid UTF-8 given as
// U+FFFD, so that the text stays valid UTF-8 whatever the device sent.
// Returns the bytes written, or 0 when they did not fit (and length > 0).
size_t escape_label_value(const char* value, size_t length, char* out, size_t capacity);

// Microseconds as seconds, exactly: 170 -> "0.00017", 2500000 -> "2.5".
size_t format_seconds(uint64_t microseconds, char* out, size_t capacity);
