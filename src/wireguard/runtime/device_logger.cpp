/*
 * Writes leveled log lines as finished strings. error and verbose test the level fixed at
 * construction and call emit, which has formatLine build the whole line and hands it to the sink
 * or, without one, to standard output. The test relies on the enum order Silent, Error, Verbose,
 * so Verbose lets error lines through too.
 */
#include "wireguard/runtime/device_logger.h"

#include <unistd.h>

#include "platform/logger.h"
#include "platform/write_all.h"

namespace velmora::wg {

DeviceLogger::DeviceLogger(DeviceLogLevel level, std::string prefix, Sink sink)
    : level_(level), prefix_(std::move(prefix)), sink_(std::move(sink)) {}

DeviceLogLevel DeviceLogger::levelFromText(std::string_view text, DeviceLogLevel fallback) {
    // The match is exact and case-sensitive: "Debug" gives the fallback.
    if (text == "verbose" || text == "debug") return DeviceLogLevel::Verbose;
    if (text == "error") return DeviceLogLevel::Error;
    if (text == "silent") return DeviceLogLevel::Silent;
    return fallback;
}

std::string DeviceLogger::formatLine(std::string_view tag, std::string_view message) const {
    std::string out(tag);
    out += prefix_;
    out += log::formatLine(message);  // local date and time, message, line feed
    return out;
}

void DeviceLogger::emit(std::string_view tag, std::string_view message) const {
    std::string line = formatLine(tag, message);
    if (sink_) {
        sink_(line);
        return;
    }
    // One write per line so that lines of concurrent threads never mix.
    writeAll(STDOUT_FILENO, line);
}

void DeviceLogger::error(std::string_view message) const {
    if (level_ >= DeviceLogLevel::Error) emit("ERROR: ", message);
}

void DeviceLogger::verbose(std::string_view message) const {
    if (verboseEnabled()) emit("DEBUG: ", message);
}

}  // namespace velmora::wg
