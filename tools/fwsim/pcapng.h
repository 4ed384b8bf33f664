// A trace as a pcapng capture, for Wireshark: a section header, one
// interface on a LINKTYPE_USERn link type (there is no registered one for
// RPMsg), and one enhanced packet per line of the trace that says
// something happened on the link, time-stamped with the run's start from
// its header plus the line's microseconds, and one for each run's header,
// at the run's start.
//
// Each packet is our own 8-byte header followed by the message's bytes:
//   byte 0  version of this header: 1
//   byte 1  event: 0 message, 1 hang-up, 2 open, 3 close, 4 open failed,
//           5 close failed, 6 send failed (its message follows),
//           7 receive failed, 8 trace start (the header's text follows:
//           "ecat-companion 1.2.0 trace, pid 1, started ... UTC")
//   byte 2  direction: 0 program to firmware, 1 firmware to program
//   byte 3  0
//   bytes 4-7  remote endpoint, little-endian (13 process data, 14 service;
//              0 for a trace start)
// tools/wireshark/ecat_rpmsg.lua dissects it.
#pragma once

#include <cstdint>
#include <string>

#include "trace_reader.h"

// LINKTYPE_USER0; LINKTYPE_USER0 + 15 is the last one.
constexpr uint16_t PCAPNG_LINK_TYPE_USER0 = 147;
constexpr uint16_t PCAPNG_LINK_TYPE_DEFAULT = PCAPNG_LINK_TYPE_USER0;
constexpr size_t PCAPNG_HEADER_SIZE = 8;

// The whole capture, little-endian.
std::string pcapng_of(const Trace& trace, uint16_t link_type);
