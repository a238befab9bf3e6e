/*
 * Checks the length before converting, so at most five digits are added up and 99999 is the
 * largest value the range test meets.
 */
#include "platform/port_text.h"

namespace velmora {

Result<uint16_t> parseDecimalPort(std::string_view text) {
    if (text.empty() || text.size() > 5) return Error("not a decimal integer");
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return Error("not a decimal integer");
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return Error("port outside 1-65535");
    return static_cast<uint16_t>(value);
}

}  // namespace velmora
