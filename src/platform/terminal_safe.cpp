#include "platform/terminal_safe.h"

#include <cstdint>

namespace velmora {
namespace {

bool isContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when
// it is not one; `prefix` is then the length of its maximal invalid
// subsequence (at least 1).
size_t validSequence(std::string_view s, size_t& prefix) {
    const auto b0 = static_cast<uint8_t>(s[0]);
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        prefix = 1;
        return 0;
    }
    size_t i = 1;
    for (; i < need && i < s.size(); ++i) {
        const auto b = static_cast<uint8_t>(s[i]);
        if (i == 1 ? (b < lo || b > hi) : !isContinuation(b)) break;
    }
    if (i == need) return need;
    prefix = i;
    return 0;
}

}  // namespace

std::string terminalSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const auto b = static_cast<uint8_t>(text[pos]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F)
                out += kReplacementCharacter;
            else
                out.push_back(static_cast<char>(b));
            ++pos;
            continue;
        }
        size_t invalid = 0;
        const size_t n = validSequence(text.substr(pos), invalid);
        if (n == 0) {
            out += kReplacementCharacter;
            pos += invalid;
            continue;
        }
        // U+0080-U+009F: the C1 controls, C2 80 to C2 9F.
        if (n == 2 && b == 0xC2 && static_cast<uint8_t>(text[pos + 1]) <= 0x9F)
            out += kReplacementCharacter;
        else
            out.append(text.substr(pos, n));
        pos += n;
    }
    return out;
}

}  // namespace velmora
