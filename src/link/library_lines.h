// The platform library's lines on standard error, taken while it runs on
// the main thread and told through the log (log_library_line): folded like
// the program's own lines, with the program's endings, so that a library
// that prints a line for every failed try floods neither the journal nor
// the dashboard's terminal.
#pragma once

// Takes standard error from the library until library_lines_end; the
// program's own lines go on to the real standard error meanwhile. False
// when it cannot (the library then writes where it always does).
bool library_lines_begin();

// Gives standard error back and tells what the library wrote meanwhile,
// line by line. Nothing happens when library_lines_begin failed.
void library_lines_end(bool begun);
