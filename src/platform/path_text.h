// Paths taken apart as text, without touching the file system.
#pragma once

#include <string>

namespace velmora {

// The folder part of `path`: "." for a bare name, "/" for a name in the
// root.
inline std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace velmora
