// ecat-exporter: the companions of a board as Prometheus metrics. At every
// scrape of /metrics it asks each companion's control socket for its status
// and its last exchange, and answers in the Prometheus text format.
//
// Exit status: 0 after SIGTERM, SIGINT or SIGHUP; 1 for a command line that
// is refused; 2 when it cannot listen.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/program_name.h"
#include "exporter/exposition.h"
#include "exporter/http.h"
#include "exporter/query.h"
#include "exporter/scrape.h"
#include "log/log.h"
#include "notify/sd_notify.h"
#include "project_version.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_BAD_COMMAND_LINE = 1;
constexpr int EXIT_CANNOT_LISTEN = 2;
// Ours, outside the range that Prometheus's list of exporter ports covers.
constexpr const char* DEFAULT_LISTEN = ":19420";
constexpr int DEFAULT_TIMEOUT_MS = 100;
constexpr int MAX_TIMEOUT_MS = 60000;
constexpr size_t MAX_SOCKET_OPTIONS = MAX_TARGETS;

void print_usage(const char* name) {
    printf(
        "Usage: %s [--listen ADDRESS:PORT] [--socket-dir DIR] [--socket PATH]...\n"
        "          [--timeout-ms MS]\n"
        "Serves the metrics of the ecat-companions of this board to Prometheus, at\n"
        "http://ADDRESS:PORT/metrics. Every scrape asks each companion's control\n"
        "socket for its status and its last exchange.\n"
        "\n"
        "Options:\n"
        "  -l, --listen ADDRESS:PORT  where to listen (default %s: every address,\n"
        "                             port 19420); [::1]:PORT for IPv6, PORT 0 for any\n"
        "  -d, --socket-dir DIR       the companions are every coreN.sock in DIR\n"
        "                             (default: the first that exists of\n"
        "                             $RUNTIME_DIRECTORY, $XDG_RUNTIME_DIR/ecat-companion,\n"
        "                             /run/ecat-companion), looked for at every scrape\n"
        "  -s, --socket PATH          a control socket elsewhere as well (repeatable)\n"
        "  -t, --timeout-ms MS        how long a scrape waits for the companions'\n"
        "                             answers, 1 to %d (default %d); one that has not\n"
        "                             answered by then is ecat_up 0\n"
        "  -h, --help                 this text\n"
        "  -V, --version              the version\n"
        "\n"
        "Exit status: 0 stopped by a signal, 1 bad command line, 2 cannot listen.\n",
        name, DEFAULT_LISTEN, MAX_TIMEOUT_MS, DEFAULT_TIMEOUT_MS);
}

__attribute__((format(printf, 2, 3))) int refuse(const char* name, const char* format, ...) {
    fprintf(stderr, "ecat-exporter: ");
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
    fprintf(stderr, "\nTry '%s --help'.\n", name);
    return EXIT_BAD_COMMAND_LINE;
}

}  // namespace

int main(int argc, char** argv) {
    static const option OPTIONS[] = {
        {"listen", required_argument, nullptr, 'l'},
        {"socket-dir", required_argument, nullptr, 'd'},
        {"socket", required_argument, nullptr, 's'},
        {"timeout-ms", required_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    const char* listen_text = DEFAULT_LISTEN;
    const char* socket_dir = nullptr;
    std::array<const char*, MAX_SOCKET_OPTIONS> sockets{};
    size_t socket_count = 0;
    int timeout_ms = DEFAULT_TIMEOUT_MS;
    int option;
    opterr = 0;
    while ((option = getopt_long(argc, argv, ":l:d:s:t:hV", OPTIONS, nullptr)) != -1) {
        switch (option) {
            case 'l':
                listen_text = optarg;
                break;
            case 'd':
                if (optarg[0] == '\0')
                    return refuse(program_name(argv[0]), "--socket-dir takes a directory");
                socket_dir = optarg;
                break;
            case 's':
                if (socket_count == sockets.size())
                    return refuse(program_name(argv[0]), "at most 32 --socket options");
                if (strlen(optarg) >= TARGET_PATH_SIZE || optarg[0] == '\0')
                    return refuse(program_name(argv[0]),
                                  "--socket %s: not a path that a socket can have", optarg);
                sockets[socket_count++] = optarg;
                break;
            case 't': {
                char* end = nullptr;
                errno = 0;
                long value = strtol(optarg, &end, 10);
                if (errno != 0 || end == optarg || *end != '\0' || value < 1 ||
                    value > MAX_TIMEOUT_MS)
                    return refuse(program_name(argv[0]),
                                  "--timeout-ms takes a number from 1 to 60000, not '%s'", optarg);
                timeout_ms = static_cast<int>(value);
                break;
            }
            case 'h':
                print_usage(program_name(argv[0]));
                return EXIT_OK;
            case 'V':
                printf("ecat-exporter %s\n", VERSION_TEXT);
                return EXIT_OK;
            case ':':
                return refuse(program_name(argv[0]), "%s needs a value", argv[optind - 1]);
            default:
                return refuse(program_name(argv[0]), "unknown option '%s'", argv[optind - 1]);
        }
    }
    if (optind < argc)
        return refuse(program_name(argv[0]), "unexpected argument '%s'", argv[optind]);
    sockaddr_storage address{};
    socklen_t address_length = 0;
    if (const char* error = http_parse_listen(listen_text, &address, &address_length)) {
        fprintf(stderr, "ecat-exporter: --listen %s: %s\n", listen_text, error);
        return EXIT_BAD_COMMAND_LINE;
    }

    LogSettings log_settings;
    log_settings.priority_prefix = log_is_journal_stream(getenv("JOURNAL_STREAM"), STDERR_FILENO);
    log_settings.events = true;
    log_configure(log_settings);
    log_event(LogLevel::event, "Version: %s", VERSION_TEXT);

    // The stop signals are taken from a descriptor the server watches.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int stop_fd = signalfd(-1, &stops, SFD_CLOEXEC);
    if (stop_fd < 0) {
        log_system_error("signalfd");
        return EXIT_CANNOT_LISTEN;
    }

    int listen_fd = http_listen(address, address_length);
    if (listen_fd < 0) {
        log_line(LogLevel::error, "Cannot listen on %s: %s", listen_text, strerror(errno));
        return EXIT_CANNOT_LISTEN;
    }
    std::array<char, 128> where;
    http_describe_address(listen_fd, where.data(), where.size());
    log_event(LogLevel::event, "Listening on %s", where.data());
    if (socket_dir != nullptr)
        log_event(LogLevel::event, "Companions: every coreN.sock in %s", socket_dir);
    for (size_t i = 0; i < socket_count; ++i)
        log_event(LogLevel::event, "Companion: %s", sockets[i]);

    scrape_configure(
        ScrapeSettings{socket_dir, sockets.data(), socket_count, timeout_ms, VERSION_TEXT});
    if (notify_open())
        notify_send("READY=1");
    if (!http_serve(listen_fd, stop_fd, scrape_route, exposition_capacity())) {
        log_system_error("Cannot serve");
        return EXIT_CANNOT_LISTEN;
    }

    signalfd_siginfo info{};
    if (read(stop_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        log_event(LogLevel::event, "Stopping (%s)", strsignal(static_cast<int>(info.ssi_signo)));
    notify_send("STOPPING=1");
    close(listen_fd);
    close(stop_fd);
    return EXIT_OK;
}
