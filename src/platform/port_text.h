// Port numbers written by people or services.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/result.h"

namespace velmora {

// A port in decimal digits only (at most five), 1-65535. Number parsers
// would also take "010" as octal, "0x10" as hex, "+5" or " 5"; these are
// refused here as "not a decimal integer", "0" or "70000" as "port outside
// 1-65535".
Result<uint16_t> parseDecimalPort(std::string_view text);

}  // namespace velmora
