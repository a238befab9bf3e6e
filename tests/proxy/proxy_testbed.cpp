#include "proxy_testbed.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace velmora::test {

Status enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) return Error(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (!s || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return Error("cannot read the loopback's flags");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) return Error("cannot bring the loopback up");
    return {};
}

Result<std::unique_ptr<ProxyPeers>> ProxyPeers::start() {
    char tmpl[] = "/tmp/velmora-peers-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Error("mkdtemp failed");
    std::string dir = tmpl;
    auto child = ChildProcess::start(
        {"python3", std::string(VELMORA_SOURCE_DIR) + "/testbed/proxy/peers.py", "serve", "--dir", dir});
    if (!child) return child.error();
    // The machine may be busy: the peers take a few seconds to start.
    auto line = child.value().readLine(std::chrono::seconds(90));
    if (!line) return Error("the proxy peers did not start: " + line.message());
    auto info = nlohmann::json::parse(line.value(), nullptr, false);
    if (!info.is_object()) return Error("the proxy peers printed no description: " + line.value());
    std::unique_ptr<ProxyPeers> peers(new ProxyPeers(dir, std::move(child).value()));
    peers->peersFile_ = dir + "/peers.json";
    peers->echoUrl_ = info["echo_url"].get<std::string>();
    for (const auto& [k, v] : info["outbounds"].items()) peers->outbounds_[k] = v.get<std::string>();
    return peers;
}

ProxyPeers::~ProxyPeers() {
    child_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::shared_ptr<proxy::ProxyConfig> ProxyPeers::config(const std::string& kind, const std::string& listen) const {
    auto c = std::make_shared<proxy::ProxyConfig>();
    c->Type = "v2ray";
    c->Config.Routing = "{\"domainStrategy\": \"AsIs\", \"rules\": []}";
    c->Config.Inbounds = {{listen, "1080", "socks", "{\"auth\": \"noauth\", \"udp\": false}"}};
    c->Config.Outbounds = outbounds(kind);
    return c;
}

std::string ProxyPeers::catalogue(const std::vector<std::pair<std::string, std::string>>& locations) const {
    std::vector<std::string> argv = {"python3", std::string(VELMORA_SOURCE_DIR) + "/testbed/proxy/catalogue.py",
                                     peersFile_};
    for (const auto& [name, kinds] : locations) argv.push_back(name + "=" + kinds);
    auto child = ChildProcess::start(argv);
    if (!child) return "";
    auto line = child.value().readLine(std::chrono::seconds(60));
    return line ? line.value() : "";
}

bool acceptsOn(int port) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

std::vector<std::string> listenersOn(int port) {
    std::vector<std::string> out;
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);  // header
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.ends_with(suffix)) out.push_back(local.substr(0, local.size() - 5));
    }
    return out;
}

HeldPort::HeldPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 4) != 0) fd_.reset();
}

}  // namespace velmora::test
