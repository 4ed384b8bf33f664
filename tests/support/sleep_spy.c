/* Preloaded into the program under test: records each sleep() call as a
 * line "sleep N" in $SLEEP_SPY_LOG and returns at once, so tests can count
 * pauses without waiting them out. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

unsigned int sleep(unsigned int seconds) {
    const char* path = getenv("SLEEP_SPY_LOG");
    if (path != NULL) {
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (fd >= 0) {
            char line[32];
            int n = snprintf(line, sizeof line, "sleep %u\n", seconds);
            if (write(fd, line, (size_t)n) < 0) {
            }
            close(fd);
        }
    }
    return 0;
}
