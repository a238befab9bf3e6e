// "what: strerror(errno)" as an Error, for failed system calls.
#pragma once

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "platform/result.h"

namespace velmora::wg {

inline Error sysError(std::string_view what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

}  // namespace velmora::wg
