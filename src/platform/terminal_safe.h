// Text that came from the service, made safe to write to a terminal or the
// log: a hostile or broken service must not be able to set the window
// title, move the cursor or erase lines.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// The character that stands in for every byte or code point removed.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Gives `text` with every C0 control character (U+0000-U+001F, line feed,
// carriage return and tab included), DEL (U+007F) and C1 control character
// (U+0080-U+009F, encoded as two bytes in UTF-8) replaced by U+FFFD. Bytes
// that are not valid UTF-8 (stray continuation bytes, overlong forms,
// surrogates, truncated sequences) are replaced the same way, one U+FFFD
// per maximal invalid subsequence, so a lone 0x9B can never reach an 8-bit
// terminal as CSI. Everything else passes unchanged, so the result is valid
// UTF-8 that holds no control character.
//
// Apply it to each service value before it joins the program's own text:
// the program's line feeds, carriage returns and colours stay.
std::string terminalSafe(std::string_view text);

}  // namespace velmora
