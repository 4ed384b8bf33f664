#include "dashboard/dashboard.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dashboard/pd_exchange.h"
#include "loop/exchange.h"
#include "service/service.h"
#include "term/terminal.h"

std::array<char, STATE_TEXT_SIZE> g_state_text{};

namespace {

constexpr int BLOCK_LINES = 17;
constexpr size_t STATE_FIELD_WIDTH = 10;
constexpr char ERASE_TO_LINE_END[] = "\x1b[K";
// The longer identity text's room (the type's 42 bytes) and a terminator.
constexpr size_t IDENTITY_TEXT_SIZE = DEVICE_TYPE_LEN + 1;

// The screen of the session under way: the state field's width in the
// block last drawn (0 before the first), and whether an exit key waits
// behind other keys (see wait_reply_watching_keys).
size_t g_drawn_state_width = 0;
bool g_exit_key_kept = false;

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

// The identity texts as drawn: a control byte from the firmware could act
// on the user's terminal, so each one shows as '?'; other bytes as they are.
const char* drawable(const char* text, std::array<char, IDENTITY_TEXT_SIZE>* out) {
    size_t i = 0;
    for (; text != nullptr && i + 1 < out->size() && text[i] != '\0'; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        (*out)[i] = (byte < 0x20 || byte == 0x7F) ? '?' : text[i];
    }
    (*out)[i] = '\0';
    return out->data();
}

// Width of the state field as drawn: the text right-aligned in 10 columns.
size_t state_width(const char* text) {
    size_t length = strlen(text);
    return length < STATE_FIELD_WIDTH ? STATE_FIELD_WIDTH : length;
}

// `drawn_state_width`: the state field's width in the block that this one
// overwrites (0 when there is none); a shorter field is followed by an
// erase to the end of the line, so no character of the longer one stays.
void print_block(const PdRequest& request, const PdResponse& reply, size_t drawn_state_width) {
    std::array<char, IDENTITY_TEXT_SIZE> type{};
    std::array<char, IDENTITY_TEXT_SIZE> version{};
    const char* state = state_text(reply.device_state);
    printf("%s\r\n", RULE_DASHES);
    printf("Device Type: %s, Device Version: %s\r\n",
           drawable(identity_text(g_device_type_text), &type),
           drawable(identity_text(g_device_version_text), &version));
    printf("Device state: %10s%s\r\n", state,
           state_width(state) < drawn_state_width ? ERASE_TO_LINE_END : "");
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

// A period shorter than the pace would redraw faster than anyone reads:
// then a block is drawn only when REDRAW_MS have passed since the last one
// (the first block at once). At the pace or slower, every exchange's block.
constexpr long REDRAW_MS = 1000 / 20;
timespec g_last_draw{};

bool draw_due() {
    if (g_period_ms >= PACE_MS)
        return true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long ms = (now.tv_sec - g_last_draw.tv_sec) * 1000L +
              (now.tv_nsec - g_last_draw.tv_nsec) / 1000000L;
    if (g_drawn_state_width != 0 && ms < REDRAW_MS)
        return false;
    g_last_draw = now;
    return true;
}

bool is_exit_key(int key) { return key >= -128 && key <= 255 && toupper(key) == 'X'; }

// Acts on one key result; false when the user leaves.
bool handle_key(int key, PdRequest* request) {
    if (is_exit_key(key))
        return false;
    if (key >= 'A' && key <= 'J')
        request->linux_in[key - 'A'] += 1;  // unsigned: wraps to 0
    else if (key >= 'a' && key <= 'j')
        request->linux_in[key - 'a'] -= 1;  // unsigned: wraps to the largest value
    return true;
}

// The dashboard's wait for a reply: the keyboard is watched meanwhile, so
// that a silent firmware does not lock the user in.
//
// Keys typed meanwhile are kept for the cycles that follow, in order: each
// still goes to the device in an exchange of its own, as keys typed ahead
// always have. So an x leaves at once only when no key is waiting ahead of
// it; behind other keys it takes its turn, and an x pressed while such an x
// is still waiting (the firmware is silent, the user insists) leaves at once.
// g_exit_key_kept tells that an x is waiting.
int wait_reply_watching_keys(int fd, int timeout_ms) {
    for (;;) {
        int event = term_wait_key(fd, timeout_ms);
        if (event == TERM_WAIT_READY)
            return REPLY_ARRIVED;
        if (event == 0 || event == TERM_WAIT_WOKEN)
            return 0;
        bool exit_key = is_exit_key(event);
        if (exit_key && (term_kept_keys() == 0 || g_exit_key_kept))
            return EXCHANGE_LEFT;
        if (term_keep_key(static_cast<uint8_t>(event)))
            g_exit_key_kept = g_exit_key_kept || exit_key;
        else if (exit_key)
            return EXCHANGE_LEFT;  // no room to wait its turn
        // Any other key beyond the queue's room is dropped, as the terminal
        // itself drops what is typed beyond its own.
    }
}

// The way out by the exit key: below the last block, attributes off and the
// cursor shown again.
void leave() {
    printf("\x1b[0m\x1b[?25h\r\n");
    fflush(stdout);
    pd_channel_close();
}

// The way out after a failed exchange. Its message (standard error) came
// after the last block, whose write left the cursor below it; the cursor
// goes back to the line's start, so the shell's prompt does not begin
// behind the message. The channel stays as it is.
void give_back_after_failure() {
    printf("\x1b[0m\x1b[?25h\r");
    fflush(stdout);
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

void dashboard_begin() {
    print_banner();
    // On screen before the first wait, so that a message of a failed first
    // exchange comes below it.
    fflush(stdout);
    g_drawn_state_width = 0;
    g_exit_key_kept = false;
}

bool dashboard_cycle(FirmwareLoss* loss, SessionEnd* end) {
    int result = exchange_once(wait_reply_watching_keys, loss);
    if (result == EXCHANGE_LEFT) {
        leave();
        *end = SessionEnd::left;
        return false;
    }
    if (result != 0) {
        give_back_after_failure();
        *end = result == EXCHANGE_GONE ? SessionEnd::firmware_gone : SessionEnd::failed;
        return false;
    }
    // The cursor goes back up at the start of a frame, not at the end of
    // the one before: between frames it rests below the block, where
    // anything written meanwhile (a message, the prompt after a signal)
    // belongs. Each frame leaves in one write.
    if (draw_due()) {
        if (g_drawn_state_width != 0)
            printf("\x1b[%dA", BLOCK_LINES);
        print_block(g_pd_request, g_pd_reply, g_drawn_state_width);
        g_drawn_state_width = state_width(state_text(g_pd_reply.device_state));
    }
    int key = poll_key();
    if (!handle_key(key, &g_pd_request)) {
        leave();
        *end = SessionEnd::left;
        return false;
    }
    fflush(stdout);
    if (key == 0 && g_period_ms > 0) {
        // Idle: wait for a key up to the pace; one that comes takes effect
        // in the exchange that follows at once. At period 0 there is no
        // idle time: the wait for the reply serves keys and the waits'
        // other descriptors, and the key poll above takes what came.
        key = term_wait_key(-1, g_period_ms);
        if (!handle_key(key, &g_pd_request)) {
            leave();
            *end = SessionEnd::left;
            return false;
        }
    }
    return true;
}

SessionEnd dashboard_session(FirmwareLoss* loss) {
    dashboard_begin();
    SessionEnd end = SessionEnd::left;
    while (dashboard_cycle(loss, &end)) {
    }
    return end;
}

namespace {

void show_waiting_line(const char* reason, bool /*lost*/) {
    printf("Waiting for the firmware... (%s)\r\n", reason);
    fflush(stdout);
}

// Other keys mean nothing while there is no firmware.
bool pause_watching_keys(int ms) { return !is_exit_key(term_wait_key(-1, ms)); }

}  // namespace

const FrontEnd DASHBOARD_FRONT_END{term_enter_raw, dashboard_session, show_waiting_line,
                                   pause_watching_keys, 0};
