// ecat-ctl: sends one command to the companion's control socket and prints
// the reply (a watch, every line until the companion ends it; a wait, the
// one line when it is met or has timed out).
//
// Exit status: 0 for an "ok":true reply, 1 for an error reply or a command
// line that is refused, 2 when the socket cannot be reached.
#include <errno.h>
#include <getopt.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/program_name.h"
#include "control/socket_path.h"
#include "project_version.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_ERROR_REPLY = 1;
constexpr int EXIT_UNREACHABLE = 2;
constexpr size_t REQUEST_MAX = 256;
constexpr size_t PATH_SIZE = sizeof(sockaddr_un::sun_path);
static_assert(PATH_SIZE == CONTROL_CLIENT_PATH_SIZE);

void print_usage(const char* name) {
    printf(
        "Usage: %s [-v] [--core N | --socket PATH] COMMAND [ARGUMENT]...\n"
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
        "  wait-out INDEX VALUE [TIMEOUT_MS]  wait for an exchange whose word INDEX\n"
        "                              from the device is VALUE; prints that exchange\n"
        "  wait-in INDEX VALUE [TIMEOUT_MS]   the same for a word sent to the device\n"
        "Values are decimal or 0x hex, 32-bit.\n"
        "\n"
        "Options:\n"
        "  -c, --core N       the companion serving core N (default 2)\n"
        "  -s, --socket PATH  the control socket at PATH\n"
        "  -v, --verbose      say on standard error which socket is used\n"
        "  -h, --help         this text\n"
        "  -V, --version      the version\n"
        "\n"
        "Without --socket: the first of $RUNTIME_DIRECTORY/coreN.sock,\n"
        "$XDG_RUNTIME_DIR/ecat-companion/coreN.sock and %s/coreN.sock\n"
        "that answers.\n"
        "\n"
        "Exit status: 0 ok, 1 error reply or bad command line, 2 socket unreachable.\n",
        name, CONTROL_SERVICE_RUNTIME_DIR);
}

// A connection to the socket at path: its descriptor, or -1 with errno.
int connect_to(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// The first socket of core `core` that takes the connection, its path into
// *used: a socket left by a program that was killed (no one listens) is
// passed over for the next. -1 when none does, with a line that names each
// one tried and why it failed.
int connect_to_core(int core, bool verbose, std::array<char, PATH_SIZE>* used) {
    ControlClientPaths paths{};
    size_t count = control_client_paths(core, &paths);
    std::array<char, CONTROL_CLIENT_PATHS_MAX*(PATH_SIZE + 40)> tried{};
    size_t length = 0;
    for (size_t i = 0; i < count; ++i) {
        int fd = connect_to(paths[i].data());
        if (fd >= 0) {
            *used = paths[i];
            if (verbose)
                fprintf(stderr, "ecat-ctl: using %s\n", used->data());
            return fd;
        }
        const char* why = strerror(errno);
        if (verbose)
            fprintf(stderr, "ecat-ctl: %s: %s\n", paths[i].data(), why);
        int n = snprintf(tried.data() + length, tried.size() - length, "%s%s (%s)",
                         i == 0 ? "" : ", ", paths[i].data(), why);
        if (n > 0)
            length = length + static_cast<size_t>(n) < tried.size()
                         ? length + static_cast<size_t>(n)
                         : tried.size() - 1;
    }
    fprintf(stderr, "ecat-ctl: no control socket of core %d answers; tried %s\n", core,
            tried.data());
    return -1;
}

bool starts_with(const char* text, size_t length, const char* prefix) {
    size_t n = strlen(prefix);
    return length >= n && memcmp(text, prefix, n) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    static const option OPTIONS[] = {
        {"core", required_argument, nullptr, 'c'}, {"socket", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},       {"version", no_argument, nullptr, 'V'},
        {"verbose", no_argument, nullptr, 'v'},    {nullptr, 0, nullptr, 0},
    };
    int core = 2;
    const char* socket_path = nullptr;
    bool core_given = false;
    bool verbose = false;
    int option;
    // '+': the command's own words may start with a dash.
    while ((option = getopt_long(argc, argv, "+c:s:hVv", OPTIONS, nullptr)) != -1) {
        switch (option) {
            case 'c': {
                char* end = nullptr;
                errno = 0;
                long value = strtol(optarg, &end, 10);
                if (errno != 0 || end == optarg || *end != '\0' || value < 0 || value > 255) {
                    fprintf(stderr, "ecat-ctl: --core takes a number from 0 to 255, not '%s'\n",
                            optarg);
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
                print_usage(program_name(argv[0]));
                return EXIT_OK;
            case 'v':
                verbose = true;
                break;
            case 'V':
                printf("ecat-ctl %s\n", VERSION_TEXT);
                return EXIT_OK;
            default:
                fprintf(stderr, "Try '%s --help'.\n", program_name(argv[0]));
                return EXIT_ERROR_REPLY;
        }
    }
    if (core_given && socket_path != nullptr) {
        fprintf(stderr, "ecat-ctl: give --core or --socket, not both\n");
        return EXIT_ERROR_REPLY;
    }
    if (optind >= argc) {
        fprintf(stderr, "ecat-ctl: no command given; try '%s --help'\n", program_name(argv[0]));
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

    std::array<char, PATH_SIZE> used{};
    int fd = -1;
    if (socket_path != nullptr) {
        snprintf(used.data(), used.size(), "%s", socket_path);
        fd = connect_to(socket_path);
        if (fd < 0) {
            fprintf(stderr, "ecat-ctl: cannot reach %s: %s\n", socket_path, strerror(errno));
            return EXIT_UNREACHABLE;
        }
        if (verbose)
            fprintf(stderr, "ecat-ctl: using %s\n", socket_path);
    } else {
        fd = connect_to_core(core, verbose, &used);
        if (fd < 0)
            return EXIT_UNREACHABLE;
    }
    // A companion that turns the client away (permission denied, too many
    // clients) says why and closes at once, maybe before the request is
    // sent: its line is still there to read, and says more than the send.
    int send_error = 0;
    if (send(fd, request.data(), length, MSG_NOSIGNAL) != static_cast<ssize_t>(length))
        send_error = errno;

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
            if (send_error != 0)
                fprintf(stderr, "ecat-ctl: cannot send to %s: %s\n", used.data(),
                        strerror(send_error));
            else
                fprintf(stderr, "ecat-ctl: %s closed without a reply\n", used.data());
            return EXIT_UNREACHABLE;
        }
        held += static_cast<size_t>(n);
    }
}
