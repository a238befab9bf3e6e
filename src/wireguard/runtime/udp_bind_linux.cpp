// The Linux UDP bind: an IPv4 and an IPv6-only socket on one port, batches
// through recvmmsg/sendmmsg, 7 MiB socket buffers (forced when privileged)
// so bursts are not dropped in the kernel. Where the kernel has them, UDP
// GSO sends a run of equal-sized datagrams as one message (UDP_SEGMENT) and
// UDP GRO receives coalesced runs (UDP_GRO): one trip through the stack for
// up to 64 datagrams. Each datagram's arrival address comes with it
// (IP_PKTINFO / IPV6_RECVPKTINFO) and replies leave from that address.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/sys_error.h"
#include "platform/wake_event.h"
#include "wireguard/runtime/receive_delay_limiter.h"
#include "wireguard/runtime/route_lookup.h"
#include "wireguard/runtime/udp_bind.h"

namespace velmora::wg {
namespace {

constexpr int kSocketBufferBytes = 7 << 20;  // absorbs bursts at multi-Gb/s
constexpr size_t kBatch = 64;                // messages per recvmmsg/sendmmsg
constexpr size_t kGroBatch = 16;             // coalesced buffers per recvmmsg
constexpr size_t kMaxSegments = 64;          // datagrams per GSO message (the kernel's floor)
constexpr size_t kMaxGsoBytes = 65000;       // below the 64 KiB IP limit with headers

void enlargeBuffers(int fd) {
    int size = kSocketBufferBytes;
    // The FORCE variants pass net.core.*mem_max with CAP_NET_ADMIN; the plain
    // ones are the unprivileged fallback.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

Result<UniqueFd> bindSocket(int family, uint16_t port, uint32_t mark) {
    UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return sysError(family == AF_INET ? "IPv4 UDP socket" : "IPv6 UDP socket");
    if (family == AF_INET6) {
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    if (mark != 0 && ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return sysError("SO_MARK");
    enlargeBuffers(fd.get());
    // Coalesced receive; an older kernel refuses the option and the socket
    // receives datagram by datagram.
    int one = 1;
    ::setsockopt(fd.get(), SOL_UDP, UDP_GRO, &one, sizeof one);
    // Arrival times, for the time datagrams wait in the buffer.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    // Arrival addresses, to reply from the address the peer used.
    if (family == AF_INET) ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    else ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        len = sizeof(sockaddr_in);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
        return sysError(fmt::format("bind UDP port {}", port));
    return fd;
}

// The local address in an IP_PKTINFO / IPV6_PKTINFO control message; none
// for other messages.
std::optional<LocalAddress> arrivalAddress(const cmsghdr* c) {
    LocalAddress a;
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        a.family = AF_INET;
        a.ifindex = uint32_t(info.ipi_ifindex);
        // The address a reply would use: the destination for unicast.
        std::memcpy(a.bytes.data(), &info.ipi_spec_dst, 4);
        return a;
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        a.family = AF_INET6;
        a.ifindex = info.ipi6_ifindex;
        std::memcpy(a.bytes.data(), &info.ipi6_addr, 16);
        return a;
    }
    return std::nullopt;
}

// Appends a control message that sends from `from` to `h`, whose control
// buffer has room after its `msg_controllen` bytes of whole messages; a
// link-local IPv6 address also fixes the interface.
void addSourceAddress(msghdr& h, const LocalAddress& from) {
    auto* c = reinterpret_cast<cmsghdr*>(static_cast<char*>(h.msg_control) + h.msg_controllen);
    if (from.family == AF_INET) {
        in_pktinfo info{};
        std::memcpy(&info.ipi_spec_dst, from.bytes.data(), 4);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        h.msg_controllen += CMSG_SPACE(sizeof info);
    } else {
        in6_pktinfo info{};
        std::memcpy(&info.ipi6_addr, from.bytes.data(), 16);
        if (IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr)) info.ipi6_ifindex = from.ifindex;
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        h.msg_controllen += CMSG_SPACE(sizeof info);
    }
}

// Local addresses that failed as a source: sends from them go from the
// address routing picks until a datagram arrives at them again. A handful
// at most (addresses removed from this host), so a short list.
class FailedSources {
public:
    bool contains(const LocalAddress& a) const {
        if (!any_.load(std::memory_order_relaxed)) return false;
        std::lock_guard lock(mutex_);
        return std::find(list_.begin(), list_.end(), a) != list_.end();
    }
    void add(const LocalAddress& a) {
        std::lock_guard lock(mutex_);
        if (std::find(list_.begin(), list_.end(), a) != list_.end()) return;
        if (list_.size() >= kMax) list_.erase(list_.begin());
        list_.push_back(a);
        any_.store(true);
    }
    // A datagram arrived at `a`: it works as a source again.
    void arrivedAt(const LocalAddress& a) {
        if (!any_.load(std::memory_order_relaxed)) return;
        std::lock_guard lock(mutex_);
        std::erase(list_, a);
        any_.store(!list_.empty());
    }

private:
    static constexpr size_t kMax = 16;
    mutable std::mutex mutex_;
    std::vector<LocalAddress> list_;
    std::atomic<bool> any_{false};
};

// Whether a kept source address still fits the route to the peer. The
// address was learned on the interface the peer's datagrams arrived at;
// once the route to the peer leaves through another interface (an uplink
// replaced while its address stays configured), the kernel still takes
// the old address as the source on the new path, and behind a NAT the
// replies go back to the old one. The route is asked at most once a second
// per peer and address, as the kernel rechecks a socket's cached route,
// never per packet; when it has moved, routing picks the source until the
// peer's datagrams arrive on the new path.
class SourceRouteCheck {
public:
    bool fits(const Endpoint& to, uint32_t mark) {
        if (to.local.ifindex == 0) return true;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        auto it = std::find_if(list_.begin(), list_.end(), [&](const Entry& e) { return e.peer == to; });
        if (it != list_.end() && now - it->checked < kInterval) return it->fits;
        const auto routed = routedInterface(to.addr, mark);
        const bool fits = !routed || *routed == to.local.ifindex;
        if (it == list_.end()) {
            if (list_.size() >= kMax) list_.erase(list_.begin());
            list_.push_back(Entry{to, now, fits});
        } else {
            *it = Entry{to, now, fits};
        }
        return fits;
    }

private:
    struct Entry {
        Endpoint peer;  // with the local address kept for it
        std::chrono::steady_clock::time_point checked;
        bool fits;
    };
    static constexpr auto kInterval = std::chrono::seconds(1);
    static constexpr size_t kMax = 16;
    std::mutex mutex_;
    std::vector<Entry> list_;
};

uint16_t boundPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

class LinuxUdpBind final : public UdpBind {
public:
    Result<uint16_t> open(uint16_t port, uint32_t mark) override {
        close();
        std::unique_lock lock(socketsMutex_);
        // With port 0 the IPv6 socket takes the port the IPv4 one got; that
        // port may be taken for IPv6, so retry with a fresh one a few times.
        for (int attempt = 0;; ++attempt) {
            auto v4 = bindSocket(AF_INET, port, mark);
            if (!v4) return v4.error();
            uint16_t actual = boundPort(v4.value().get());
            auto v6 = bindSocket(AF_INET6, actual, mark);
            if (!v6 && errno == EADDRINUSE && port == 0 && attempt < 100) continue;
            if (!v6 && errno != EAFNOSUPPORT) return v6.error();
            v4_ = std::move(v4.value());
            v6_ = v6 ? std::move(v6.value()) : UniqueFd();
            int segment = 0;
            socklen_t len = sizeof segment;
            gso_.store(::getsockopt(v4_.get(), SOL_UDP, UDP_SEGMENT, &segment, &len) == 0);
            int gro = 0;
            len = sizeof gro;
            gro_ = ::getsockopt(v4_.get(), SOL_UDP, UDP_GRO, &gro, &len) == 0 && gro != 0;
            closing_.store(false);
            mark_.store(mark);
            return actual;
        }
    }

    Status setMark(uint32_t mark) override {
        std::shared_lock lock(socketsMutex_);
        for (int fd : {v4_.get(), v6_.get()}) {
            if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return sysError("SO_MARK");
        }
        mark_.store(mark);
        return {};
    }

    Result<size_t> receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           std::span<Endpoint> from, std::span<uint16_t> segmentSizes) override {
        std::shared_lock lock(socketsMutex_);
        size_t max = std::min(bufs.size(), kBatch);
        for (;;) {
            if (closing_.load() || !v4_) return Error("UDP bind closed");
            pollfd p[3] = {{v4_.get(), POLLIN, 0}, {v6_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return sysError("poll UDP sockets");
            }
            if (p[2].revents) continue;  // close requested (checked above)
            size_t count = 0;
            for (int i = 0; i < 2 && count < max; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                int n = receiveBatch(p[i].fd, bufs.subspan(count, max - count), sizes.subspan(count),
                                     from.subspan(count), segmentSizes.subspan(count));
                if (n > 0) count += static_cast<size_t>(n);
            }
            if (count > 0) return count;
        }
    }

    Status send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to) override {
        std::shared_lock lock(socketsMutex_);
        int fd = to.addr.ss_family == AF_INET6 ? v6_.get() : v4_.get();
        if (fd < 0) return Error(fmt::format("no socket for {}", to.text()));
        const bool keep = to.local.family == to.addr.ss_family && !failedSources_.contains(to.local) &&
                          routeCheck_.fits(to, mark_.load());
        Source source{keep ? &to.local : nullptr};
        Status result = gso_.load() ? sendSegmented(fd, datagrams, to, source) : sendPlain(fd, datagrams, to, source);
        if (source.failed) failedSources_.add(to.local);
        return result;
    }

    // Coalesced buffers hold up to 64 datagrams each: fewer of them keep
    // the batch as large and the resident memory small.
    size_t batchSize() const override { return gro_ ? kGroBatch : kBatch; }

    uint64_t delayDrops() const override { return delayDrops_.load(); }

    void close() override {
        closing_.store(true);
        wake_.fire();  // a receive holding the shared lock returns
        std::unique_lock lock(socketsMutex_);
        v4_.reset();
        v6_.reset();
        // Re-arm the wake-up for the next open (nothing waits now).
        uint64_t drained;
        [[maybe_unused]] ssize_t r = ::read(wake_.fd(), &drained, sizeof drained);
    }

private:
    // The local address one send goes from. A send refused as the kernel
    // refuses a source that is no longer local (EINVAL, or ENETUNREACH for
    // IPv4) is tried again from the address routing picks; when that works,
    // the local one is marked failed.
    struct Source {
        const LocalAddress* address;  // null: routing picks
        bool retrying = false;
        bool failed = false;
        // After a send: true when it should be tried again without the address.
        bool dropAfter(int sent, int err) {
            if (sent < 0 && err == EINTR) return false;  // tried again as it is
            if (retrying && sent >= 0) failed = true;
            retrying = false;
            if (sent >= 0 || (err != EINVAL && err != ENETUNREACH) || !address) return false;
            address = nullptr;
            retrying = true;
            return true;
        }
    };

    // Control space for a UDP_SEGMENT value and a source address.
    using SendCmsg = std::array<char, CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))>;

    // One datagram per message.
    static Status sendPlain(int fd, std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to,
                            Source& source) {
        std::array<mmsghdr, kBatch> msgs{};
        std::array<iovec, kBatch> iovs{};
        alignas(cmsghdr) std::array<SendCmsg, kBatch> controls;
        size_t done = 0;
        while (done < datagrams.size()) {
            size_t n = std::min(kBatch, datagrams.size() - done);
            for (size_t i = 0; i < n; ++i) {
                iovs[i] = {const_cast<uint8_t*>(datagrams[done + i].data()), datagrams[done + i].size()};
                msgs[i] = {};
                msghdr& h = msgs[i].msg_hdr;
                h.msg_name = const_cast<sockaddr_storage*>(&to.addr);
                h.msg_namelen = to.len;
                h.msg_iov = &iovs[i];
                h.msg_iovlen = 1;
                if (source.address) {
                    h.msg_control = controls[i].data();
                    h.msg_controllen = 0;
                    addSourceAddress(h, *source.address);
                }
            }
            int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
            if (source.dropAfter(sent, errno)) continue;
            if (sent < 0) {
                if (errno == EINTR) continue;
                Error e = sysError(fmt::format("send to {}", to.text()));
                // Skip the datagram that failed; a later one may still go.
                ++done;
                if (done >= datagrams.size()) return e;
                continue;
            }
            done += static_cast<size_t>(sent);
        }
        return {};
    }

    // Control space for a UDP_GRO value, an arrival time and an arrival
    // address.
    using ReceiveCmsg =
        std::array<char, CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in6_pktinfo))>;

    static bool isDataMessage(const uint8_t* d, size_t size) {
        // Type 4 (transport data) and longer than a keepalive (header + tag).
        return size > 32 && d[0] == 4 && d[1] == 0 && d[2] == 0 && d[3] == 0;
    }

    int receiveBatch(int fd, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                     std::span<Endpoint> from, std::span<uint16_t> segmentSizes) {
        size_t n = std::min(bufs.size(), kBatch);
        std::array<mmsghdr, kBatch> msgs{};
        std::array<iovec, kBatch> iovs{};
        alignas(cmsghdr) std::array<ReceiveCmsg, kBatch> controls;
        for (size_t i = 0; i < n; ++i) {
            iovs[i] = {bufs[i].data(), bufs[i].size()};
            msgs[i].msg_hdr.msg_name = &from[i].addr;
            msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = controls[i].data();
            msgs[i].msg_hdr.msg_controllen = controls[i].size();
        }
        int got = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
        timespec nowTs{};
        ::clock_gettime(CLOCK_REALTIME, &nowTs);  // the clock SO_TIMESTAMPNS uses
        const auto now = std::chrono::seconds(nowTs.tv_sec) + std::chrono::nanoseconds(nowTs.tv_nsec);
        int kept = 0;
        for (int i = 0; i < got; ++i) {
            if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than any valid message: dropped
            uint16_t segment = 0;
            std::optional<std::chrono::nanoseconds> arrived;
            LocalAddress local;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                if (auto a = arrivalAddress(c)) {
                    local = *a;
                } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                    int v;
                    std::memcpy(&v, CMSG_DATA(c), sizeof v);
                    if (v > 0 && size_t(v) < msgs[i].msg_len) segment = uint16_t(v);
                } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                           c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
                    timespec ts;
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    arrived = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
                }
            }
            uint8_t* data = bufs[i].data();
            size_t size = msgs[i].msg_len;
            const size_t first = segment ? segment : size;
            if (arrived && delayLimiter_.shouldDrop(now, now - *arrived) && isDataMessage(data, first)) {
                ++delayDrops_;
                if (first >= size) continue;
                data += first;  // the rest of a coalesced run stays
                size -= first;
            }
            if (kept != i || data != bufs[i].data()) {
                // Compact: move the datagram into slot `kept`.
                std::memmove(bufs[kept].data(), data, size);
                from[kept].addr = from[i].addr;
            }
            sizes[kept] = size;
            segmentSizes[kept] = segment;
            from[kept].len = msgs[i].msg_hdr.msg_namelen;
            from[kept].local = local;
            failedSources_.arrivedAt(local);
            ++kept;
        }
        return kept;
    }

    // Sends with UDP GSO: each message carries a run of datagrams of one
    // size (the last may be shorter) as iovecs, segmented by the kernel.
    Status sendSegmented(int fd, std::span<const std::span<const uint8_t>> datagrams, const Endpoint& to,
                         Source& source) {
        std::array<mmsghdr, kBatch> msgs;
        std::array<size_t, kBatch> perMessage;
        std::array<iovec, kBatch * 4> iovs;
        alignas(cmsghdr) std::array<SendCmsg, kBatch> controls;
        size_t done = 0;
        Status result;
        while (done < datagrams.size()) {
            size_t next = done, count = 0, used = 0;
            while (next < datagrams.size() && count < kBatch && used < iovs.size()) {
                const size_t segment = datagrams[next].size();
                size_t run = 0, bytes = 0;
                msghdr& h = msgs[count].msg_hdr;
                h = {};
                h.msg_name = const_cast<sockaddr_storage*>(&to.addr);
                h.msg_namelen = to.len;
                h.msg_iov = &iovs[used];
                // The first datagram always goes, even one above the GSO
                // limit (then alone): a message is never empty.
                while (next < datagrams.size() && run < kMaxSegments && used < iovs.size() &&
                       datagrams[next].size() <= segment &&
                       (run == 0 || bytes + datagrams[next].size() <= kMaxGsoBytes)) {
                    const bool shorter = datagrams[next].size() < segment;
                    iovs[used++] = {const_cast<uint8_t*>(datagrams[next].data()), datagrams[next].size()};
                    bytes += datagrams[next].size();
                    ++run;
                    ++next;
                    if (shorter) break;  // only the last segment may be short
                }
                h.msg_iovlen = run;
                h.msg_control = controls[count].data();
                // CMSG_FIRSTHDR needs the full length; the real one is set below.
                h.msg_controllen = controls[count].size();
                size_t used = 0;
                if (run > 1) {
                    cmsghdr* c = CMSG_FIRSTHDR(&h);
                    c->cmsg_level = SOL_UDP;
                    c->cmsg_type = UDP_SEGMENT;
                    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                    const uint16_t size16 = uint16_t(segment);
                    std::memcpy(CMSG_DATA(c), &size16, sizeof size16);
                    used = CMSG_SPACE(sizeof(uint16_t));
                }
                if (source.address) {
                    h.msg_controllen = used;
                    addSourceAddress(h, *source.address);
                    used = h.msg_controllen;
                }
                h.msg_controllen = used;
                if (used == 0) h.msg_control = nullptr;
                perMessage[count++] = run;
            }
            int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), 0);
            if (source.dropAfter(sent, errno)) continue;
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && errno == EIO && perMessage[0] > 1) {
                // No checksum offload on the route: segmentation cannot be
                // done by the kernel. Plain batches from now on.
                gso_.store(false);
                if (auto s = sendPlain(fd, datagrams.subspan(done), to, source); !s) return s;
                return result;
            }
            if (sent < 0 && (errno == EMSGSIZE || errno == EINVAL) && perMessage[0] > 1) {
                // Segments larger than the path MTU: the kernel fragments
                // single datagrams but refuses to segment. Send them one by one.
                if (auto s = sendPlain(fd, datagrams.subspan(done, perMessage[0]), to, source); !s) result = s;
                sent = 1;
            } else if (sent < 0) {
                result = sysError(fmt::format("send to {}", to.text()));
                sent = 1;  // skip the message that failed; a later one may still go
            }
            for (int i = 0; i < sent; ++i) done += perMessage[size_t(i)];
        }
        return result;
    }

    // Held shared by receive/send/setMark, exclusively by open/close.
    std::shared_mutex socketsMutex_;
    UniqueFd v4_;
    UniqueFd v6_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> gso_{false};  // UDP_SEGMENT works on these sockets
    std::atomic<bool> gro_{false};  // UDP_GRO is on (read by the owner between open and receive)
    // Used by the receiving thread only.
    ReceiveDelayLimiter delayLimiter_;
    std::atomic<uint64_t> delayDrops_{0};
    FailedSources failedSources_;
    SourceRouteCheck routeCheck_;
    std::atomic<uint32_t> mark_{0};  // the sockets' fwmark, for route checks
    WakeEvent wake_;
};

}  // namespace

std::unique_ptr<UdpBind> createUdpBind() { return std::make_unique<LinuxUdpBind>(); }

}  // namespace velmora::wg
