// The service manager's notification protocol, by hand: each message one
// datagram ("READY=1", "STATUS=...", "WATCHDOG=1", "STOPPING=1") to the
// AF_UNIX socket that NOTIFY_SOCKET names, a path or, with "@" first, an
// abstract address. No socket named: nothing is sent. The watchdog's
// interval comes from WATCHDOG_USEC (and WATCHDOG_PID, when set, must be
// this process).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>

// The address NOTIFY_SOCKET's value names, into *address and *length:
// a path ("/run/systemd/notify") or "@name" for the abstract name. False
// for null, an empty value, one too long, or one of neither form.
bool notify_parse_address(const char* value, sockaddr_un* address, socklen_t* length);

// Microseconds between watchdog messages that WATCHDOG_USEC (usec) and
// WATCHDOG_PID (pid, may be null) ask of process self: half the time that
// usec gives; 0 when none is asked (null, malformed or zero usec, or pid
// naming another process).
uint64_t notify_watchdog_interval_us(const char* usec, const char* pid, pid_t self);

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and opens the
// datagram socket, afresh: nothing sent before counts (the last status).
// False (and nothing will be sent) when no socket is named or it cannot be
// opened; a line on standard error says why for a
// socket that is named but unusable.
bool notify_open();

// Closes the socket and forgets what was sent: nothing is sent until the
// next notify_open.
void notify_close();

// Sends text as one datagram; false when it could not go (nothing said:
// the manager may have gone).
bool notify_send(const char* text);

// "STATUS=<text>", sent only when it differs from the last one sent.
void notify_status(const char* text);

// Microseconds between watchdog messages that the manager asked of this
// process at notify_open (see notify_watchdog_interval_us); 0 for none, or
// when no socket is open.
uint64_t notify_watchdog_period_us();

// Sends WATCHDOG=1 when the manager asked for it. The caller keeps the
// pace (notify_watchdog_period_us) from the loop whose health it vouches
// for.
void notify_watchdog();
