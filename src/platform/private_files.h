// Where the program's private files are: the engine library and the tunnel
// program sit beside the running binary in the build tree, and in
// ../lib/velmora-cli next to it once installed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The places of the private file `name`, in the order to look: beside the
// running binary, then in ../lib/velmora-cli next to it.
std::vector<std::string> privateFileCandidates(std::string_view name);

}  // namespace velmora
