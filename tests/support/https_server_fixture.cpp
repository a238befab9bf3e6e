/*
 * Runs the HTTPS server as a child process and talks to it through two files in a temporary
 * directory. start writes an empty route list, launches the server and learns its port from the
 * first line it prints. setRoutes then replaces the routes file as a whole, and requests reads the
 * log the server appends to, one JSON object per line.
 */
#include "tests/support/https_server_fixture.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/settings.h"

namespace velmora::test {

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
}

namespace {

// Bodies travel base64-encoded, so a test can send any bytes (also
// invalid UTF-8) through the JSON routes file.
std::string base64(const std::string& in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Three bytes make four characters of six bits each: "Man" gives "TWFu". Comparing i + 2 with
    // the size, not i with size - 2, avoids unsigned wrap-around on inputs shorter than two bytes.
    // The casts keep bytes from 0x80 up from being sign-extended into the other bits.
    for (; i + 2 < in.size(); i += 3) {
        unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
    }
    // One byte left gives two characters and two pads, "M" to "TQ=="; two bytes left give three
    // and one, "Ma" to "TWE=". An empty input meets neither condition and stays empty.
    if (i + 1 == in.size()) {
        unsigned n = static_cast<unsigned char>(in[i]) << 16;
        out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
    }
    return out;
}

}  // namespace

Result<HttpsServer> HttpsServer::start(const Options& options) {
    auto dir = TempDir::create("velmora-https");
    if (!dir) return dir.error();
    {
        std::ofstream(dir.value().path() + "/routes.json") << R"({"routes": []})";
    }
    ServerAddress listen{options.bindIp, options.port};
    std::vector<std::string> argv = options.wrapper;
    // The wrapper's words come first, so a wrapper such as "ip netns exec ns1" runs the rest of
    // the list as its own command.
    argv.insert(argv.end(), {"python3", testbedPath("https/https_server.py"), "--listen", listen.text(), "--cert",
                             options.cert.certFile, "--key", options.cert.keyFile, "--routes",
                             dir.value().path() + "/routes.json", "--request-log",
                             dir.value().path() + "/requests.jsonl"});
    auto child = ChildProcess::start(argv);
    if (!child) return child.error();
    auto line = child.value().readLine(std::chrono::seconds(15));
    if (!line) return line.error().wrap("starting the HTTPS server: ");
    auto port = parseServerAddress("127.0.0.1:" + line.value());
    if (!port) return Error("the HTTPS server printed \"" + line.value() + "\", not a port");
    return HttpsServer(std::move(dir.value()), std::move(child.value()), options.bindIp, port.value().port);
}

Status HttpsServer::setRoutes(const std::vector<HttpsRoute>& routes) {
    nlohmann::json doc = {{"routes", nlohmann::json::array()}};
    for (const auto& r : routes) {
        nlohmann::json j = {{"method", r.method}, {"path", r.path}, {"status", r.status}, {"body_base64", base64(r.body)},
                            {"headers", r.headers}, {"delay_ms", r.delayMs}};
        // Written only when set, because 0 is a value of its own: cut(0) yields "cut_after": 0,
        // while an unset option leaves the key out.
        if (r.cutAfter) j["cut_after"] = *r.cutAfter;
        if (r.hugeBody) j["huge_body"] = *r.hugeBody;
        doc["routes"].push_back(j);
    }
    // Written beside, then renamed over: the server never reads half a file.
    const std::string tmp = routesFile() + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << doc.dump(2);
        if (!out.flush()) return Error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), routesFile().c_str()) != 0) {
        return Error("cannot replace " + routesFile() + ": " + std::strerror(errno));
    }
    return {};
}

std::vector<RecordedRequest> HttpsServer::requests() const {
    std::vector<RecordedRequest> out;
    std::ifstream in(requestLog());
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;  // a line being written right now
        RecordedRequest r;
        r.method = j.value("method", "");
        r.path = j.value("path", "");
        r.body = j.value("body", "");
        // Headers are logged as an array of name and value pairs, which keeps their order and
        // repeated names, as a JSON object would not.
        for (const auto& h : j.value("headers", nlohmann::json::array())) {
            r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace velmora::test
