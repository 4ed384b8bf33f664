// Message records exchanged with the firmware, with their codes and limits.
//
// Every record is packed and little-endian on the wire. The records are
// used in place (sent and received as raw bytes), which is only correct on
// a little-endian host; the board is one, and so is every PC we build on.
#pragma once

#include <cstddef>
#include <cstdint>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the firmware's messages are used in place: this program needs a little-endian target"
#endif

// Sizes and limits.
constexpr uint32_t IPC_MAX_MSG = 260;     // longest message; every receive asks for this much
constexpr uint32_t NVM_HEADER_SIZE = 15;  // NvmMsg bytes before data
constexpr uint32_t NVM_MAX_DATA = 245;    // IPC_MAX_MSG - NVM_HEADER_SIZE
constexpr uint32_t HANDSHAKE_SIZE = 58;
constexpr uint32_t PD_WORDS = 10;
constexpr uint32_t MIN_REQUEST_SIZE = 8;  // shortest request the service dispatches
constexpr uint32_t MAC_SIZE = 6;

// Remote endpoints of the two conversations.
constexpr uint32_t PD_REMOTE_EPT = 13;
constexpr uint32_t SERVICE_REMOTE_EPT = 14;

// Command codes (first word of every message but StatusMsg).
constexpr uint32_t IPC_CMD_PD_REQUEST = 100;
constexpr uint32_t IPC_CMD_PD_RESPONSE = 101;
constexpr uint32_t IPC_CMD_NVM = 401;
constexpr uint32_t IPC_CMD_MAC_REPLY = 500;
constexpr uint32_t IPC_CMD_MAC_REQUEST = 501;
constexpr uint32_t IPC_CMD_HANDSHAKE = 600;

// Handshake request selector; the firmware gives it its meaning.
constexpr uint16_t HANDSHAKE_SELECTOR = 3;

// NVM operations (NvmMsg::op).
constexpr uint8_t NVM_OP_READ = 0;
constexpr uint8_t NVM_OP_READ_REPLY = 1;
constexpr uint8_t NVM_OP_WRITE = 2;

// StatusMsg values.
constexpr uint32_t IPC_STATUS_DONE = 0;
constexpr uint32_t IPC_STATUS_REFUSED = 1;

// EtherCAT states reported in PdResponse::device_state.
constexpr uint8_t ESM_INIT = 1;
constexpr uint8_t ESM_PREOP = 2;
constexpr uint8_t ESM_SAFEOP = 4;
constexpr uint8_t ESM_OP = 8;
constexpr uint8_t STATE_NOT_AVAILABLE = 255;

constexpr size_t DEVICE_TYPE_LEN = 42;
constexpr size_t DEVICE_VERSION_LEN = 9;

// Process data, program to firmware, endpoint 13.
struct __attribute__((packed)) PdRequest {
    uint32_t cmd;
    uint32_t linux_in[PD_WORDS];
};
static_assert(sizeof(PdRequest) == 44);
static_assert(offsetof(PdRequest, cmd) == 0);
static_assert(offsetof(PdRequest, linux_in) == 4);

// Process data, firmware to program, endpoint 13.
struct __attribute__((packed)) PdResponse {
    uint32_t cmd;
    uint32_t linux_out[PD_WORDS];
    uint8_t device_state;
    uint8_t reserved[3];
};
static_assert(sizeof(PdResponse) == 48);
static_assert(offsetof(PdResponse, cmd) == 0);
static_assert(offsetof(PdResponse, linux_out) == 4);
static_assert(offsetof(PdResponse, device_state) == 44);
static_assert(offsetof(PdResponse, reserved) == 45);

// Handshake request and reply, endpoint 14.
struct __attribute__((packed)) HandshakeMsg {
    uint32_t cmd;
    uint16_t selector;
    char device_type[DEVICE_TYPE_LEN];
    char device_version[DEVICE_VERSION_LEN];
    uint8_t reserved;
};
static_assert(sizeof(HandshakeMsg) == HANDSHAKE_SIZE);
static_assert(offsetof(HandshakeMsg, cmd) == 0);
static_assert(offsetof(HandshakeMsg, selector) == 4);
static_assert(offsetof(HandshakeMsg, device_type) == 6);
static_assert(offsetof(HandshakeMsg, device_version) == 48);
static_assert(offsetof(HandshakeMsg, reserved) == 57);

// NVM read request, read reply and write request, endpoint 14.
struct __attribute__((packed)) NvmMsg {
    uint32_t cmd;
    uint8_t op;
    uint8_t reserved[2];
    uint32_t offset;
    uint32_t length;
    uint8_t data[NVM_MAX_DATA];
};
static_assert(sizeof(NvmMsg) == IPC_MAX_MSG);
static_assert(offsetof(NvmMsg, cmd) == 0);
static_assert(offsetof(NvmMsg, op) == 4);
static_assert(offsetof(NvmMsg, reserved) == 5);
static_assert(offsetof(NvmMsg, offset) == 7);
static_assert(offsetof(NvmMsg, length) == 11);
static_assert(offsetof(NvmMsg, data) == NVM_HEADER_SIZE);

// MAC address reply, endpoint 14.
struct __attribute__((packed)) MacReply {
    uint32_t cmd;
    uint8_t mac[MAC_SIZE];
};
static_assert(sizeof(MacReply) == 10);
static_assert(offsetof(MacReply, cmd) == 0);
static_assert(offsetof(MacReply, mac) == 4);

// Completion status of a request, endpoint 14.
struct __attribute__((packed)) StatusMsg {
    uint32_t status;
};
static_assert(sizeof(StatusMsg) == 4);
static_assert(offsetof(StatusMsg, status) == 0);
