// Built only when the platform library's own header is found: its
// declarations and ours (link/rpmsg_char.h) in one translation unit, so that
// the program cannot drift from the library it links. A function that
// differs in any type is a conflicting declaration; the records are compared
// field by field below. This file defines nothing.
#include <cstddef>
#include <type_traits>

// A C header; whether or not it says so itself, its functions have C linkage.
extern "C" {
#include <ti_rpmsg_char.h>
}

#define RPMSG_CHAR_TYPES_FROM_PLATFORM_HEADER
#include "link/rpmsg_char.h"

namespace {
using Ours = rpmsg_char_decl::rpmsg_char_dev;
using Theirs = ::rpmsg_char_dev_t;

static_assert(sizeof(Ours) == sizeof(Theirs), "rpmsg_char_dev: size differs");
static_assert(std::is_same_v<decltype(Ours::fd), decltype(Theirs::fd)>,
              "rpmsg_char_dev::fd: type differs");
static_assert(offsetof(Ours, fd) == offsetof(Theirs, fd), "rpmsg_char_dev::fd: offset differs");
static_assert(std::is_same_v<decltype(Ours::endpt), decltype(Theirs::endpt)>,
              "rpmsg_char_dev::endpt: type differs");
static_assert(offsetof(Ours, endpt) == offsetof(Theirs, endpt),
              "rpmsg_char_dev::endpt: offset differs");
static_assert(std::is_same_v<Theirs, ::rpmsg_char_dev>,
              "rpmsg_char_dev_t is not struct rpmsg_char_dev");
static_assert(sizeof(rpmsg_char_decl::rproc_id) == sizeof(::rproc_id),
              "enum rproc_id: size differs");
}  // namespace
