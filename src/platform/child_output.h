// A short-lived child program run to its end, its standard output read.
// For helpers the program starts again in a process of their own (so the
// long-running process never maps what they load).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/result.h"

namespace velmora {

struct ChildOutput {
    int status = -1;  // the exit status; -1 when a signal ended it
    int signal = 0;   // that signal, else 0
    std::string said; // standard output, at most the bytes asked for
};

// Runs argv[0] (a path) with `argv` and this process's environment, its
// standard output on a pipe read up to `maxBytes`, and waits for it.
// An error only when it could not be started.
Result<ChildOutput> runForOutput(std::vector<std::string> argv, std::size_t maxBytes);

}  // namespace velmora
