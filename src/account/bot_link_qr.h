// The bot link as a QR code drawn with half-block characters, so a user on
// a headless machine can open the bot from a phone at login.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velmora {

// The widest drawing, in columns: it fits an 80-column terminal.
inline constexpr int kQrDrawingMaxColumns = 80;

// The QR code of `text` (error correction level M) with its four-module
// quiet zone, two modules per character cell, one line per pair of module
// rows, each line ending with "\n". Explicit colours (white on black,
// dark modules in black) make it scan on light and dark terminals alike.
// An error when the code would be wider than kQrDrawingMaxColumns.
Result<std::string> drawQrCode(std::string_view text);

// Draws `link` on `out` when `out` is a terminal; otherwise writes nothing.
// A link too long to draw is left out: the prompt still names it.
void drawLinkOnTerminal(std::FILE* out, std::string_view link);

}  // namespace velmora
