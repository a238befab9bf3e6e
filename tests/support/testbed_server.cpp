/*
 * Builds the command line of a Python test server, starts it as a child and reads its port from
 * the first line it prints, so the caller gets a server that has already reported where it
 * listens. A failure at any step comes back as an error naming the server.
 */
#include "tests/support/testbed_server.h"

#include "platform/settings.h"

namespace velmora::test {

Result<StartedServer> startTestbedServer(const std::string& what, const std::string& script,
                                         const TestbedServerOptions& options,
                                         const std::vector<std::string>& extraArgs) {
    std::vector<std::string> argv = options.wrapper;
    argv.insert(argv.end(), {"python3", testbedPath(script), "--listen",
                             ServerAddress{options.bindIp, options.port}.text(), "--cert", options.cert.certFile,
                             "--key", options.cert.keyFile});
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    auto child = ChildProcess::start(argv);
    if (!child) return child.error().wrap("starting " + what + ": ");
    auto line = child.value().readLine(std::chrono::seconds(15));
    if (!line) return line.error().wrap("starting " + what + ": ");
    auto port = parseServerAddress("127.0.0.1:" + line.value());
    if (!port) return Error(what + " printed \"" + line.value() + "\", not a port");
    return StartedServer{std::move(child.value()), port.value().port};
}

}  // namespace velmora::test
