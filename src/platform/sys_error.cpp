/*
 * The one-argument form passes errno on by value first, so the string building that follows cannot
 * change the reported code.
 */
#include "platform/sys_error.h"

#include <cerrno>
#include <cstring>

namespace velmora {

std::string errnoText(int err) { return std::strerror(err); }

Error sysError(std::string_view what) { return sysError(what, errno); }

Error sysError(std::string_view what, int err) {
    std::string text(what);
    text += ": ";
    text += errnoText(err);
    return Error(std::move(text));
}

}  // namespace velmora
