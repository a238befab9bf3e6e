// The Linux TUN device: /dev/net/tun with IFF_TUN | IFF_NO_PI, and
// IFF_VNET_HDR with TCP segmentation offload where the kernel has it (see
// tun_offload.h); events from a NETLINK_ROUTE socket subscribed to link
// changes.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/poll_retry.h"
#include "platform/sys_error.h"
#include "platform/wake_event.h"
#include "wireguard/runtime/tun_device.h"
#include "wireguard/runtime/tun_offload.h"
#include "wireguard/runtime/tun_read_ahead.h"

namespace velmora::wg {
namespace {

// Runs one interface ioctl (SIOC*) on a throwaway datagram socket.
Status interfaceIoctl(unsigned long request, ifreq& ifr, std::string_view what) {
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) sock.reset(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return sysError("socket");
    if (::ioctl(sock.get(), request, &ifr) != 0) return sysError(what);
    return {};
}

// The IFLA_MTU attribute of an RTM_NEWLINK message, if it has one.
std::optional<int> linkMtu(const nlmsghdr* h) {
    auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *info));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
            uint32_t mtu;
            std::memcpy(&mtu, RTA_DATA(a), sizeof mtu);
            return static_cast<int>(mtu);
        }
    }
    return std::nullopt;
}

Result<std::string> tunName(int fd) {
    ifreq ifr{};
    if (::ioctl(fd, TUNGETIFF, &ifr) != 0) return sysError("TUNGETIFF");
    return std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
}

class LinuxTun final : public TunDevice {
public:
    LinuxTun(UniqueFd fd, std::string name, int ifindex, int mtu, bool up, UniqueFd netlink, bool vnet)
        : fd_(std::move(fd)), name_(std::move(name)), ifindex_(ifindex), mtu_(mtu), vnet_(vnet), up_(up),
          netlink_(std::move(netlink)) {
        // Pages are touched only as far as super-segments reach.
        if (vnet_) ahead_ = std::make_unique<TunReadAhead>(kAheadFrames, kFrameBytes);
    }

    Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override {
        size_t count = 0;
        while (count == 0) {
            if (closed_.load()) return Error("TUN device closed");
            if (vnet_) {
                auto failure = readAhead();
                while (count < bufs.size()) {
                    if (!splitter_.empty()) {
                        if (size_t n = splitter_.next(bufs[count])) sizes[count++] = n;
                        continue;
                    }
                    auto frame = ahead_->pop();
                    if (frame.empty()) break;
                    splitter_.load(frame);  // a malformed frame is dropped
                }
                if (count > 0) break;  // a failure is reported on the next call
                if (failure) return *failure;
            } else {
                while (count < bufs.size()) {
                    ssize_t n = ::read(fd_.get(), bufs[count].data(), bufs[count].size());
                    if (n > 0) {
                        sizes[count++] = static_cast<size_t>(n);
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0 && errno == EAGAIN) break;
                    if (count > 0) break;  // report the failure on the next call
                    return n == 0 ? Error("TUN device closed") : sysError("read from TUN device");
                }
                if (count > 0) break;
            }
            pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
            if (pollRetry(p, 2, -1) < 0) return sysError("poll TUN device");
            // The kernel reports a deleted interface as POLLERR on the fd;
            // the next read then fails with EBADFD.
        }
        return count;
    }

    Status write(std::span<const std::span<const uint8_t>> packets) override {
        if (vnet_) return writeVnet(packets);
        for (auto packet : packets) {
            for (;;) {
                ssize_t n = ::write(fd_.get(), packet.data(), packet.size());
                if (n >= 0) break;
                if (errno == EINTR) continue;
                if (errno == EBADFD || errno == EBADF) return sysError("write to TUN device");
                break;  // EIO while down, EAGAIN when full, EINVAL for a malformed packet: dropped
            }
        }
        return {};
    }

    size_t batchSize() const override { return vnet_ ? 128 : 64; }
    Result<std::string> name() const override { return tunName(fd_.get()); }
    int mtu() const override { return mtu_; }

    TunEvent waitEvent() override {
        std::lock_guard lock(eventMutex_);
        if (!reportedStart_) {
            reportedStart_ = true;
            return up_ ? TunEvent::Up : TunEvent::Down;
        }
        alignas(nlmsghdr) char buf[8192];
        for (;;) {
            if (closed_.load() || gone_) return TunEvent::Closed;
            if (!queued_.empty()) {
                TunEvent e = queued_.front();
                queued_.pop_front();
                return e;
            }
            pollfd p[2] = {{netlink_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
            // A failure that is not an interruption would repeat at once:
            // the events are lost, so the device is told it is closed.
            if (pollRetry(p, 2, -1) < 0) return TunEvent::Closed;
            if (p[1].revents) return TunEvent::Closed;
            ssize_t n = ::recv(netlink_.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) continue;  // ENOBUFS (overrun) or EAGAIN: keep following
            size_t len = static_cast<size_t>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) continue;
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
                auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
                if (info->ifi_index != ifindex_) continue;
                if (h->nlmsg_type == RTM_DELLINK) {
                    gone_ = true;
                    return TunEvent::Closed;
                }
                if (auto mtu = linkMtu(h); mtu && *mtu != mtu_.load()) {
                    mtu_.store(*mtu);
                    queued_.push_back(TunEvent::MtuChanged);
                }
                bool up = (info->ifi_flags & IFF_UP) != 0;
                if (up != up_) {
                    up_ = up;
                    queued_.push_back(up ? TunEvent::Up : TunEvent::Down);
                }
            }
        }
    }

    void close() override {
        closed_.store(true);
        wake_.fire();
    }

private:
    // A read frame: the virtio header and a super-segment of up to 64 KiB.
    static constexpr size_t kFrameBytes = offload::kVnetHdrSize + 65536;
    static constexpr size_t kMaxCoalesced = 64;
    // Frames read ahead of the encryption (up to 4 MiB): the kernel queue
    // stays short, so a ping or an ACK is read within a batch or two and
    // can pass the bulk waiting here.
    static constexpr size_t kAheadFrames = 64;

    // Moves every frame the kernel holds into free read-ahead slots; the
    // error of a failed read when one failed.
    std::optional<Error> readAhead() {
        for (;;) {
            auto slot = ahead_->freeSlot();
            if (slot.empty()) return std::nullopt;
            ssize_t n = ::read(fd_.get(), slot.data(), slot.size());
            if (n > 0) {
                ahead_->commit(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return std::nullopt;
            return n == 0 ? Error("TUN device closed") : sysError("read from TUN device");
        }
    }

    // Writes with virtio headers, runs of one TCP flow coalesced into one
    // super-segment each.
    Status writeVnet(std::span<const std::span<const uint8_t>> packets) {
        offload::CoalescedRun run;
        iovec iov[kMaxCoalesced + 2];
        for (size_t i = 0; i < packets.size(); i += run.count) {
            offload::coalesce(packets.subspan(i), coalescing_.load() ? kMaxCoalesced : 1, run,
                              coalescingUdp_.load());
            int n = 0;
            iov[n++] = {run.vnet, offload::kVnetHdrSize};
            if (run.headerLen == 0) {
                iov[n++] = {const_cast<uint8_t*>(packets[i].data()), packets[i].size()};
            } else {
                iov[n++] = {run.headers, run.headerLen};
                for (size_t k = 0; k < run.count; ++k) {
                    auto payload = packets[i + k].subspan(run.headerLen);
                    iov[n++] = {const_cast<uint8_t*>(payload.data()), payload.size()};
                }
            }
            bool invalid = false;
            if (auto s = writeFrame(iov, n, invalid); !s) return s;
            if (invalid && run.count > 1) {
                // A kernel that refuses coalesced frames (UDP ones: before
                // Linux 6.2) gets such packets one by one from now on,
                // starting with these.
                (run.udp ? coalescingUdp_ : coalescing_).store(false);
                run.count = 0;
            }
        }
        return {};
    }

    // One frame; only a closed or failed device is an error. Other refusals
    // (EIO while down, EAGAIN when full, EINVAL) drop the frame.
    Status writeFrame(const iovec* iov, int count, bool& invalid) {
        for (;;) {
            ssize_t n = ::writev(fd_.get(), iov, count);
            if (n >= 0) return {};
            if (errno == EINTR) continue;
            if (errno == EBADFD || errno == EBADF) return sysError("write to TUN device");
            invalid = errno == EINVAL;
            return {};
        }
    }

    UniqueFd fd_;
    std::string name_;
    int ifindex_;
    std::atomic<int> mtu_;
    const bool vnet_;
    // Read side (one reader at a time): the frames read ahead and what is
    // left of the one being split.
    std::unique_ptr<TunReadAhead> ahead_;
    offload::TsoSplitter splitter_;
    std::atomic<bool> coalescing_{true};
    std::atomic<bool> coalescingUdp_{true};
    std::atomic<bool> closed_{false};
    WakeEvent wake_;
    std::mutex eventMutex_;  // guards the event state below (one waiter at a time)
    bool up_;
    bool reportedStart_ = false;
    bool gone_ = false;
    std::deque<TunEvent> queued_;  // read from one message, not yet reported
    UniqueFd netlink_;
};

// UDP segmentation offload flags (Linux 6.2), missing from older headers.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

// Asks for TCP super-segments, and UDP ones where the kernel has them (an
// application's UDP_SEGMENT sends then arrive as one frame instead of one
// per datagram), with the checksum left to us. Without any of it the
// virtio headers still work, every packet then comes whole.
bool enableOffloads(int fd) {
    constexpr unsigned kTcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    return ::ioctl(fd, TUNSETOFFLOAD, kTcp | TUN_F_USO4 | TUN_F_USO6) == 0 || ::ioctl(fd, TUNSETOFFLOAD, kTcp) == 0;
}

// With super-segments a queue slot holds up to 64 KiB. The kernel drops
// what does not fit (it never holds the sender back), and TCP retransmits
// it: 32 slots cost tens of thousands of retransmits under 4 bulk streams,
// 128 none. The wait behind these slots is the read-ahead's to cut: the
// device moves frames out of them as they arrive and lets short packets of
// idle flows pass the bulk.
void shortenTxQueue(const std::string& name) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_qlen = 128;
    [[maybe_unused]] auto ignored = interfaceIoctl(SIOCSIFTXQLEN, ifr, "set queue length");
}

// Sets the MTU, finds index and flags, opens the link-event socket.
Result<std::unique_ptr<TunDevice>> finishTun(UniqueFd fd, const std::string& name, int mtu, bool vnet) {
    // Subscribe before reading the state so that no change is missed.
    UniqueFd netlink(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!netlink) return sysError("netlink socket");
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    if (::bind(netlink.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return sysError("netlink bind");

    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_mtu = mtu;
    if (auto s = interfaceIoctl(SIOCSIFMTU, ifr, "set MTU"); !s) return s.error();
    if (auto s = interfaceIoctl(SIOCGIFINDEX, ifr, "interface index"); !s) return s.error();
    int index = ifr.ifr_ifindex;
    if (auto s = interfaceIoctl(SIOCGIFFLAGS, ifr, "interface flags"); !s) return s.error();
    bool up = (ifr.ifr_flags & IFF_UP) != 0;
    return std::unique_ptr<TunDevice>(std::make_unique<LinuxTun>(std::move(fd), name, index, mtu, up, std::move(netlink), vnet));
}

}  // namespace

Result<std::unique_ptr<TunDevice>> createTun(const std::string& name, int mtu) {
    if (name.empty() || name.size() >= IFNAMSIZ || name.find('/') != std::string::npos)
        return Error(fmt::format("invalid interface name \"{}\"", name));
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return sysError("open /dev/net/tun");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    bool vnet = true;
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
        vnet = false;
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return sysError("TUNSETIFF");
    }
    const bool superSegments = vnet && enableOffloads(fd.get());
    auto real = tunName(fd.get());
    if (!real) return real.error();
    // An adopted interface keeps the queue its creator chose.
    if (superSegments) shortenTxQueue(real.value());
    return finishTun(std::move(fd), real.value(), mtu, vnet);
}

Result<std::unique_ptr<TunDevice>> adoptTun(UniqueFd fd, int mtu) {
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return sysError("set TUN descriptor non-blocking");
    ifreq ifr{};
    if (::ioctl(fd.get(), TUNGETIFF, &ifr) != 0) return sysError("TUNGETIFF");
    // The creator chose the framing; with virtio headers of the usual size
    // the offloads are ours to ask for.
    int hdrSize = 0;
    bool vnet = (ifr.ifr_flags & IFF_VNET_HDR) != 0;
    if (vnet && (::ioctl(fd.get(), TUNGETVNETHDRSZ, &hdrSize) != 0 || hdrSize != int(offload::kVnetHdrSize)))
        return Error("adopted TUN descriptor has an unsupported virtio header size");
    if (vnet) enableOffloads(fd.get());
    auto real = tunName(fd.get());
    if (!real) return real.error();
    return finishTun(std::move(fd), real.value(), mtu, vnet);
}

Result<int> parseFdNumber(const std::string& text) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return Error(fmt::format("invalid descriptor number \"{}\"", text));
    unsigned long long v = std::stoull(text);
    if (v > 0x7fffffffULL) return Error(fmt::format("descriptor number out of range \"{}\"", text));
    return static_cast<int>(v);
}

}  // namespace velmora::wg
