// Raw terminal mode for the run, the terminal given back however the run
// ends, and key input: without waiting, or waiting for a key and another
// descriptor at once.
#pragma once

#include <termios.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>

// Saves the settings of standard input, registers term_restore to run at
// normal exit, arranges for the stop signals below to give the terminal back
// before they end the process (by that same signal; one ignored at start
// stays ignored), and switches the terminal to raw mode. Failures (standard
// input not a terminal) leave the settings as they are, silently.
void term_enter_raw();

// Puts the saved settings back.
void term_restore();

// True while the terminal is raw (from a switch that took effect until the
// settings were put back): lines then end in "\r\n". Any thread.
bool term_is_raw();

// The signals that end the program and give the terminal back on their way.
constexpr std::array<int, 4> TERM_ENDING_SIGNALS{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The signals that stop the program (job control): the terminal is given
// back before the stop, and raw mode taken again, with the screen drawn
// whole, when it goes on (SIGCONT).
constexpr std::array<int, 3> TERM_JOB_SIGNALS{SIGTSTP, SIGTTIN, SIGTTOU};

// Every signal the terminal handles. Threads other than the drawing one
// start with them blocked, so that the drawing thread takes them and no
// other thread's wait is cut short by them.
constexpr std::array<int, 9> TERM_STOP_SIGNALS{SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGTSTP,
                                               SIGTTIN, SIGTTOU, SIGCONT, SIGWINCH};

// Ignores the signals the program has no reason to end by: SIGPIPE and
// SIGXFSZ (the failing write reports the error instead), and SIGUSR1 until
// the service thread takes it as its stop. Called first thing at start.
void term_ignore_harmless_signals();

// Told by the screen writer while it has made standard output
// non-blocking for a write; a signal that gives the terminal back makes it
// blocking again.
void term_note_stdout_nonblocking(bool nonblocking);

// True once after the terminal changed size (SIGWINCH) or the program went
// on after a stop (SIGCONT): the screen is to be drawn whole again.
bool term_take_redraw();

// The terminal's size on standard output. A terminal that reports none
// (0x0: a fresh pseudo-terminal, a serial line) or no terminal at all is
// taken as 80x24.
struct TermSize {
    int cols;
    int rows;
};
TermSize term_size();

// Sets what the stop signals' handler calls before the signal ends the
// process, for what else must not outlive it (a socket file);
// async-signal-safe calls only. Null for nothing.
void term_set_signal_cleanup(void (*cleanup)());

// Bytes that the stop signals write: attributes off, cursor shown.
constexpr char TERM_SCREEN_RESET[] = "\x1b[0m\x1b[?25h";

// Non-blocking key poll: 0 when nothing is ready, the input has ended or the
// byte was zero; 1..255 the byte read; negative when the read failed. Keys
// kept by term_keep_key come first, in the order they were kept.
int poll_key();

// Results of term_wait_key when the other descriptor is ready, and when a
// watch of the main thread's wait ended it (loop/wait.h).
constexpr int TERM_WAIT_READY = 256;
constexpr int TERM_WAIT_WOKEN = 257;
// Result of term_wait_key when the other descriptor reports a hang-up or an
// error (a message may still wait ahead of it): the wait's own poll tells,
// so that no look of its own is needed.
constexpr int TERM_WAIT_HUNG_UP = 258;

// Waits until a key arrives, `fd` (ignored when negative) turns readable or
// hung up, or timeout_ms passes (negative: no limit), serving the main
// thread's watches meanwhile (loop/wait.h). Gives the key (1..255, read and
// not kept), TERM_WAIT_READY, TERM_WAIT_HUNG_UP, TERM_WAIT_WOKEN, or 0 when the time is up. Zero bytes
// are taken and ignored. Once standard input has ended or fails, it is no
// longer watched and the wait is a plain wait for `fd` or the time.
int term_wait_key(int fd, int timeout_ms);

// term_wait_key for other events of `fd` (POLLOUT: room to write).
int term_wait_key_for(int fd, short events, int timeout_ms);

// Room for keys read during a wait and handed out later by poll_key: as much
// as the terminal itself keeps typed ahead.
constexpr size_t KEY_QUEUE_SIZE = 4096;

// Keeps a key for poll_key. False (the key dropped) when the queue is full.
bool term_keep_key(uint8_t key);

// How many kept keys poll_key has still to hand out.
size_t term_kept_keys();

// True when the last wait that ended on `fd` saw a key waiting as well (its
// one poll looks at both): the caller then takes it with poll_key. A caller
// that looks at the keyboard only after such waits spends no system call on
// it while no key is typed.
bool term_key_seen();
