#include "service/flash_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/command_line.h"
#include "link/endpoint.h"
#include "service/service.h"

namespace {

// Size of an open stream's file; the position is left where it was.
int64_t stream_size(FILE* file) {
    off_t here = ftello(file);
    fseeko(file, 0, SEEK_END);
    off_t size = ftello(file);
    fseeko(file, here, SEEK_SET);
    return size;
}

void send_reply(const void* reply, uint32_t len) {
    int32_t sent = ept_send(g_service_channel, reply, len);
    if (sent != 0)
        report_send_failure(sent);
}

// Opens the flash file for an update. A missing file is created; a file that
// exists but cannot be opened for reading and writing is left alone (opening
// it for writing alone would empty it). The creating open neither truncates
// nor insists on being the one that creates: an exclusive create would refuse
// a path that is a link to a file not made yet, and one that appeared since
// the first open is simply opened. errno tells why on failure.
FILE* open_for_update() {
    FILE* file = fopen(g_flash_path.data(), "r+b");
    if (file != nullptr || errno != ENOENT)
        return file;
    int fd = open(g_flash_path.data(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    file = fdopen(fd, "r+b");
    if (file == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return file;
}

// Pushes the stream's data to storage and closes it; false (errno set) when
// any of it failed. Files that cannot be synced (EINVAL) are not a failure.
bool store_and_close(FILE* file) {
    bool stored = fflush(file) == 0;
    int err = errno;
    if (stored && fsync(fileno(file)) != 0 && errno != EINVAL) {
        stored = false;
        err = errno;
    }
    if (fclose(file) != 0 && stored) {
        stored = false;
        err = errno;
    }
    errno = err;
    return stored;
}

}  // namespace

void nvm_handle_read(NvmMsg* msg) {
    if (msg->length > NVM_MAX_DATA) {
        send_refusal();
        return;
    }
    memset(msg->data, 0, sizeof msg->data);
    msg->op = NVM_OP_READ_REPLY;

    if (FILE* file = fopen(g_flash_path.data(), "rb")) {
        int64_t size = stream_size(file);
        int64_t offset = msg->offset;
        if (offset <= size) {
            fseeko(file, static_cast<off_t>(offset), SEEK_SET);
            size_t wanted = static_cast<size_t>(size - offset) < msg->length
                                ? static_cast<size_t>(size - offset)
                                : msg->length;
            errno = 0;  // a plain end of file leaves no error of its own
            size_t got = fread(msg->data, 1, wanted, file);
            if (got < msg->length)
                perror("Error reading file");
        }
        fclose(file);
    }
    send_reply(msg, NVM_HEADER_SIZE + msg->length);
}

void nvm_handle_write(NvmMsg* msg, int32_t received) {
    // Without all its data bytes a write would store whatever the message
    // area held before.
    if (msg->length > NVM_MAX_DATA || received < 0 ||
        static_cast<uint32_t>(received) < NVM_HEADER_SIZE + msg->length) {
        send_refusal();
        return;
    }
    FILE* file = open_for_update();
    if (file == nullptr) {
        perror("Unable to open file");
        send_refusal();
        return;
    }
    int64_t size = stream_size(file);
    int64_t offset = msg->offset;
    if (offset <= size) {
        fseeko(file, static_cast<off_t>(offset), SEEK_SET);
    } else {
        fseeko(file, 0, SEEK_END);
        for (int64_t gap = offset - size; gap > 0; --gap) {
            if (putc(0, file) == EOF) {
                perror("Error writing to file");
                fclose(file);
                send_refusal();
                return;
            }
        }
    }
    if (fwrite(msg->data, 1, msg->length, file) < msg->length) {
        perror("Error writing to file");
        fclose(file);
        send_refusal();
        return;
    }
    if (!store_and_close(file)) {
        perror("Error writing to file");
        send_refusal();
        return;
    }
    StatusMsg done{IPC_STATUS_DONE};
    send_reply(&done, sizeof done);
}
