// Reads a QR code drawn in half-block characters back with a real decoder:
// the drawing becomes a greyscale image that zbarimg scans.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace velmora::test {

// The drawing's cells as modules: true for light. Each character is one
// column of two module rows (upper half, lower half).
inline std::vector<std::vector<bool>> qrDrawingModules(const std::string& drawing) {
    std::string plain = std::regex_replace(drawing, std::regex("\033\\[[0-9;]*m"), "");
    std::vector<std::vector<bool>> rows;
    size_t start = 0;
    while (start < plain.size()) {
        size_t nl = plain.find('\n', start);
        std::string line = plain.substr(start, nl - start);
        start = nl + 1;
        std::vector<bool> top, bottom;
        for (size_t i = 0; i < line.size();) {
            std::string cell = line[i] == ' ' ? " " : line.substr(i, 3);
            i += cell.size();
            top.push_back(cell == "\u2588" || cell == "\u2580");
            bottom.push_back(cell == "\u2588" || cell == "\u2584");
            EXPECT_TRUE(cell == " " || cell == "\u2588" || cell == "\u2580" || cell == "\u2584") << cell;
        }
        rows.push_back(top);
        rows.push_back(bottom);
    }
    return rows;
}

// Renders the modules as a greyscale image (dark modules black) and reads
// it with zbarimg; gives what the decoder found.
inline std::string decodeQrDrawing(const std::string& drawing, const std::string& dir) {
    auto rows = qrDrawingModules(drawing);
    const int scale = 6;
    const int h = static_cast<int>(rows.size()) * scale;
    const int w = static_cast<int>(rows.at(0).size()) * scale;
    std::string image = dir + "/drawing.pgm";
    {
        std::ofstream f(image, std::ios::binary);
        f << "P5\n" << w << " " << h << "\n255\n";
        for (const auto& row : rows)
            for (int y = 0; y < scale; ++y)
                for (bool light : row)
                    for (int x = 0; x < scale; ++x) f.put(light ? static_cast<char>(255) : 0);
    }
    // Its standard error has D-Bus noise on machines without a session bus.
    std::string command = "zbarimg --quiet --raw " + image + " 2>" + dir + "/zbarimg.err";
    std::FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out << std::ifstream(dir + "/zbarimg.err").rdbuf();
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace velmora::test
