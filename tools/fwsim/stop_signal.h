// How the simulator is told to stop: SIGINT, SIGTERM or SIGHUP, or the end
// of a script. Either writes a byte into one pipe whose read end every
// waiting thread polls; nothing drains it, so once readable it stays so and
// every wait in every thread sees the stop.
#pragma once

// Creates the pipe and installs the handlers. Call once, before any thread.
bool stop_signal_install();

// Blocks the stop signals in the calling thread, so that they reach the
// main thread's wait rather than a worker's system call.
void stop_signal_block_in_this_thread();

void stop_signal_unblock_in_this_thread();

// Descriptor that becomes readable once a stop was asked for.
int stop_signal_fd();

// Asks every thread to stop; safe from a signal handler.
void stop_signal_raise();

// Waits until the stop; gives the signal that caused it, or 0.
int stop_signal_wait();
