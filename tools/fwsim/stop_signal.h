// How the simulator is told to stop: SIGINT, SIGTERM or SIGHUP, or the end
// of a script. Either writes a byte into one pipe whose read end every
// waiting thread polls; nothing drains it, so once readable it stays so and
// every wait in every thread sees the stop.
//
// A restart of the firmware (--restart-after-ms) ends the waits of the
// serving threads in the same way, but only for the current session: the
// threads poll a second pipe that a stop and a restart both write, and
// that a new session drains.
#pragma once

// Creates the pipe and installs the handlers. Call once, before any thread.
bool stop_signal_install();

// Blocks the stop signals in the calling thread, so that they reach the
// main thread's wait rather than a worker's system call.
void stop_signal_block_in_this_thread();

void stop_signal_unblock_in_this_thread();

// Descriptor that becomes readable once a stop, or a restart of this
// session, was asked for.
int stop_signal_fd();

// Asks every thread to stop; safe from a signal handler.
void stop_signal_raise();

// Ends the current session's waits without stopping the simulator.
void stop_signal_restart();

// True once a stop was asked for. Does not wait.
bool stop_signal_stopping();

// Waits up to ms; false when a stop came first.
bool stop_signal_pause(int ms);

// Forgets the restart of the session before, for the next one. Call only
// while no serving thread runs.
void stop_signal_new_session();

// Waits until the stop or a restart; gives the signal that caused a stop,
// or 0.
int stop_signal_wait();
