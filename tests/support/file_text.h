// Whole-file text for tests that check files byte for byte.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace velmora::test {

inline void writeFileText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Empty when the file cannot be read.
inline std::string readFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace velmora::test
