// Failed system calls as text and as errors.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace velmora {

// The text of an errno value ("No such file or directory").
std::string errnoText(int err);

// "what: <errno text>" as an Error; the first form reads errno, so call it
// right after the failed call.
Error sysError(std::string_view what);
Error sysError(std::string_view what, int err);

}  // namespace velmora
