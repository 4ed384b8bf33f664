// One scrape as the HTTP side asks for it: the companions found afresh,
// asked, and their metrics written; what changed since the scrape before
// (a companion found, gone, no longer or again answering) told in log
// lines, once each.
#pragma once

#include <cstddef>

struct ScrapeSettings {
    const char* socket_directory;  // null: the first that exists of the usual ones
    const char* const* sockets;    // --socket paths
    size_t socket_count;
    int timeout_ms;       // for all companions together
    const char* version;  // build_info's
};

// Set before the first scrape; kept (not copied) for the run.
void scrape_configure(const ScrapeSettings& settings);

// The exporter's routes for the HTTP server (HttpHandler): /metrics, and /
// with a link to it.
int scrape_route(const char* path, size_t path_length, char* body, size_t capacity,
                 size_t* body_length, const char** content_type);
