#include "exporter/scrape.h"

#include <errno.h>
#include <sys/un.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "exporter/exposition.h"
#include "exporter/query.h"
#include "log/log.h"

namespace {

using namespace std::string_view_literals;

constexpr std::string_view LANDING_PAGE =
    "<!DOCTYPE html>\n<html><head><title>ecat-exporter</title></head>\n"
    "<body><h1>ecat-exporter</h1><p><a href=\"/metrics\">Metrics</a></p></body></html>\n"sv;

struct Seen {
    Target target;
    bool up;
};

struct ScrapeState {
    ScrapeSettings settings;
    std::array<char, TARGET_PATH_SIZE> directory;
    TargetList list;
    std::array<CoreReading, MAX_TARGETS> readings;
    // What the scrape before saw, to tell only what changed; a companion
    // whose socket went away stays listed, down.
    std::array<Seen, MAX_TARGETS> seen;
    size_t seen_count;
    bool first_scrape;
    int directory_errno;
    size_t left_out;
};

// One scrape at a time: the server runs them one after the other.
ScrapeState g_scrape{};

const Seen* find_seen(const char* label) {
    for (size_t i = 0; i < g_scrape.seen_count; ++i)
        if (strcmp(g_scrape.seen[i].target.label.data(), label) == 0)
            return &g_scrape.seen[i];
    return nullptr;
}

void tell_changes() {
    const TargetList& list = g_scrape.list;
    if (list.directory_errno != g_scrape.directory_errno || g_scrape.first_scrape) {
        if (list.directory_errno != 0 && list.directory_errno != ENOENT)
            log_event(LogLevel::warning, "Cannot read %s: %s", g_scrape.directory.data(),
                      strerror(list.directory_errno));
        g_scrape.directory_errno = list.directory_errno;
    }
    if (list.left_out != g_scrape.left_out) {
        if (list.left_out != 0)
            log_event(LogLevel::warning,
                      "%zu control sockets left out: at most %zu are asked, and a path must fit "
                      "%zu bytes",
                      list.left_out, MAX_TARGETS, TARGET_PATH_SIZE - 1);
        g_scrape.left_out = list.left_out;
    }
    for (size_t i = 0; i < list.count; ++i) {
        const Target& t = list.targets[i];
        const CoreReading& r = g_scrape.readings[i];
        const Seen* before = find_seen(t.label.data());
        if (before == nullptr && r.up)
            log_event(LogLevel::event, "Companion of core %s found (%s)", t.label.data(),
                      t.path.data());
        else if (before == nullptr)
            log_event(LogLevel::warning, "Companion of core %s does not answer (%s): %s",
                      t.label.data(), t.path.data(), r.reason.data());
        else if (before->up && !r.up)
            log_event(LogLevel::warning, "Companion of core %s no longer answers: %s",
                      t.label.data(), r.reason.data());
        else if (!before->up && r.up)
            log_event(LogLevel::event, "Companion of core %s answers again", t.label.data());
    }
    for (size_t i = 0; i < list.count; ++i) {
        g_scrape.seen[i].target = list.targets[i];
        g_scrape.seen[i].up = g_scrape.readings[i].up;
    }
    g_scrape.seen_count = list.count;
    g_scrape.first_scrape = false;
}

size_t scrape_metrics(char* body, size_t capacity) {
    choose_socket_directory(g_scrape.settings.socket_directory, g_scrape.directory.data(),
                            g_scrape.directory.size());
    find_targets(g_scrape.directory.data(), g_scrape.settings.sockets,
                 g_scrape.settings.socket_count, &g_scrape.list);
    for (size_t i = 0; i < g_scrape.seen_count; ++i) {
        const Target& before = g_scrape.seen[i].target;
        if (!target_listed(g_scrape.list, before.label.data()))
            add_target(&g_scrape.list, before.path.data(), before.core);
    }
    sort_targets(&g_scrape.list);
    query_targets(g_scrape.list, g_scrape.settings.timeout_ms, g_scrape.readings.data());
    tell_changes();
    return write_exposition(g_scrape.list, g_scrape.readings.data(), g_scrape.settings.version,
                            body, capacity);
}

}  // namespace

void scrape_configure(const ScrapeSettings& settings) {
    g_scrape.settings = settings;
    g_scrape.seen_count = 0;
    g_scrape.first_scrape = true;
    g_scrape.directory_errno = 0;
    g_scrape.left_out = 0;
}

int scrape_route(const char* path, size_t path_length, char* body, size_t capacity,
                 size_t* body_length, const char** content_type) {
    std::string_view p(path, path_length);
    if (p == "/metrics"sv) {
        *content_type = EXPOSITION_CONTENT_TYPE;
        *body_length = scrape_metrics(body, capacity);
        if (*body_length == 0) {
            log_line(LogLevel::error, "The metrics do not fit %zu bytes", capacity);
            *content_type = "text/plain; charset=utf-8";
            return 500;
        }
        return 200;
    }
    std::string_view text =
        p == "/"sv ? LANDING_PAGE : "not found: the metrics are at /metrics\n"sv;
    *content_type = p == "/"sv ? "text/html; charset=utf-8" : "text/plain; charset=utf-8";
    *body_length = text.size() <= capacity ? text.size() : 0;
    memcpy(body, text.data(), *body_length);
    return p == "/"sv ? 200 : 404;
}
