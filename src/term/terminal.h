// Raw terminal mode for the run, and key input without waiting.
#pragma once

#include <termios.h>

// Settings of standard input as found at start; put back at exit.
extern termios g_saved_termios;

// Saves the settings of standard input, registers term_restore to run at
// normal exit and switches the terminal to raw mode. Failures (standard
// input not a terminal) leave the settings as they are, silently.
void term_enter_raw();

// Puts the saved settings back.
void term_restore();

// Non-blocking key poll: 0 when nothing is ready, the input has ended or the
// byte was zero; 1..255 the byte read; negative when the read failed.
int poll_key();
