// The standard logger: one line per message on standard error, prefixed by
// the local date and time as "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace velmora::log {

// Formats one line: the timestamp, a blank, the message, and a line feed
// when the message lacks one. Exposed so tests can check the layout.
std::string formatLine(std::string_view message);

// Writes one line to standard error (a single write, so concurrent lines
// never interleave).
void line(std::string_view message);

// Operands separated by one blank, like a print of several values.
template <class... Args>
void println(const Args&... args) {
    std::string msg;
    ((msg += (msg.empty() ? "" : " "), msg += fmt::format("{}", args)), ...);
    line(msg);
}

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
    line(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the line, then ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

template <class... Args>
[[noreturn]] void fatalln(const Args&... args) {
    std::string msg;
    ((msg += (msg.empty() ? "" : " "), msg += fmt::format("{}", args)), ...);
    fatal(msg);
}

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
    fatal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace velmora::log
