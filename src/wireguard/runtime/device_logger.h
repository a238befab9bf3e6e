// The device logger: leveled lines "LEVEL: (name) YYYY/MM/DD HH:MM:SS text"
// on standard output (or a sink given by tests), one write per line.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace velmora::wg {

enum class DeviceLogLevel {
    Silent,   // nothing
    Error,    // errors only
    Verbose,  // errors and verbose lines
};

class DeviceLogger {
public:
    // Receives each finished line, line feed included.
    using Sink = std::function<void(std::string_view line)>;

    // `prefix` is written after the level tag, for example "(utun) ".
    // Without a sink, lines go to standard output.
    DeviceLogger(DeviceLogLevel level, std::string prefix, Sink sink = {});

    // "silent", "error" or "verbose" (the LOG_LEVEL convention); anything
    // else gives `fallback`.
    static DeviceLogLevel levelFromText(std::string_view text, DeviceLogLevel fallback);

    DeviceLogLevel level() const { return level_; }
    bool verboseEnabled() const { return level_ >= DeviceLogLevel::Verbose; }

    void error(std::string_view message) const;    // "ERROR: " lines
    void verbose(std::string_view message) const;  // "DEBUG: " lines

    template <class... Args>
    void errorf(fmt::format_string<Args...> f, Args&&... args) const {
        if (level_ >= DeviceLogLevel::Error) error(fmt::format(f, std::forward<Args>(args)...));
    }
    template <class... Args>
    void verbosef(fmt::format_string<Args...> f, Args&&... args) const {
        if (verboseEnabled()) verbose(fmt::format(f, std::forward<Args>(args)...));
    }

    // The exact line written for a message at a level tag (for tests).
    std::string formatLine(std::string_view tag, std::string_view message) const;

private:
    void emit(std::string_view tag, std::string_view message) const;

    DeviceLogLevel level_;
    std::string prefix_;
    Sink sink_;
};

}  // namespace velmora::wg
