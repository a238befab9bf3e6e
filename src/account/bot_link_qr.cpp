#include "account/bot_link_qr.h"

#include <qrencode.h>
#include <unistd.h>

#include <memory>

namespace velmora {
namespace {

constexpr int kQuietZone = 4;  // modules of light margin the standard asks for

struct QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<std::string> drawQrCode(std::string_view text) {
    std::string input(text);
    std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M));
    if (!code) return Error("cannot encode a QR code of " + std::to_string(text.size()) + " bytes");
    const int modules = code->width;
    const int side = modules + 2 * kQuietZone;
    if (side > kQrDrawingMaxColumns)
        return Error("a QR code of " + std::to_string(text.size()) + " bytes is " + std::to_string(side) +
                     " columns wide");

    // Light modules are drawn in the foreground colour (white), dark ones
    // left to the background (black). Bit 0 of each byte is the module.
    auto light = [&](int row, int col) {
        row -= kQuietZone;
        col -= kQuietZone;
        if (row < 0 || col < 0 || row >= modules || col >= modules) return true;
        return (code->data[row * modules + col] & 1) == 0;
    };
    std::string out;
    for (int row = 0; row < side; row += 2) {
        out += "\033[97;40m";
        for (int col = 0; col < side; ++col) {
            bool top = light(row, col);
            bool bottom = light(row + 1, col);  // past the last row: margin
            out += top ? (bottom ? "\u2588" : "\u2580") : (bottom ? "\u2584" : " ");
        }
        out += "\033[0m\n";
    }
    return out;
}

void drawLinkOnTerminal(std::FILE* out, std::string_view link) {
    if (::isatty(::fileno(out)) != 1) return;
    auto drawing = drawQrCode(link);
    if (!drawing) return;
    std::fputs(drawing.value().c_str(), out);
    std::fflush(out);
}

}  // namespace velmora
