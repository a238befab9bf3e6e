// The settings of one command run, made from the global flags and handed to
// the command's handler, which owns it for the rest of the run.
#pragma once

#include <string>

#include "platform/result.h"

namespace velmora {

struct config {  // NOLINT(readability-identifier-naming): the record's established name
    int Port = 1080;         // --port: the local SOCKS5 port of proxy mode
    std::string Country;     // --country: filled, read by no handler
    std::string Token;       // the device's token, filled by loadToken
    std::string ListenAddr;  // kept for the record's shape; unused

    // Token store (token_store.cpp): the token file in the home directory.
    Status saveToken();
    Status loadToken();
};

}  // namespace velmora
