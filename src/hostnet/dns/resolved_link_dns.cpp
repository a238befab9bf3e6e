#include "hostnet/dns/resolved_link_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/child_output.h"
#include "platform/logger.h"
#include "platform/sys_error.h"
#include "hostnet/dns/resolv_conf_swap.h"
#include "hostnet/dns/sd_bus_library.h"

namespace velmora::hostnet {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kNoSuchLink = "org.freedesktop.resolve1.NoSuchLink";
constexpr uint64_t kCallTimeoutUsec = 10'000'000;
// The helper says at most one message.
constexpr size_t kMaxHelperOutput = 4096;

// An sd_bus_error freed on scope exit.
struct BusError {
    const SdBusApi& sd;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    explicit BusError(const SdBusApi& api) : sd(api) {}
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd.sd_bus_error_free(&e); }
    std::string text(int r) const {
        if (sd.sd_bus_error_is_set(&e)) return e.message ? e.message : e.name;
        return errnoText(-r);
    }
};

// Only made once the library is loaded.
const SdBusApi& loadedApi() { return *sdBusApi().value(); }

struct MessageUnref {
    void operator()(sd_bus_message* m) const { loadedApi().sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct CredsUnref {
    void operator()(sd_bus_creds* c) const { loadedApi().sd_bus_creds_unref(c); }
};

Result<SdBus> connect(const ResolvedBus& where) {
    auto api = sdBusApi();
    if (!api) return api.error();
    const SdBusApi& sd = *api.value();
    sd_bus* raw = nullptr;
    int r = 0;
    if (where.address.empty()) {
        r = sd.sd_bus_open_system(&raw);
    } else if ((r = sd.sd_bus_new(&raw)) >= 0) {
        if ((r = sd.sd_bus_set_address(raw, where.address.c_str())) >= 0 && (r = sd.sd_bus_set_bus_client(raw, 1)) >= 0)
            r = sd.sd_bus_start(raw);
    }
    SdBus bus(raw);
    if (r < 0) return sysError("cannot reach the system bus", -r);
    return bus;
}

// A method call whose reply is not needed.
Status callManager(sd_bus* bus, Message message, const char* what) {
    const SdBusApi& sd = loadedApi();
    BusError error(sd);
    sd_bus_message* reply = nullptr;
    const int r = sd.sd_bus_call(bus, message.get(), kCallTimeoutUsec, &error.e, &reply);
    sd.sd_bus_message_unref(reply);
    if (r < 0) return Error(std::string("systemd-resolved refused ") + what + ": " + error.text(r));
    return {};
}

Result<Message> newCall(sd_bus* bus, const char* member) {
    sd_bus_message* raw = nullptr;
    const int r = loadedApi().sd_bus_message_new_method_call(bus, &raw, kService, kPath, kManager, member);
    if (r < 0) return sysError("cannot build a D-Bus call", -r);
    return Message(raw);
}

// SetLinkDNS(i ifindex, a(iay) addresses).
Result<Message> setLinkDnsCall(sd_bus* bus, int ifindex, const std::vector<std::string>& servers) {
    auto call = newCall(bus, "SetLinkDNS");
    if (!call) return call;
    const SdBusApi& sd = loadedApi();
    sd_bus_message* m = call.value().get();
    int r = sd.sd_bus_message_append(m, "i", ifindex);
    if (r >= 0) r = sd.sd_bus_message_open_container(m, 'a', "(iay)");
    for (const std::string& server : servers) {
        unsigned char bytes[16];
        int family = AF_INET;
        size_t size = 4;
        if (::inet_pton(AF_INET, server.c_str(), bytes) != 1) {
            if (::inet_pton(AF_INET6, server.c_str(), bytes) != 1)
                return Error("\"" + server + "\" is not an IP address");
            family = AF_INET6;
            size = 16;
        }
        if (r >= 0) r = sd.sd_bus_message_open_container(m, 'r', "iay");
        if (r >= 0) r = sd.sd_bus_message_append(m, "i", family);
        if (r >= 0) r = sd.sd_bus_message_append_array(m, 'y', bytes, size);
        if (r >= 0) r = sd.sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd.sd_bus_message_close_container(m);
    if (r < 0) return sysError("cannot build a D-Bus call", -r);
    return call;
}

// An address of an interface, as the bus carries it.
struct LinkAddress {
    int family = 0;
    unsigned char bytes[16] = {};
    size_t size = 0;
};

// The addresses interface `ifindex` has in this process's network
// namespace. getifaddrs needs no privilege.
std::vector<LinkAddress> addressesOf(int ifindex) {
    std::vector<LinkAddress> out;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return out;
    for (const ifaddrs* a = all; a; a = a->ifa_next) {
        if (!a->ifa_addr || static_cast<int>(::if_nametoindex(a->ifa_name)) != ifindex) continue;
        LinkAddress address;
        address.family = a->ifa_addr->sa_family;
        if (address.family == AF_INET) {
            address.size = 4;
            std::memcpy(address.bytes, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
        } else if (address.family == AF_INET6) {
            address.size = 16;
            std::memcpy(address.bytes, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(address);
    }
    ::freeifaddrs(all);
    return out;
}

// ResolveAddress flags: answers from resolved's own knowledge of the
// machine only (its synthesised records), never from the network, a cache
// or a zone.
constexpr uint64_t kSynthesisedOnly = (1u << 12) | (1u << 13) | (1u << 14) | (1u << 15);

// Whether resolved sees `address` on link `ifindex`: it synthesises the
// reverse record of an address only for a link of its own namespace that
// has it.
bool resolvedSeesAddress(sd_bus* bus, int ifindex, const LinkAddress& address) {
    auto call = newCall(bus, "ResolveAddress");
    if (!call) return false;
    const SdBusApi& sd = loadedApi();
    sd_bus_message* m = call.value().get();
    int r = sd.sd_bus_message_append(m, "ii", ifindex, address.family);
    if (r >= 0) r = sd.sd_bus_message_append_array(m, 'y', address.bytes, address.size);
    if (r >= 0) r = sd.sd_bus_message_append(m, "t", kSynthesisedOnly);
    return r >= 0 && callManager(bus, std::move(call.value()), "the look-up");
}

// How long resolved may take to learn the addresses the tunnel has just
// put on its interface (it follows rtnetlink): generous on a loaded machine.
constexpr auto kAddressPatience = std::chrono::seconds(5);
constexpr auto kAddressPoll = std::chrono::milliseconds(100);

// Whether resolved runs in this network namespace, asked with no privilege
// beyond the bus: it knows link `ifindex` and sees one of the addresses
// that link has here. (Reading resolved's /proc entry would need
// CAP_SYS_PTRACE, which the boot-time unit does not have.) An interface
// index alone would not do: another namespace numbers its links too.
Status resolvedSeesLinkHere(sd_bus* bus, int ifindex) {
    const auto deadline = std::chrono::steady_clock::now() + kAddressPatience;
    for (;;) {
        const std::vector<LinkAddress> addresses = addressesOf(ifindex);
        if (addresses.empty()) return Error("the tunnel's interface has no address to ask systemd-resolved about");
        for (const LinkAddress& address : addresses) {
            if (resolvedSeesAddress(bus, ifindex, address)) return {};
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return Error("systemd-resolved does not see the tunnel's addresses: it runs in another network namespace");
        std::this_thread::sleep_for(kAddressPoll);
    }
}

// RevertLink on an open bus; a link already gone took its settings along.
Status revertLink(sd_bus* bus, int ifindex) {
    const SdBusApi& sd = loadedApi();
    BusError error(sd);
    sd_bus_message* reply = nullptr;
    const int r =
        sd.sd_bus_call_method(bus, kService, kPath, kManager, "RevertLink", &error.e, &reply, "i", ifindex);
    sd.sd_bus_message_unref(reply);
    if (r < 0 && !sd.sd_bus_error_has_name(&error.e, kNoSuchLink))
        return Error("Failed to revert the tunnel's DNS in systemd-resolved: " + error.text(r));
    return {};
}

// The calls themselves, made in the helper process.
Status busManagesLink(const ResolvedBus& where, int ifindex) {
    auto bus = connect(where);
    if (!bus) return bus.error();
    const SdBusApi& sd = loadedApi();

    sd_bus_creds* rawCreds = nullptr;
    int r = sd.sd_bus_get_name_creds(bus.value().get(), kService, SD_BUS_CREDS_PID, &rawCreds);
    std::unique_ptr<sd_bus_creds, CredsUnref> creds(rawCreds);
    pid_t pid = 0;
    if (r >= 0) r = sd.sd_bus_creds_get_pid(creds.get(), &pid);
    if (r < 0) return sysError("systemd-resolved is not on the bus", -r);

    BusError error(sd);
    sd_bus_message* reply = nullptr;
    r = sd.sd_bus_call_method(bus.value().get(), kService, kPath, kManager, "GetLink", &error.e, &reply, "i", ifindex);
    sd.sd_bus_message_unref(reply);
    if (r < 0) return Error("systemd-resolved does not know the tunnel's interface: " + error.text(r));
    return resolvedSeesLinkHere(bus.value().get(), ifindex);
}

// All three settings, or none: a failure reverts the part already set.
Status busApply(const ResolvedBus& where, int ifindex, const std::vector<std::string>& servers) {
    auto bus = connect(where);
    if (!bus) return bus.error();
    sd_bus* b = bus.value().get();
    auto failed = [b, ifindex](Error e) {
        if (Status st = revertLink(b, ifindex); !st) log::line(st.message());
        return e;
    };

    auto dns = setLinkDnsCall(b, ifindex, servers);
    if (!dns) return failed(dns.error());
    if (Status st = callManager(b, std::move(dns.value()), "the tunnel's name servers"); !st) return failed(st.error());

    auto domains = newCall(b, "SetLinkDomains");
    if (!domains) return failed(domains.error());
    // "~.": the root domain, routing only: every name is looked up here.
    int r = loadedApi().sd_bus_message_append(domains.value().get(), "ia(sb)", ifindex, 1, ".", 1);
    if (r < 0) return failed(sysError("cannot build a D-Bus call", -r));
    if (Status st = callManager(b, std::move(domains.value()), "the routing domain ~."); !st) return failed(st.error());

    auto route = newCall(b, "SetLinkDefaultRoute");
    if (!route) return failed(route.error());
    r = loadedApi().sd_bus_message_append(route.value().get(), "ib", ifindex, 1);
    if (r < 0) return failed(sysError("cannot build a D-Bus call", -r));
    if (Status st = callManager(b, std::move(route.value()), "the default route for DNS"); !st)
        return failed(st.error());
    return {};
}

Status busRevert(const ResolvedBus& where, int ifindex) {
    auto bus = connect(where);
    if (!bus) return bus.error().wrap("Failed to revert the tunnel's DNS in systemd-resolved: ");
    return revertLink(bus.value().get(), ifindex);
}

// What the helper said and its exit status (-1: ended by a signal).
struct HelperAnswer {
    int status = -1;
    std::string said;
};

// Runs the caller's helper program with `args` after the helper's flag.
Result<HelperAnswer> runHelper(const ResolvedBus& where, const std::vector<std::string>& args) {
    if (where.helperProgram.empty()) return Error("no program is given for the systemd-resolved helper");
    std::vector<std::string> argv = {where.helperProgram, kResolvedHelperFlag};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = runForOutput(std::move(argv), kMaxHelperOutput);
    if (!ran) return ran.error();
    HelperAnswer answer{ran.value().status, std::move(ran.value().said)};
    while (!answer.said.empty() && answer.said.back() == '\n') answer.said.pop_back();
    if (answer.said.empty() && answer.status != 0)
        answer.said = ran.value().signal != 0
                          ? "the systemd-resolved helper ended by signal " + std::to_string(ran.value().signal)
                          : "the systemd-resolved helper failed with status " + std::to_string(answer.status);
    return answer;
}

// A helper call that either works or says why not.
Status callHelper(const ResolvedBus& where, const std::vector<std::string>& args) {
    auto answer = runHelper(where, args);
    if (!answer) return answer.error();
    if (answer.value().status != 0) return Error(answer.value().said);
    return {};
}

// The helper's exit status when resolved does not manage the link.
constexpr int kNotManaged = 3;

// The resolv.conf part of the question: only resolved's stub is named.
Status namesOnlyTheStub(const std::string& resolvConfText) {
    const std::vector<std::string> named = nameServersIn(resolvConfText);
    if (named.empty()) return Error("resolv.conf names no name server");
    for (const std::string& server : named) {
        if (server != kResolvedStubAddress) return Error("resolv.conf names " + server + ", not systemd-resolved");
    }
    return {};
}

}  // namespace

void SdBusClose::operator()(sd_bus* bus) const { loadedApi().sd_bus_flush_close_unref(bus); }

Status resolvedManagesLink(const std::string& resolvConfText, const ResolvedBus& where, int ifindex) {
    if (Status st = namesOnlyTheStub(resolvConfText); !st) return st;
    return callHelper(where, {"check", where.address, std::to_string(ifindex)});
}

Result<ResolvedLinkDns> ResolvedLinkDns::apply(const ResolvedBus& where, int ifindex,
                                               const std::vector<std::string>& servers) {
    std::vector<std::string> args = {"apply", where.address, std::to_string(ifindex)};
    args.insert(args.end(), servers.begin(), servers.end());
    if (Status st = callHelper(where, args); !st) return st.error();
    return ResolvedLinkDns(where, ifindex);
}

Result<std::optional<ResolvedLinkDns>> ResolvedLinkDns::applyWhereManaged(const std::string& resolvConfText,
                                                                          const ResolvedBus& where, int ifindex,
                                                                          const std::vector<std::string>& servers) {
    if (!namesOnlyTheStub(resolvConfText)) return std::optional<ResolvedLinkDns>();
    std::vector<std::string> args = {"check-apply", where.address, std::to_string(ifindex)};
    args.insert(args.end(), servers.begin(), servers.end());
    // A helper that cannot run cannot tell: as with resolved not on the
    // bus, the caller takes its other way.
    auto answer = runHelper(where, args);
    if (!answer || answer.value().status == kNotManaged) return std::optional<ResolvedLinkDns>();
    if (answer.value().status != 0) return Error(answer.value().said);
    return std::optional<ResolvedLinkDns>(ResolvedLinkDns(where, ifindex));
}

ResolvedLinkDns::ResolvedLinkDns(ResolvedLinkDns&& other) noexcept
    : bus_(std::move(other.bus_)), ifindex_(other.ifindex_), applied_(std::exchange(other.applied_, false)) {}

ResolvedLinkDns::~ResolvedLinkDns() {
    if (Status st = revert(); !st) log::line(st.message());
}

Status ResolvedLinkDns::revert() {
    if (!std::exchange(applied_, false)) return {};
    return callHelper(bus_, {"revert", bus_.address, std::to_string(ifindex_)});
}

int resolvedHelperMain(const std::vector<std::string>& args) {
    // verb, bus address (empty: the system bus), interface index, servers
    int ifindex = 0;
    const bool usable = args.size() >= 3 &&
                        std::from_chars(args[2].data(), args[2].data() + args[2].size(), ifindex).ec == std::errc() &&
                        ifindex > 0;
    if (!usable) {
        std::fputs("usage: velmora-tunnel --resolved-link-dns check|apply|check-apply|revert ADDRESS IFINDEX"
                   " [SERVER...]\n",
                   stdout);
        return 2;
    }
    const ResolvedBus where{args[1], {}};
    const std::vector<std::string> servers(args.begin() + 3, args.end());
    Status st;
    if (args[0] == "check-apply") {
        // One helper for the tunnel's start: the question, then the settings.
        if (st = busManagesLink(where, ifindex); !st) {
            std::fputs(st.message().c_str(), stdout);
            return kNotManaged;
        }
        st = busApply(where, ifindex, servers);
    } else {
        st = args[0] == "check"    ? busManagesLink(where, ifindex)
             : args[0] == "apply"  ? busApply(where, ifindex, servers)
             : args[0] == "revert" ? busRevert(where, ifindex)
                                   : Status(Error("unknown call " + args[0]));
    }
    if (st) return 0;
    std::fputs(st.message().c_str(), stdout);
    return 1;
}

}  // namespace velmora::hostnet
