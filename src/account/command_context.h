// What a command handler gets from the command line besides its `config`.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "account/config.h"
#include "platform/result.h"

namespace velmora {

class CommandContext {
public:
    CommandContext(std::vector<std::string> args, int port, std::string country)
        : args_(std::move(args)), port_(port), country_(std::move(country)) {}

    // The positional arguments of the leaf command, in order.
    const std::vector<std::string>& args() const { return args_; }
    size_t narg() const { return args_.size(); }

    // The global flags, as the framework parsed them.
    int port() const { return port_; }
    const std::string& country() const { return country_; }

private:
    std::vector<std::string> args_;
    int port_;
    std::string country_;
};

// A command handler: a failed Status ends the run with exit status 1.
using Handler = std::function<Status(const CommandContext&, config&)>;

}  // namespace velmora
