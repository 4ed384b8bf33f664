#include "term/terminal.h"

#include <sys/select.h>
#include <unistd.h>

#include <cstdlib>

termios g_saved_termios{};

void term_restore() { tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios); }

void term_enter_raw() {
    tcgetattr(STDIN_FILENO, &g_saved_termios);
    atexit(term_restore);
    termios raw = g_saved_termios;
    cfmakeraw(&raw);
    // TCSANOW keeps keys typed during the start-up pause queued for us.
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

int poll_key() {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(STDIN_FILENO, &readable);
    timeval no_wait{0, 0};
    if (select(STDIN_FILENO + 1, &readable, nullptr, nullptr, &no_wait) <= 0)
        return 0;
    unsigned char byte = 0;
    ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n < 0)
        return static_cast<int>(n);
    return byte;
}
