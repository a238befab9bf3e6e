/*
 * Puts the local time before each message and hands the whole line to writeAll in one call; fatal
 * also flushes stdout before exiting.
 */
#include "platform/logger.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "platform/write_all.h"

namespace velmora::log {

std::string formatLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    // With a four-digit year the stamp takes 20 characters, within the 32 bytes.
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string out(stamp);
    out.append(message);
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    return out;
}

void line(std::string_view message) {
    writeAll(STDERR_FILENO, formatLine(message));
}

void fatal(std::string_view message) {
    line(message);
    std::fflush(stdout);
    std::exit(1);
}

}  // namespace velmora::log
