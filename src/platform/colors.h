// Terminal colours used by list headers, the pin prompt and the endpoint line.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::string_view kGreen = "\033[32m";
inline constexpr std::string_view kReset = "\033[0m";

inline std::string green(std::string_view text) {
    std::string out(kGreen);
    out.append(text);
    out.append(kReset);
    return out;
}

}  // namespace velmora
