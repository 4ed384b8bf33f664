#include "dashboard/dashboard.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "dashboard/pd_exchange.h"
#include "service/service.h"
#include "term/terminal.h"

std::array<char, STATE_TEXT_SIZE> g_state_text{};

namespace {

constexpr int BLOCK_LINES = 17;
constexpr useconds_t IDLE_SLEEP_US = 50000;

constexpr char RULE_EQUALS[] =
    "================================================================================";
constexpr char RULE_DASHES[] =
    "--------------------------------------------------------------------------------";
static_assert(sizeof RULE_EQUALS - 1 == 80 && sizeof RULE_DASHES - 1 == 80);

void print_banner() {
    printf("\x1b[?25l\x1b[2J\x1b[H\x1b[7m%s\r\n", RULE_EQUALS);
    printf("%-79s=\r\n", "= Fieldlynx Demo on KALVOR corTANE-Vilmessa (TI AM64x)");
    printf("%s\r\n", RULE_EQUALS);
    printf("\x1b[0m\r\n");
    printf("   Demo application by KALVOR development partner company:\r\n");
    printf("\r\n");
    printf("   Drossvale\r\n");
    printf("   www.drossvale.example\r\n");
    printf("\r\n");
    printf("   * Industrial Ethernet software development\r\n");
    printf("   * orBLIX EtherCAT MainDevice software solutions\r\n");
    printf("   * Custom software development for TI processors\r\n");
    printf("\r\n");
}

void print_block(const PdRequest& request, const PdResponse& reply) {
    printf("%s\r\n", RULE_DASHES);
    printf("Device Type: %s, Device Version: %s\r\n", identity_text(g_device_type_text),
           identity_text(g_device_version_text));
    printf("Device state: %10s\r\n", state_text(reply.device_state));
    printf("%s\r\n", RULE_DASHES);
    printf("   Process data to Linux:                 Process data from Linux:\r\n");
    for (unsigned i = 0; i < PD_WORDS; ++i) {
        printf("   LINUX_OUT_%u: 0x%08X                LINUX_IN_%u: 0x%08X   +: %c  -: %c\r\n", i,
               reply.linux_out[i], i, request.linux_in[i], 'A' + i, 'a' + i);
    }
    printf("\r\n");
    printf("\x1b[7m= x: Exit   a..J A..J: modify inputs "
           "===========================================\r\n\x1b[0m");
}

// Acts on one poll_key result; false when the user leaves.
bool handle_key(int key, PdRequest* request) {
    if (key >= -128 && key <= 255 && toupper(key) == 'X')
        return false;
    if (key >= 'A' && key <= 'J')
        request->linux_in[key - 'A'] += 1;  // unsigned: wraps to 0
    else if (key >= 'a' && key <= 'j')
        request->linux_in[key - 'a'] -= 1;  // unsigned: wraps to the largest value
    return true;
}

}  // namespace

const char* state_text(uint8_t device_state) {
    switch (device_state) {
        case ESM_INIT: return "INIT       ";
        case ESM_PREOP: return "PreOP      ";
        case ESM_SAFEOP: return "SafeOP     ";
        case ESM_OP: return "OPERATIONAL";
        case STATE_NOT_AVAILABLE: return "N/A";
        default:
            snprintf(g_state_text.data(), g_state_text.size(), "0x%04X     ", device_state);
            return g_state_text.data();
    }
}

void dashboard_run() {
    PdRequest request{};
    PdResponse reply{};
    if (pd_channel_open() != 0)
        return;
    print_banner();
    if (pd_exchange(&request, &reply) != 0) {
        fflush(stdout);
        return;
    }
    for (;;) {
        print_block(request, reply);
        int key = poll_key();
        if (!handle_key(key, &request)) {
            printf("\x1b[0m\x1b[?25h\r\n");
            fflush(stdout);
            pd_channel_close();
            return;
        }
        // The cursor goes back up before the wait, so that the whole cycle's
        // screen leaves in one write.
        printf("\x1b[%dA", BLOCK_LINES);
        fflush(stdout);
        if (key == 0)
            usleep(IDLE_SLEEP_US);
        if (pd_exchange(&request, &reply) != 0)
            return;
    }
}
