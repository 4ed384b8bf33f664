#include "dashboard/dashboard.h"

#include <poll.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dashboard/pd_exchange.h"
#include "link/peer_gone.h"
#include "service/service.h"
#include "screen/grid.h"
#include "screen/screen_writer.h"
#include "term/terminal.h"

std::array<char, STATE_TEXT_SIZE> g_state_text{};

namespace {

constexpr int BLOCK_LINES = 17;
constexpr int IDLE_WAIT_MS = 50;
// The longer identity text's room (the type's 42 bytes) and a terminator.
constexpr size_t IDENTITY_TEXT_SIZE = DEVICE_TYPE_LEN + 1;
// Result of an exchange that the user left while waiting for its reply.
constexpr int EXCHANGE_LEFT = -1000;
// Result of an exchange that found the firmware gone (only when watched).
constexpr int EXCHANGE_GONE = -1001;
// While a reply is awaited and the firmware watched: how often the service
// thread's word on its endpoint is looked at.
constexpr int LOSS_LOOK_MS = 200;
// Ctrl-L: the screen drawn whole again (a console written over by others).
constexpr int REDRAW_KEY = 12;
// On the way out: how long a terminal may take nothing before what is left
// to write is given up.
constexpr int DRAIN_WAIT_MS = 1000;
constexpr char LEAVE_TEXT[] = "\x1b[0m\x1b[?25h\r\n";
constexpr char GIVE_BACK_TEXT[] = "\x1b[0m\x1b[?25h\r";

constexpr char RULE_EQUALS[] =
    "================================================================================";
constexpr char RULE_DASHES[] =
    "--------------------------------------------------------------------------------";
static_assert(sizeof RULE_EQUALS - 1 == 80 && sizeof RULE_DASHES - 1 == 80);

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

constexpr char BANNER_START[] = "\x1b[?25l\x1b[2J\x1b[H\x1b[7m";
constexpr char ATTRS_OFF[] = "\x1b[0m";
constexpr char REVERSE[] = "\x1b[7m";
constexpr char LINE_END[] = "\r\n";

struct BannerLine {
    const char* text;
    uint8_t attr;
};
constexpr int BANNER_LINES = 13;
constexpr std::array<BannerLine, BANNER_LINES> BANNER{{
    {RULE_EQUALS, ATTR_REVERSE},
    {"= Fieldlynx Demo on KALVOR corTANE-Vilmessa (TI AM64x)                         =",
     ATTR_REVERSE},
    {RULE_EQUALS, ATTR_REVERSE},
    {"", ATTR_NONE},  // where the attributes go off
    {"   Demo application by KALVOR development partner company:", ATTR_NONE},
    {"", ATTR_NONE},
    {"   Drossvale", ATTR_NONE},
    {"   www.drossvale.example", ATTR_NONE},
    {"", ATTR_NONE},
    {"   * Industrial Ethernet software development", ATTR_NONE},
    {"   * orBLIX EtherCAT MainDevice software solutions", ATTR_NONE},
    {"   * Custom software development for TI processors", ATTR_NONE},
    {"", ATTR_NONE},
}};
constexpr int KEY_LINE = BLOCK_LINES - 1;
constexpr char KEY_LINE_TEXT[] =
    "= x: Exit   a..J A..J: modify inputs ===========================================";
static_assert(sizeof KEY_LINE_TEXT - 1 == SCREEN_COLS);

// On an 80x24 terminal the banner and the block (30 lines) have scrolled
// the banner's first lines away: the block ends just above the cursor's
// resting row, and the banner's last lines fill the rows above it.
constexpr int BLOCK_TOP = SCREEN_REST_ROW - BLOCK_LINES;
static_assert(BLOCK_TOP >= 0 && BLOCK_TOP <= BANNER_LINES);

// The block's text with its line ends and attributes, and the picture it
// leaves. An identity line longer than the screen is wide is cut there: on
// the terminal it would wrap and push the block out of place.
constexpr size_t FRAME_TEXT_SIZE = 4096;
struct Frame {
    Grid picture;
    std::array<char, FRAME_TEXT_SIZE> text;
    size_t length;
};

Frame g_frame{};
// The next whole frame needs the banner before it (the screen was cleared,
// resized or written over since the banner was drawn).
bool g_banner_wanted = false;
// The too-small line stands on the screen for this size (cols 0: it does not).
TermSize g_too_small_shown{0, 0};

void frame_append(Frame* frame, const char* text, size_t length) {
    size_t room = frame->text.size() - frame->length;
    memcpy(frame->text.data() + frame->length, text, length < room ? length : room);
    frame->length += length < room ? length : room;
}

void frame_append(Frame* frame, const char* text) { frame_append(frame, text, strlen(text)); }

// One line of the block: its text as written (cut to the width) and into
// the picture.
void frame_line(Frame* frame, int line, const char* text, uint8_t attr) {
    size_t length = strnlen(text, SCREEN_COLS);
    frame_append(frame, text, length);
    grid_put(&frame->picture, BLOCK_TOP + line, 0, text, length, attr);
}

void compose_frame(const PdRequest& request, const PdResponse& reply, Frame* frame) {
    grid_clear(&frame->picture);
    for (int row = 0; row < BLOCK_TOP; ++row) {
        const BannerLine& line = BANNER[BANNER_LINES - BLOCK_TOP + row];
        grid_put(&frame->picture, row, 0, line.text, strlen(line.text), line.attr);
    }
    frame->length = 0;
    std::array<char, 2 * IDENTITY_TEXT_SIZE + 40> line{};
    std::array<char, IDENTITY_TEXT_SIZE> type{};
    std::array<char, IDENTITY_TEXT_SIZE> version{};
    frame_line(frame, 0, RULE_DASHES, ATTR_NONE);
    frame_append(frame, LINE_END);
    snprintf(line.data(), line.size(), "Device Type: %s, Device Version: %s",
             drawable(identity_text(g_device_type_text), &type),
             drawable(identity_text(g_device_version_text), &version));
    frame_line(frame, 1, line.data(), ATTR_NONE);
    frame_append(frame, LINE_END);
    snprintf(line.data(), line.size(), "Device state: %10s", state_text(reply.device_state));
    frame_line(frame, 2, line.data(), ATTR_NONE);
    frame_append(frame, LINE_END);
    frame_line(frame, 3, RULE_DASHES, ATTR_NONE);
    frame_append(frame, LINE_END);
    frame_line(frame, 4, "   Process data to Linux:                 Process data from Linux:",
               ATTR_NONE);
    frame_append(frame, LINE_END);
    for (unsigned i = 0; i < PD_WORDS; ++i) {
        snprintf(line.data(), line.size(),
                 "   LINUX_OUT_%u: 0x%08X                LINUX_IN_%u: 0x%08X   +: %c  -: %c", i,
                 reply.linux_out[i], i, request.linux_in[i], 'A' + i, 'a' + i);
        frame_line(frame, 5 + static_cast<int>(i), line.data(), ATTR_NONE);
        frame_append(frame, LINE_END);
    }
    frame_append(frame, LINE_END);  // line 16, empty
    frame_append(frame, REVERSE);
    frame_line(frame, KEY_LINE, KEY_LINE_TEXT, ATTR_REVERSE);
    frame_append(frame, LINE_END);
    frame_append(frame, ATTRS_OFF);
}

void queue_banner() {
    std::array<char, 2048> text{};
    size_t length = 0;
    auto add = [&](const char* part) {
        size_t n = strlen(part);
        memcpy(text.data() + length, part, n);
        length += n;
    };
    add(BANNER_START);
    for (int i = 0; i < BANNER_LINES; ++i) {
        if (i == 3)
            add(ATTRS_OFF);
        add(BANNER[i].text);
        add(LINE_END);
    }
    screen_queue(text.data(), length);
}

// The one line shown instead of the dashboard on a terminal too small for it.
void queue_too_small(TermSize size) {
    std::array<char, 128> text{};
    int n = snprintf(text.data(), text.size(),
                     "\x1b[2J\x1b[H\x1b[0mterminal too small: %dx%d, the dashboard needs %dx%d",
                     size.cols, size.rows, SCREEN_COLS, SCREEN_ROWS);
    screen_queue(text.data(), static_cast<size_t>(n));
}

// Draws g_frame: whole when the picture on the terminal is not known, else
// only what changed. Unless `waited` (the terminal has taken everything),
// nothing is drawn while the terminal has not taken what was written
// before: the changes wait for a frame that finds room.
void draw_frame(bool waited) {
    if (term_take_redraw()) {
        screen_forget();
        g_banner_wanted = true;
    }
    TermSize size = term_size();
    if (size.cols < SCREEN_COLS || size.rows < SCREEN_ROWS) {
        if ((size.cols != g_too_small_shown.cols || size.rows != g_too_small_shown.rows) &&
            (waited || screen_has_room())) {
            queue_too_small(size);
            g_too_small_shown = size;
        }
        screen_forget();
        g_banner_wanted = true;
        screen_write_queued();
        return;
    }
    g_too_small_shown = TermSize{0, 0};
    if (!waited && !screen_has_room()) {
        screen_write_queued();
        return;
    }
    if (screen_known())
        screen_queue_changes(g_frame.picture);
    if (!screen_known()) {
        if (g_banner_wanted)
            queue_banner();
        g_banner_wanted = false;
        screen_queue_whole(g_frame.text.data(), g_frame.length, g_frame.picture);
    }
    screen_write_queued();
}

bool is_exit_key(int key) { return key >= -128 && key <= 255 && toupper(key) == 'X'; }

// Acts on one key result; false when the user leaves.
bool handle_key(int key, PdRequest* request) {
    if (is_exit_key(key))
        return false;
    if (key == REDRAW_KEY) {
        screen_forget();
        g_banner_wanted = true;
    } else if (key >= 'A' && key <= 'J')
        request->linux_in[key - 'A'] += 1;  // unsigned: wraps to 0
    else if (key >= 'a' && key <= 'j')
        request->linux_in[key - 'a'] -= 1;  // unsigned: wraps to the largest value
    return true;
}

// The service thread's word that it lost its endpoint, into *loss.
bool service_lost(FirmwareLoss* loss) {
    int service_loss = g_service_loss.load();
    if (service_loss == SERVICE_NOT_LOST)
        return false;
    *loss = FirmwareLoss{SERVICE_REMOTE_EPT, service_loss};
    return true;
}

// A key that came while the firmware was awaited: kept for the cycles that
// follow, in order, each to go to the device in an exchange of its own, as
// keys typed ahead always have. So an x leaves at once only when no key is
// waiting ahead of it; behind other keys it takes its turn, and an x
// pressed while such an x is still waiting (the firmware is silent, the
// user insists) leaves at once. *exit_key_kept tells that an x is waiting.
// EXCHANGE_LEFT when the user leaves, else 0.
int take_key_while_waiting(int key, bool* exit_key_kept) {
    bool exit_key = is_exit_key(key);
    if (exit_key && (term_kept_keys() == 0 || *exit_key_kept))
        return EXCHANGE_LEFT;
    if (term_keep_key(static_cast<uint8_t>(key)))
        *exit_key_kept = *exit_key_kept || exit_key;
    else if (exit_key)
        return EXCHANGE_LEFT;  // no room to wait its turn
    // Any other key beyond the queue's room is dropped, as the terminal
    // itself drops what is typed beyond its own.
    return 0;
}

// Waits for `events` on the process-data channel with the keyboard
// watched: a firmware that neither reads nor answers must not lock the
// user in. 0 when the channel is ready; EXCHANGE_LEFT, or EXCHANGE_GONE
// when watched (loss given) and the service thread lost its endpoint.
int wait_watching_keys(short events, bool* exit_key_kept, FirmwareLoss* loss) {
    for (;;) {
        int event = term_wait_key_for(pd_channel_fd(), events, loss != nullptr ? LOSS_LOOK_MS : -1);
        if (event == TERM_WAIT_READY)
            return 0;
        if (event == 0) {
            // Only when watched: the time is up. A firmware that closed
            // the service endpoint will not answer here either.
            if (service_lost(loss))
                return EXCHANGE_GONE;
            continue;
        }
        int left = take_key_while_waiting(event, exit_key_kept);
        if (left != 0)
            return left;
    }
}

// One exchange, with the keyboard watched while the request waits for room
// and while the reply is awaited. EXCHANGE_LEFT when the user leaves.
//
// With loss given, a send or receive that fails because the firmware went
// away, or a channel that hung up instead of replying, gives EXCHANGE_GONE
// with *loss filled in. A hang-up is looked for before the read, so that it
// is not taken for an empty reply.
int exchange_watching_keys(PdRequest* request, PdResponse* reply, bool* exit_key_kept,
                           FirmwareLoss* loss) {
    if (pd_channel_fd() >= 0) {
        int waited = wait_watching_keys(POLLOUT, exit_key_kept, loss);
        if (waited != 0)
            return waited;
    }
    int sent = pd_request_send(request);
    if (sent != 0) {
        if (loss != nullptr && sent < 0 && ept_error_is_gone(errno)) {
            *loss = FirmwareLoss{PD_REMOTE_EPT, errno};
            return EXCHANGE_GONE;
        }
        return sent;
    }
    int waited = wait_watching_keys(POLLIN, exit_key_kept, loss);
    if (waited != 0)
        return waited;
    if (loss != nullptr && ept_fd_hung_up(pd_channel_fd())) {
        *loss = FirmwareLoss{PD_REMOTE_EPT, 0};
        return EXCHANGE_GONE;
    }
    int received = pd_reply_receive(reply);
    if (loss != nullptr && received < 0 && ept_error_is_gone(errno)) {
        *loss = FirmwareLoss{PD_REMOTE_EPT, errno};
        return EXCHANGE_GONE;
    }
    return received;
}

// Before an exchange, with loss given: has the firmware gone meanwhile, on
// either endpoint? The service's endpoint is the service thread's to watch;
// this one was quiet since its last reply, so a hang-up shows at once.
bool firmware_gone(FirmwareLoss* loss) {
    if (service_lost(loss))
        return true;
    if (ept_fd_hung_up(pd_channel_fd())) {
        *loss = FirmwareLoss{PD_REMOTE_EPT, 0};
        return true;
    }
    return false;
}

// The way out by the exit key: the last exchange on the screen, then below
// it attributes off and the cursor shown again.
void leave(bool frame_composed) {
    screen_drain(DRAIN_WAIT_MS);
    if (frame_composed)
        draw_frame(true);
    screen_queue(LEAVE_TEXT, sizeof LEAVE_TEXT - 1);
    screen_drain(DRAIN_WAIT_MS);
    pd_channel_close();
}

// The way out after a failed exchange. Its message (standard error) came
// after the last block, whose write left the cursor below it; the cursor
// goes back to the line's start, so the shell's prompt does not begin
// behind the message. The channel stays as it is.
void give_back_after_failure() {
    screen_drain(DRAIN_WAIT_MS);
    screen_queue(GIVE_BACK_TEXT, sizeof GIVE_BACK_TEXT - 1);
    screen_drain(DRAIN_WAIT_MS);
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
    if (pd_channel_open() != 0)
        return;
    dashboard_session(&request, nullptr);
}

DashboardEnd dashboard_session(PdRequest* request, FirmwareLoss* loss) {
    PdResponse reply{};
    screen_forget();
    g_banner_wanted = false;
    g_too_small_shown = TermSize{0, 0};
    term_take_redraw();  // the banner is drawn at the size of now
    queue_banner();
    // On screen before the first wait, so that a message of a failed first
    // exchange comes below it.
    screen_drain(DRAIN_WAIT_MS);
    bool frame_composed = false;
    bool exit_key_kept = false;
    for (;;) {
        int result = (loss != nullptr && firmware_gone(loss))
                         ? EXCHANGE_GONE
                         : exchange_watching_keys(request, &reply, &exit_key_kept, loss);
        if (result == EXCHANGE_LEFT) {
            leave(frame_composed);
            return DashboardEnd::left;
        }
        if (result != 0) {
            give_back_after_failure();
            return result == EXCHANGE_GONE ? DashboardEnd::firmware_gone : DashboardEnd::failed;
        }
        // Between frames the cursor rests below the block, where anything
        // written meanwhile (a message, the prompt after a signal) belongs.
        compose_frame(*request, reply, &g_frame);
        frame_composed = true;
        draw_frame(false);
        int key = poll_key();
        if (!handle_key(key, request)) {
            leave(frame_composed);
            return DashboardEnd::left;
        }
        if (key == 0) {
            // Idle: wait for a key up to the refresh interval; one that comes
            // takes effect in the exchange that follows at once.
            key = term_wait_key(-1, IDLE_WAIT_MS);
            if (!handle_key(key, request)) {
                leave(frame_composed);
                return DashboardEnd::left;
            }
        }
    }
}
