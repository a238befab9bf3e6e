/*
 * Encodes a TunnelPlan as length-prefixed text, passes it through a sealed memory file and decodes
 * it on the other side of an exec. Writing goes encode, write, seal, rewind; reading goes check
 * the seal, read, decode. The field names stand in both encodeTunnelPlan() and decodeTunnelPlan()
 * and must keep the same order there, because FieldReader accepts just the name asked for at its
 * current position.
 */
#include "vpn/tunnel_plan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "platform/read_all.h"
#include "platform/sys_error.h"
#include "platform/write_all.h"

namespace velmora::vpn {
namespace {

// "velmora-tunnel-plan 1\n", then each field as "<name> <length>\n<bytes>\n"
// in a fixed order: any byte may appear in a value, and nothing is parsed
// out of one.
constexpr std::string_view kHeader = "velmora-tunnel-plan 1\n";
// A plan is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxPlanBytes = 1 << 20;

template <class Text>
void putField(SecretText& out, std::string_view name, const Text& value) {
    out.append(name);
    out.push_back(' ');
    out.append(std::to_string(value.size()));
    out.push_back('\n');
    out.append(value.data(), value.size());
    out.push_back('\n');
}

// Reads fields in order from a view of the encoded text.
class FieldReader {
public:
    explicit FieldReader(std::string_view text) : rest_(text) {}

    // Takes one field off the front of rest_. On an error value is unchanged, but rest_ may
    // already have lost the name or the length, so the same field cannot be tried again.
    template <class Text>
    Status next(std::string_view name, Text& value) {
        const std::string head = std::string(name) + " ";
        if (rest_.substr(0, head.size()) != head) return Error("the tunnel plan lacks its " + std::string(name));
        rest_.remove_prefix(head.size());
        size_t length = 0;
        auto [end, ec] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), length);
        const size_t digits = static_cast<size_t>(end - rest_.data());
        // The size test comes before *end is read: when the digits run to the end of the view, end
        // points past it.
        if (ec != std::errc() || digits == 0 || digits == rest_.size() || *end != '\n')
            return Error("the tunnel plan's " + std::string(name) + " has no valid length");
        rest_.remove_prefix(digits + 1);
        if (length >= rest_.size() || rest_[length] != '\n')
            return Error("the tunnel plan's " + std::string(name) + " is cut short");
        value.assign(rest_.data(), length);
        rest_.remove_prefix(length + 1);
        return {};
    }
    bool atEnd() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

}  // namespace

SecretText encodeTunnelPlan(const TunnelPlan& plan) {
    SecretText out;
    out.reserve(kHeader.size() + plan.uapiConfig.size() + 512);
    out.append(kHeader);
    putField(out, "server", plan.serverName);
    putField(out, "dns1", plan.dns1);
    putField(out, "dns2", plan.dns2);
    putField(out, "endpoint", plan.endpoint);
    putField(out, "address", plan.address);
    putField(out, "ipv4", plan.ipv4);
    putField(out, "ipv6", plan.ipv6);
    putField(out, "uapi", plan.uapiConfig);
    return out;
}

Result<TunnelPlan> decodeTunnelPlan(const SecretText& text) {
    std::string_view view(text.data(), text.size());
    if (view.substr(0, kHeader.size()) != kHeader) return Error("the tunnel plan has an unknown format");
    FieldReader fields(view.substr(kHeader.size()));
    TunnelPlan plan;
    // The braced list runs all the reads, left to right, before the first status is looked at.
    // Reads after a failed one work on whatever is left, but the loop returns the earliest error.
    for (Status st : {fields.next("server", plan.serverName), fields.next("dns1", plan.dns1),
                      fields.next("dns2", plan.dns2), fields.next("endpoint", plan.endpoint),
                      fields.next("address", plan.address), fields.next("ipv4", plan.ipv4),
                      fields.next("ipv6", plan.ipv6), fields.next("uapi", plan.uapiConfig)}) {
        if (!st) return st.error();
    }
    if (!fields.atEnd()) return Error("the tunnel plan has bytes after its last field");
    return plan;
}

Result<UniqueFd> writeTunnelPlan(const TunnelPlan& plan) {
    // Without MFD_ALLOW_SEALING the F_ADD_SEALS below would fail.
    UniqueFd fd(::memfd_create("velmora-tunnel-plan", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return sysError("cannot create the tunnel plan");
    const SecretText text = encodeTunnelPlan(plan);
    if (!writeAll(fd.get(), std::string_view(text.data(), text.size())))
        return sysError("cannot write the tunnel plan");
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return sysError("cannot seal the tunnel plan");
    // The offset belongs to the open file and survives the exec; left at the end, it would make
    // the reader see an empty plan.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return sysError("cannot rewind the tunnel plan");
    return fd;
}

Result<TunnelPlan> readTunnelPlan(int fd) {
    // Only a sealed memory file: the key it carries never touches a disk,
    // and nobody can change it after the hand-over.
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & F_SEAL_WRITE) == 0) return Error("the tunnel plan is not in a sealed memory file");
    SecretText text;
    text.reserve(4096);
    if (!readAll(fd, text, kMaxPlanBytes)) return sysError("cannot read the tunnel plan");
    if (text.size() > kMaxPlanBytes) return Error("the tunnel plan is too large");
    return decodeTunnelPlan(text);
}

}  // namespace velmora::vpn
