// ecat-ctl: sends one command to the companion's control socket and prints
// the reply (a watch, every line until the companion ends it).
//
// Exit status: 0 for an "ok":true reply, 1 for an error reply or a command
// line that is refused, 2 when the socket cannot be reached.
#include <errno.h>
#include <getopt.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/command_line.h"
#include "control/socket_path.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_ERROR_REPLY = 1;
constexpr int EXIT_UNREACHABLE = 2;
constexpr size_t REQUEST_MAX = 256;
constexpr size_t PATH_SIZE = sizeof(sockaddr_un::sun_path);
// The board service's runtime directory, for users outside the service.
constexpr const char* SERVICE_RUNTIME_DIR = "/run/ecat-companion";

void print_usage(const char* name) {
    printf("Usage: %s [--core N | --socket PATH] COMMAND...\n"
           "Sends one command to the control socket of a running ecat-companion and\n"
           "prints its reply, one JSON object on one line.\n"
           "\n"
           "Commands:\n"
           "  status                      identity, state, counters, round trip\n"
           "  get                         the last process-data exchange\n"
           "  set IN INDEX VALUE          set word INDEX (0-9) sent to the device\n"
           "  set IN V0 ... V9            set all ten words\n"
           "  watch [EVERY_MS]            one line per exchange (or per EVERY_MS)\n"
           "  wait-state STATE [TIMEOUT_MS]  wait for INIT, PreOP, SafeOP, OPERATIONAL\n"
           "                              or a number\n"
           "Values are decimal or 0x hex, 32-bit.\n"
           "\n"
           "Options:\n"
           "  -c, --core N       the companion serving core N (default 2)\n"
           "  -s, --socket PATH  the control socket at PATH\n"
           "  -h, --help         this text\n"
           "  -V, --version      the version\n"
           "\n"
           "Without --socket: $RUNTIME_DIRECTORY/coreN.sock, else\n"
           "$XDG_RUNTIME_DIR/ecat-companion/coreN.sock, else %s/coreN.sock,\n"
           "whichever exists first.\n"
           "\n"
           "Exit status: 0 ok, 1 error reply or bad command line, 2 socket unreachable.\n",
           name, SERVICE_RUNTIME_DIR);
}

bool is_socket(const char* path) {
    struct stat st{};
    return stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

// The socket of core `core` when none was named: the first candidate that
// exists, else the first candidate (for the error line).
bool find_socket(int core, char* out) {
    std::array<char, PATH_SIZE> candidate;
    std::array<char, PATH_SIZE> directory;
    bool have_default = control_default_path(core, candidate.data(), candidate.size(),
                                             directory.data(), directory.size());
    if (have_default && is_socket(candidate.data())) {
        strcpy(out, candidate.data());
        return true;
    }
    std::array<char, PATH_SIZE> service;
    snprintf(service.data(), service.size(), "%s/core%d.sock", SERVICE_RUNTIME_DIR, core);
    if (is_socket(service.data()) || !have_default) {
        strcpy(out, service.data());
        return true;
    }
    strcpy(out, candidate.data());
    return true;
}

bool starts_with(const char* text, size_t length, const char* prefix) {
    size_t n = strlen(prefix);
    return length >= n && memcmp(text, prefix, n) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    static const option OPTIONS[] = {
        {"core", required_argument, nullptr, 'c'},
        {"socket", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    int core = 2;
    const char* socket_path = nullptr;
    bool core_given = false;
    int option;
    // '+': the command's own words may start with a dash.
    while ((option = getopt_long(argc, argv, "+c:s:hV", OPTIONS, nullptr)) != -1) {
        switch (option) {
            case 'c': {
                char* end = nullptr;
                errno = 0;
                long value = strtol(optarg, &end, 10);
                if (errno != 0 || end == optarg || *end != '\0' || value < 0 || value > 255) {
                    fprintf(stderr, "ecat-ctl: --core takes a number from 0 to 255, not '%s'\n", optarg);
                    return EXIT_ERROR_REPLY;
                }
                core = static_cast<int>(value);
                core_given = true;
                break;
            }
            case 's':
                socket_path = optarg;
                break;
            case 'h':
                print_usage(argv[0]);
                return EXIT_OK;
            case 'V':
                printf("ecat-ctl %s\n", VERSION_TEXT);
                return EXIT_OK;
            default:
                fprintf(stderr, "Try '%s --help'.\n", argv[0]);
                return EXIT_ERROR_REPLY;
        }
    }
    if (core_given && socket_path != nullptr) {
        fprintf(stderr, "ecat-ctl: give --core or --socket, not both\n");
        return EXIT_ERROR_REPLY;
    }
    if (optind >= argc) {
        fprintf(stderr, "ecat-ctl: no command given; try '%s --help'\n", argv[0]);
        return EXIT_ERROR_REPLY;
    }

    // The command's words, one line.
    std::array<char, REQUEST_MAX + 2> request;
    size_t length = 0;
    for (int i = optind; i < argc; ++i) {
        size_t n = strlen(argv[i]);
        if (length + (i > optind ? 1 : 0) + n > REQUEST_MAX) {
            fprintf(stderr, "ecat-ctl: the command is longer than %zu bytes\n", REQUEST_MAX);
            return EXIT_ERROR_REPLY;
        }
        if (i > optind)
            request[length++] = ' ';
        memcpy(request.data() + length, argv[i], n);
        length += n;
    }
    request[length++] = '\n';
    bool watch = strcmp(argv[optind], "watch") == 0;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path != nullptr) {
        if (strlen(socket_path) >= sizeof address.sun_path) {
            fprintf(stderr, "ecat-ctl: %s: the path is too long\n", socket_path);
            return EXIT_UNREACHABLE;
        }
        strcpy(address.sun_path, socket_path);
    } else {
        find_socket(core, address.sun_path);
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fprintf(stderr, "ecat-ctl: cannot reach %s: %s\n", address.sun_path, strerror(errno));
        return EXIT_UNREACHABLE;
    }
    if (send(fd, request.data(), length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) {
        fprintf(stderr, "ecat-ctl: cannot send to %s: %s\n", address.sun_path, strerror(errno));
        return EXIT_UNREACHABLE;
    }

    // Replies, line by line. A watch goes on until the companion ends it.
    std::array<char, 8192> buffer;
    size_t held = 0;
    int status = -1;
    for (;;) {
        char* end = static_cast<char*>(memchr(buffer.data(), '\n', held));
        if (end != nullptr) {
            size_t line = static_cast<size_t>(end - buffer.data()) + 1;
            fwrite(buffer.data(), 1, line, stdout);
            fflush(stdout);
            bool ok = starts_with(buffer.data(), line, "{\"ok\":true");
            memmove(buffer.data(), buffer.data() + line, held - line);
            held -= line;
            if (!watch || !ok)
                return ok ? EXIT_OK : EXIT_ERROR_REPLY;
            status = EXIT_OK;
            continue;
        }
        if (held == buffer.size()) {
            fprintf(stderr, "ecat-ctl: a reply longer than %zu bytes\n", buffer.size());
            return EXIT_ERROR_REPLY;
        }
        ssize_t n = read(fd, buffer.data() + held, buffer.size() - held);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (status == EXIT_OK)
                return EXIT_OK;  // the watch ended with the companion
            fprintf(stderr, "ecat-ctl: %s closed without a reply\n", address.sun_path);
            return EXIT_UNREACHABLE;
        }
        held += static_cast<size_t>(n);
    }
}
