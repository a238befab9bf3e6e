/*
 * Talks to systemd-resolved over the system bus, through sd-bus functions reached by the table
 * that sdBusApi() gives. resolvedManagesLink is a check that changes nothing.
 * ResolvedLinkDns::apply opens its own connection, hands it to a guard object and then makes three
 * setting calls in turn; the guard's revert undoes them with one RevertLink. Connections,
 * messages, credentials and errors are held by owners that free them on every return path, and
 * those owners need the library to be loaded already, which connect checks first.
 */
#include "vpn/resolved_link_dns.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <utility>

#include "platform/logger.h"
#include "platform/sys_error.h"
#include "vpn/resolv_conf_swap.h"
#include "vpn/sd_bus_library.h"

namespace velmora::vpn {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kNoSuchLink = "org.freedesktop.resolve1.NoSuchLink";
// Ten seconds in microseconds, the limit for calls made through callManager. GetLink and
// RevertLink go through sd_bus_call_method, which takes no timeout and uses the library's default.
constexpr uint64_t kCallTimeoutUsec = 10'000'000;

// An sd_bus_error freed on scope exit.
struct BusError {
    const SdBusApi& sd;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    explicit BusError(const SdBusApi& api) : sd(api) {}
    // A copy would share the strings inside `e`, and both destructors would free them.
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd.sd_bus_error_free(&e); }
    // `r` is the negative errno that the failed call returned. It is used only when no D-Bus error
    // was filled in, for instance when the call failed locally; an error without a message is
    // shown by its name.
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

// An empty address opens the system bus; any other is set up by hand, each step running only if
// the one before succeeded.
Result<SdBus> connect(const ResolvedBus& where) {
    auto api = sdBusApi();
    if (!api) return api.error();
    const SdBusApi& sd = *api.value();
    sd_bus* raw = nullptr;
    int r = 0;
    if (where.address.empty()) {
        r = sd.sd_bus_open_system(&raw);
    } else if ((r = sd.sd_bus_new(&raw)) >= 0) {
        // Marking the connection as a bus client makes sd_bus_start send the Hello call, without
        // which a bus daemon does not accept method calls.
        if ((r = sd.sd_bus_set_address(raw, where.address.c_str())) >= 0 && (r = sd.sd_bus_set_bus_client(raw, 1)) >= 0)
            r = sd.sd_bus_start(raw);
    }
    // Takes ownership before `r` is checked, so a connection that was created but failed to start
    // is released too. If none was created, `raw` is still null and the deleter does not run.
    SdBus bus(raw);
    if (r < 0) return sysError("cannot reach the system bus", -r);
    return bus;
}

// A method call whose reply is not needed.
Status callManager(sd_bus* bus, Message message, const char* what) {
    const SdBusApi& sd = loadedApi();
    BusError error(sd);
    sd_bus_message* reply = nullptr;
    // `message` is owned by value and so is released on return. On failure `reply` stays null,
    // which the unref below accepts.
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

// The network namespace of a process, as the kernel names it.
bool sameNetworkNamespace(pid_t pid) {
    struct stat ours {}, theirs {};
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    // stat follows the /proc link to the namespace itself, so equal device and inode numbers mean
    // the same namespace. If either stat fails the answer is false, as if the namespaces differed.
    return ::stat("/proc/self/ns/net", &ours) == 0 && ::stat(path.c_str(), &theirs) == 0 &&
           ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

}  // namespace

void SdBusClose::operator()(sd_bus* bus) const { loadedApi().sd_bus_flush_close_unref(bus); }

// The text is checked before the bus is contacted, so a machine whose resolv.conf names another
// server, even next to the stub, is turned down without a connection.
Status resolvedManagesLink(const std::string& resolvConfText, const ResolvedBus& where, int ifindex) {
    const std::vector<std::string> named = nameServersIn(resolvConfText);
    if (named.empty()) return Error("resolv.conf names no name server");
    for (const std::string& server : named) {
        if (server != kResolvedStubAddress) return Error("resolv.conf names " + server + ", not systemd-resolved");
    }
    auto bus = connect(where);
    if (!bus) return bus.error();
    const SdBusApi& sd = loadedApi();

    sd_bus_creds* rawCreds = nullptr;
    // The bus tells which process owns the service name; its pid leads to the namespace
    // comparison, which must pass before `ifindex` means anything to resolved.
    int r = sd.sd_bus_get_name_creds(bus.value().get(), kService, SD_BUS_CREDS_PID, &rawCreds);
    std::unique_ptr<sd_bus_creds, CredsUnref> creds(rawCreds);
    pid_t pid = 0;
    if (r >= 0) r = sd.sd_bus_creds_get_pid(creds.get(), &pid);
    if (r < 0) return sysError("systemd-resolved is not on the bus", -r);
    if (!sameNetworkNamespace(pid)) return Error("systemd-resolved runs in another network namespace");

    BusError error(sd);
    sd_bus_message* reply = nullptr;
    // Only success matters, so the reply is dropped unread.
    r = sd.sd_bus_call_method(bus.value().get(), kService, kPath, kManager, "GetLink", &error.e, &reply, "i", ifindex);
    sd.sd_bus_message_unref(reply);
    if (r < 0) return Error("systemd-resolved does not know the tunnel's interface: " + error.text(r));
    return {};
}

Result<ResolvedLinkDns> ResolvedLinkDns::apply(const ResolvedBus& where, int ifindex,
                                               const std::vector<std::string>& servers) {
    auto bus = connect(where);
    if (!bus) return bus.error();
    // Taken before the connection moves into `link`. The pointer stays valid because `link` then
    // owns the same connection.
    sd_bus* b = bus.value().get();
    // From here on the destructor reverts whatever part was set.
    ResolvedLinkDns link(std::move(bus.value()), ifindex);

    auto dns = setLinkDnsCall(b, ifindex, servers);
    if (!dns) return dns.error();
    if (Status st = callManager(b, std::move(dns.value()), "the tunnel's name servers"); !st) return st.error();

    // The values appended below follow the signature: the link, an array length of 1, then the
    // name "." and 1 for routing only.
    auto domains = newCall(b, "SetLinkDomains");
    if (!domains) return domains.error();
    // "~.": the root domain, routing only: every name is looked up here.
    int r = loadedApi().sd_bus_message_append(domains.value().get(), "ia(sb)", ifindex, 1, ".", 1);
    if (r < 0) return sysError("cannot build a D-Bus call", -r);
    if (Status st = callManager(b, std::move(domains.value()), "the routing domain ~."); !st) return st.error();

    auto route = newCall(b, "SetLinkDefaultRoute");
    if (!route) return route.error();
    r = loadedApi().sd_bus_message_append(route.value().get(), "ib", ifindex, 1);
    if (r < 0) return sysError("cannot build a D-Bus call", -r);
    if (Status st = callManager(b, std::move(route.value()), "the default route for DNS"); !st) return st.error();
    // Moved into the result, which leaves the local `bus_` null, so its destructor reverts
    // nothing.
    return link;
}

ResolvedLinkDns::~ResolvedLinkDns() {
    // A destructor cannot return the failure, so it is logged.
    if (Status st = revert(); !st) log::line(st.message());
}

Status ResolvedLinkDns::revert() {
    if (!bus_) return {};
    // Moving the connection out makes a second call, including the one from the destructor, return
    // at the check above. This holds after a failure as well: the connection closes on return and
    // the revert is not tried again.
    auto bus = std::move(bus_);
    const SdBusApi& sd = loadedApi();
    BusError error(sd);
    sd_bus_message* reply = nullptr;
    const int r =
        sd.sd_bus_call_method(bus.get(), kService, kPath, kManager, "RevertLink", &error.e, &reply, "i", ifindex_);
    sd.sd_bus_message_unref(reply);
    if (r < 0 && !sd.sd_bus_error_has_name(&error.e, kNoSuchLink))
        return Error("Failed to revert the tunnel's DNS in systemd-resolved: " + error.text(r));
    return {};
}

}  // namespace velmora::vpn
