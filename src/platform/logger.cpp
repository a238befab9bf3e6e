#include "platform/logger.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace velmora::log {

std::string formatLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string out(stamp);
    out.append(message);
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    return out;
}

void line(std::string_view message) {
    std::string out = formatLine(message);
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void fatal(std::string_view message) {
    line(message);
    std::fflush(stdout);
    std::exit(1);
}

}  // namespace velmora::log
