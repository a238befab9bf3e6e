// Finding free local TCP ports for the test instances of the runner.
#pragma once

#include <optional>
#include <set>
#include <vector>

#include "platform/result.h"

namespace velmora::proxy {

// The first `count` ports from `start` to `end` (inclusive) on which a TCP
// listener on 127.0.0.1 can be opened, in increasing order. Each probe is
// closed at once, so nothing is held until the engine binds. When fewer
// are free: "найдено только %d свободных портов, требуется %d".
Result<std::vector<int>> getFindFreePorts(int start, int end, int count);

// The first port from `start` to `end` (inclusive), not in `taken`, on which
// a TCP listener on 127.0.0.1 can be opened (closed again at once).
std::optional<int> firstFreePort(int start, int end, const std::set<int>& taken);

}  // namespace velmora::proxy
