#include "dashboard/dashboard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "exchange/exchange.h"
#include "service/service.h"
#include "screen/grid.h"
#include "screen/screen_writer.h"
#include "term/terminal.h"

namespace {

constexpr int BLOCK_LINES = 17;
// The longer identity text's room (the type's 42 bytes) and a terminator.
constexpr size_t IDENTITY_TEXT_SIZE = DEVICE_TYPE_LEN + 1;
// Ctrl-L: the screen drawn whole again (a console written over by others).
constexpr int REDRAW_KEY = 12;
// On the way out: how long a terminal may take nothing before what is left
// to write is given up.
constexpr int DRAIN_WAIT_MS = 1000;
constexpr char LEAVE_TEXT[] = "\x1b[0m\x1b[?25h\r\n";
constexpr char GIVE_BACK_TEXT[] = "\x1b[0m\x1b[?25h\r";

// The screen of the session under way: whether an exchange succeeded yet,
// the words its request carried (keys may change the request before the
// next one), and whether an exit key waits behind other keys (see
// wait_reply_watching_keys). A frame is composed only when it is drawn: at
// period 0 most exchanges are never shown.
bool g_exchanged = false;
PdRequest g_exchanged_request{};
bool g_exit_key_kept = false;

constexpr char RULE_EQUALS[] =
    "================================================================================";
constexpr char RULE_DASHES[] =
    "--------------------------------------------------------------------------------";
static_assert(sizeof RULE_EQUALS - 1 == SCREEN_COLS && sizeof RULE_DASHES - 1 == SCREEN_COLS);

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
constexpr char KEY_LINE_TEXT[] =
    "= x: Exit   a..J A..J: modify inputs ===========================================";
static_assert(sizeof KEY_LINE_TEXT - 1 == SCREEN_COLS);

constexpr char TYPE_LABEL[] = "Device Type: ";
constexpr char VERSION_LABEL[] = ", Device Version: ";
// An identity wider than the screen goes on two lines, the type's and the
// version's, and the block grows by one line: a line cut at the screen's
// edge would lose the version's last characters, and one left to wrap would
// push the block out of place. Each of the two lines fits whatever the texts.
constexpr size_t IDENTITY_ONE_LINE_MAX = SCREEN_COLS;
static_assert(sizeof TYPE_LABEL - 1 + DEVICE_TYPE_LEN + 1 <= SCREEN_COLS);
static_assert(sizeof VERSION_LABEL - 3 + DEVICE_VERSION_LEN <= SCREEN_COLS);
constexpr int BLOCK_LINES_MAX = BLOCK_LINES + 1;

// On an 80x24 terminal the banner and the block (30 or 31 lines) have
// scrolled the banner's first lines away: the block ends just above the
// cursor's resting row, and the banner's last lines fill the rows above it.
static_assert(SCREEN_REST_ROW - BLOCK_LINES_MAX >= 0 &&
              SCREEN_REST_ROW - BLOCK_LINES <= BANNER_LINES);

// The block's picture, and what it was composed from: a later frame
// formats only the fields whose values changed. The text that draws the
// frame whole (with its line ends and attributes) is made from the picture
// only when it is needed: at period 0 most frames are drawn as changes.
constexpr size_t FRAME_TEXT_SIZE = 4096;
struct Frame {
    Grid picture;
    int top;  // the picture's row of the block's first line
    int lines;
    std::array<uint8_t, BLOCK_LINES_MAX> line_length;
    bool composed;  // the fields below hold what the picture shows
    std::array<char, IDENTITY_TEXT_SIZE> type;
    std::array<char, IDENTITY_TEXT_SIZE> version;
    uint8_t state;
    std::array<uint32_t, PD_WORDS> in;
    std::array<uint32_t, PD_WORDS> out;
};

Frame g_frame{};
std::array<char, FRAME_TEXT_SIZE> g_frame_text{};
// The next whole frame needs the banner before it (the screen was cleared,
// resized or written over since the banner was drawn).
bool g_banner_wanted = false;
// The too-small line stands on the screen for this size (cols 0: it does not).
TermSize g_too_small_shown{0, 0};

// One line of the block, counted from its first, into the picture.
void frame_line(Frame* frame, int line, const char* text, uint8_t attr) {
    size_t length = strnlen(text, SCREEN_COLS);
    grid_put(&frame->picture, frame->top + line, 0, text, length, attr);
    frame->line_length[static_cast<size_t>(line)] = static_cast<uint8_t>(length);
}

// Where the fields stand in their lines.
constexpr int OUT_WORD_COL = 18;  // "   LINUX_OUT_0: 0x"
constexpr int IN_WORD_COL = 56;   // then 16 blanks, "LINUX_IN_0: 0x"
constexpr int STATE_COL = 14;     // "Device state: "
constexpr int WORD_DIGITS = 8;

void put_word(Frame* frame, int row, int col, uint32_t word) {
    std::array<char, WORD_DIGITS + 1> digits{};
    snprintf(digits.data(), digits.size(), "%08X", word);
    grid_put(&frame->picture, row, col, digits.data(), WORD_DIGITS, ATTR_NONE);
}

void put_state(Frame* frame, int line, uint8_t state) {
    std::array<char, 32> text{};
    snprintf(text.data(), text.size(), "%10s", state_text(state));
    size_t length = strlen(text.data());
    // A shorter text than before leaves blanks where the longer one was.
    grid_fill_row(&frame->picture, frame->top + line, STATE_COL, ATTR_NONE);
    grid_put(&frame->picture, frame->top + line, STATE_COL, text.data(), length, ATTR_NONE);
    frame->line_length[static_cast<size_t>(line)] = static_cast<uint8_t>(STATE_COL + length);
}

// The whole picture, from nothing.
void compose_whole(Frame* frame, const PdRequest& request, const PdResponse& reply) {
    const char* type = frame->type.data();
    const char* version = frame->version.data();
    // Bytes counted as columns: a text in UTF-8 takes no more columns than
    // bytes, so what is counted to fit does.
    const bool identity_split =
        sizeof TYPE_LABEL - 1 + strlen(type) + sizeof VERSION_LABEL - 1 + strlen(version) >
        IDENTITY_ONE_LINE_MAX;
    const int identity_lines = identity_split ? 2 : 1;
    frame->lines = BLOCK_LINES + identity_lines - 1;
    frame->top = SCREEN_REST_ROW - frame->lines;
    grid_clear(&frame->picture);
    for (int row = 0; row < frame->top; ++row) {
        const BannerLine& line = BANNER[static_cast<size_t>(BANNER_LINES - frame->top + row)];
        grid_put(&frame->picture, row, 0, line.text, strlen(line.text), line.attr);
    }
    std::array<char, 2 * IDENTITY_TEXT_SIZE + 40> line{};
    frame_line(frame, 0, RULE_DASHES, ATTR_NONE);
    if (identity_split) {
        snprintf(line.data(), line.size(), "%s%s,", TYPE_LABEL, type);
        frame_line(frame, 1, line.data(), ATTR_NONE);
        snprintf(line.data(), line.size(), "%s%s", VERSION_LABEL + 2, version);
        frame_line(frame, 2, line.data(), ATTR_NONE);
    } else {
        snprintf(line.data(), line.size(), "%s%s%s%s", TYPE_LABEL, type, VERSION_LABEL, version);
        frame_line(frame, 1, line.data(), ATTR_NONE);
    }
    const int below = identity_lines;  // the lines after the identity move down with it
    frame_line(frame, below + 1, "Device state: ", ATTR_NONE);
    put_state(frame, below + 1, reply.device_state);
    frame_line(frame, below + 2, RULE_DASHES, ATTR_NONE);
    frame_line(frame, below + 3,
               "   Process data to Linux:                 Process data from Linux:", ATTR_NONE);
    for (unsigned i = 0; i < PD_WORDS; ++i) {
        snprintf(line.data(), line.size(),
                 "   LINUX_OUT_%u: 0x%08X                LINUX_IN_%u: 0x%08X   +: %c  -: %c", i,
                 reply.linux_out[i], i, request.linux_in[i], 'A' + i, 'a' + i);
        frame_line(frame, below + 4 + static_cast<int>(i), line.data(), ATTR_NONE);
    }
    frame_line(frame, below + 4 + static_cast<int>(PD_WORDS), "", ATTR_NONE);
    frame_line(frame, below + 5 + static_cast<int>(PD_WORDS), KEY_LINE_TEXT, ATTR_REVERSE);
    frame->state = reply.device_state;
    memcpy(frame->in.data(), request.linux_in, sizeof request.linux_in);
    memcpy(frame->out.data(), reply.linux_out, sizeof reply.linux_out);
    frame->composed = true;
}

// The picture of an exchange: whole when the identity changed (it decides
// the block's place), else only the fields that changed. True when the
// picture changed.
bool compose_frame(const ServiceView* service, const PdRequest& request, const PdResponse& reply,
                   Frame* frame) {
    std::array<char, IDENTITY_TEXT_SIZE> type{};
    std::array<char, IDENTITY_TEXT_SIZE> version{};
    drawable(service != nullptr ? service_device_type(*service) : "", &type);
    drawable(service != nullptr ? service_device_version(*service) : "", &version);
    if (!frame->composed || strcmp(type.data(), frame->type.data()) != 0 ||
        strcmp(version.data(), frame->version.data()) != 0) {
        frame->type = type;
        frame->version = version;
        compose_whole(frame, request, reply);
        return true;
    }
    bool changed = false;
    const int state_line = frame->lines - BLOCK_LINES + 2;
    if (reply.device_state != frame->state) {
        put_state(frame, state_line, reply.device_state);
        frame->state = reply.device_state;
        changed = true;
    }
    for (size_t i = 0; i < PD_WORDS; ++i) {
        const int row = frame->top + state_line + 3 + static_cast<int>(i);
        if (reply.linux_out[i] != frame->out[i]) {
            put_word(frame, row, OUT_WORD_COL, reply.linux_out[i]);
            frame->out[i] = reply.linux_out[i];
            changed = true;
        }
        if (request.linux_in[i] != frame->in[i]) {
            put_word(frame, row, IN_WORD_COL, request.linux_in[i]);
            frame->in[i] = request.linux_in[i];
            changed = true;
        }
    }
    return changed;
}

// The text that draws the frame whole, below the cursor: each line as
// composed, its line end, the key line in reverse video. Its length.
size_t frame_text(const Frame& frame, std::array<char, FRAME_TEXT_SIZE>* text) {
    size_t length = 0;
    auto add = [&](const char* bytes, size_t n) {
        memcpy(text->data() + length, bytes, n);
        length += n;
    };
    static_assert(FRAME_TEXT_SIZE >= BLOCK_LINES_MAX * (SCREEN_COLS + 2) + 8);
    for (int line = 0; line < frame.lines; ++line) {
        const Cell* cells = &grid_at(frame.picture, frame.top + line, 0);
        const bool key_line = line == frame.lines - 1;
        if (key_line)
            add(REVERSE, sizeof REVERSE - 1);
        for (size_t col = 0; col < frame.line_length[static_cast<size_t>(line)]; ++col)
            text->data()[length++] = cells[col].ch;
        add(LINE_END, sizeof LINE_END - 1);
        if (key_line)
            add(ATTRS_OFF, sizeof ATTRS_OFF - 1);
    }
    return length;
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
    for (size_t i = 0; i < BANNER.size(); ++i) {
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
// The terminal's size as last asked (see draw_frame).
TermSize g_size{};
bool g_size_known = false;

void draw_frame(bool waited) {
    if (term_take_redraw()) {
        screen_forget();
        g_banner_wanted = true;
        g_size_known = false;
    }
    // The size changes only with a SIGWINCH, which asks for a redraw.
    if (!g_size_known) {
        g_size = term_size();
        g_size_known = true;
    }
    TermSize size = g_size;
    // Nothing changed: nothing to write, and no need to look for room.
    if (size.cols >= SCREEN_COLS && size.rows >= SCREEN_ROWS && screen_shows(g_frame.picture))
        return;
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
        size_t length = frame_text(g_frame, &g_frame_text);
        screen_queue_whole(g_frame_text.data(), length, g_frame.picture);
    }
    screen_write_queued();
}

// A period shorter than the pace would redraw faster than anyone reads:
// then a block is drawn only when REDRAW_MS have passed since the last one
// (the first block at once). At the pace or slower, every exchange's block.
constexpr long REDRAW_MS = 1000 / 20;
timespec g_last_draw{};

bool draw_due(int period_ms) {
    if (period_ms >= PACE_MS)
        return true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long ms =
        (now.tv_sec - g_last_draw.tv_sec) * 1000L + (now.tv_nsec - g_last_draw.tv_nsec) / 1000000L;
    if (screen_known() && ms < REDRAW_MS)
        return false;
    g_last_draw = now;
    return true;
}

bool is_exit_key(int key) { return key == 'x' || key == 'X'; }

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

// The dashboard's wait for a reply: the keyboard is watched meanwhile, so
// that a silent firmware does not lock the user in.
//
// Keys typed meanwhile are kept for the cycles that follow, in order: each
// still goes to the device in an exchange of its own, as keys typed ahead
// always have. So an x leaves at once only when no key is waiting ahead of
// it; behind other keys it takes its turn, and an x pressed while such an x
// is still waiting (the firmware is silent, the user insists) leaves at once.
// g_exit_key_kept tells that an x is waiting.
int wait_reply_watching_keys(Exchange* /*exchange*/, int fd, short events, int timeout_ms) {
    for (;;) {
        int event = term_wait_key_for(fd, events, timeout_ms);
        if (event == TERM_WAIT_READY)
            return REPLY_ARRIVED;
        if (event == TERM_WAIT_HUNG_UP)
            return REPLY_HUNG_UP;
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

// The way out by the exit key: the last exchange on the screen, then below
// it attributes off and the cursor shown again.
void leave(Exchange* x) {
    screen_drain(DRAIN_WAIT_MS);
    if (g_exchanged) {
        compose_frame(x->service, g_exchanged_request, x->reply, &g_frame);
        draw_frame(true);
    }
    screen_queue(LEAVE_TEXT, sizeof LEAVE_TEXT - 1);
    screen_drain(DRAIN_WAIT_MS);
    pd_channel_close(&x->channel);
}

// The way out after a failed exchange. Its message (standard error) came
// after the last frame, whose write left the cursor below it; the cursor
// goes back to the line's start, so the shell's prompt does not begin
// behind the message. Nothing more is drawn: the message moved the cursor.
// The channel stays as it is.
void give_back_after_failure() {
    screen_drain(DRAIN_WAIT_MS);
    screen_queue(GIVE_BACK_TEXT, sizeof GIVE_BACK_TEXT - 1);
    screen_drain(DRAIN_WAIT_MS);
}

}  // namespace

const char* state_text(uint8_t device_state) {
    switch (device_state) {
        case ESM_INIT:
            return "INIT       ";
        case ESM_PREOP:
            return "PreOP      ";
        case ESM_SAFEOP:
            return "SafeOP     ";
        case ESM_OP:
            return "OPERATIONAL";
        case STATE_NOT_AVAILABLE:
            return "N/A";
        default: {
            static std::array<char, STATE_TEXT_SIZE> unnamed{};
            snprintf(unnamed.data(), unnamed.size(), "0x%04X     ", device_state);
            return unnamed.data();
        }
    }
}

void dashboard_begin() {
    screen_forget();
    g_size_known = false;
    g_banner_wanted = false;
    g_too_small_shown = TermSize{0, 0};
    term_take_redraw();  // the banner is drawn at the size of now
    queue_banner();
    // On screen before the first wait, so that a message of a failed first
    // exchange comes below it.
    screen_drain(DRAIN_WAIT_MS);
    g_exchanged = false;
    g_exit_key_kept = false;
}

bool dashboard_cycle(Exchange* x, FirmwareLoss* loss, SessionEnd* end) {
    int result = exchange_once(x, wait_reply_watching_keys, loss);
    if (result == EXCHANGE_LEFT) {
        leave(x);
        *end = SessionEnd::left;
        return false;
    }
    if (result != 0) {
        give_back_after_failure();
        *end = result == EXCHANGE_GONE ? SessionEnd::firmware_gone : SessionEnd::failed;
        return false;
    }
    // Between frames the cursor rests below the block, where anything
    // written meanwhile (a message, the prompt after a signal) belongs.
    // However fast the exchange, at most 20 frames a second are drawn.
    const int period_ms = x->settings.period_ms;
    g_exchanged_request = x->request;
    g_exchanged = true;
    if (draw_due(period_ms)) {
        compose_frame(x->service, g_exchanged_request, x->reply, &g_frame);
        draw_frame(false);
    }
    // A key kept from a wait goes first. Otherwise the idle wait is the
    // look at the keyboard: a key typed meanwhile ends it at once. At
    // period 0 there is no idle wait; the wait for the reply, whose poll
    // looks at the keyboard too, tells whether a key came with the reply,
    // and only then is it read here.
    int key = term_kept_keys() > 0 || (period_ms == 0 && term_key_seen()) ? poll_key() : 0;
    if (!handle_key(key, &x->request)) {
        leave(x);
        *end = SessionEnd::left;
        return false;
    }
    if (key == 0 && period_ms > 0) {
        // Idle: wait for a key up to the pace; one that comes takes effect
        // in the exchange that follows at once. At period 0 there is no
        // idle time: the wait for the reply serves keys and the waits'
        // other descriptors, and the key poll above takes what came.
        key = term_wait_key(-1, period_ms);
        if (!handle_key(key, &x->request)) {
            leave(x);
            *end = SessionEnd::left;
            return false;
        }
    }
    return true;
}

SessionEnd dashboard_session(Exchange* exchange, FirmwareLoss* loss) {
    dashboard_begin();
    SessionEnd end = SessionEnd::left;
    while (dashboard_cycle(exchange, loss, &end)) {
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

const FrontEnd DASHBOARD_FRONT_END{
    term_enter_raw, dashboard_session, show_waiting_line, pause_watching_keys, 0, false};
