// The tunnel's name servers written into /etc/resolv.conf for the time the
// tunnel runs, for machines whose DNS no resolver daemon manages.
//
// The swap never copies the original: a second name (hard link) keeps the
// original's inode beside it, then a new file is renamed over the path, so
// the path always names a complete file. Putting the original back is one
// rename, which restores it byte for byte with its owner, mode and, when it
// was a symbolic link, the link itself. A link is moved aside rather than
// written through: its target belongs to whatever manages it (resolvconf,
// NetworkManager, systemd-resolved), which may rewrite it at any time; with
// the link aside, that manager's work is untouched and shows again as soon
// as the link is back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace velmora::hostnet {

struct ResolvConfPaths {
    std::string file = "/etc/resolv.conf";
    std::string saved = "/etc/resolv.conf.velmora-saved";  // the original while swapped
};

// The file written: a first line that marks it as this program's and names
// the saved original, then one "nameserver" line per server.
std::string tunnelResolvConfText(const std::vector<std::string>& servers, const ResolvConfPaths& paths);

// Whether `text` is a file tunnelResolvConfText wrote (any servers, any paths).
bool isTunnelResolvConf(std::string_view text);

// The "nameserver" addresses of a resolv.conf text, in order.
std::vector<std::string> nameServersIn(std::string_view text);

// A swapped /etc/resolv.conf; the destructor puts the original back
// unless restore() already ran.
class ResolvConfSwap {
public:
    // Moves the original aside to paths.saved and puts a file naming
    // `servers` in its place. Fails, changing nothing, when there is no
    // original, when paths.saved exists, or when the path cannot be
    // replaced (for example a bind mount).
    static Result<ResolvConfSwap> apply(const ResolvConfPaths& paths, const std::vector<std::string>& servers);

    ResolvConfSwap(ResolvConfSwap&& other) noexcept;
    ResolvConfSwap& operator=(ResolvConfSwap&&) = delete;
    ResolvConfSwap(const ResolvConfSwap&) = delete;
    ResolvConfSwap& operator=(const ResolvConfSwap&) = delete;
    ~ResolvConfSwap();

    // Puts the original back, unless another program put a file of its own
    // in place since (one that this program did not write): that newest
    // file of the machine's stays, the original is set aside under a dated
    // name, and the error is the line that says so. Other failures are
    // errors too. Runs once; later calls do nothing.
    Status restore();

    // What keepReplacement() did.
    enum class Kept { Nothing, Newcomer, PutBack };

    // When another program replaced the file (a DHCP client's `mv -f`) or
    // wrote its own text into it, keeps that newcomer as the file to
    // restore at the end and puts the tunnel's file back (Newcomer). A file
    // that was removed is put back (PutBack). Nothing for a file that is
    // still this program's.
    Result<Kept> keepReplacement();

    const ResolvConfPaths& paths() const { return paths_; }

private:
    ResolvConfSwap(ResolvConfPaths paths, std::string written) : paths_(std::move(paths)), written_(std::move(written)) {}
    ResolvConfPaths paths_;
    std::string written_;
    bool active_ = true;
};

// What recoverResolvConf found.
enum class Recovery {
    NothingLeft,
    Restored,           // the original is back in place
    SecondNameDropped,  // both names were one file: the swap never happened
    StaleSetAside,      // the machine moved on; the old original was set aside
};

// Puts back an original that a run which ended without restoring (killed)
// left at paths.saved, when the file in its place is one this program
// wrote (or none). When both names are one file (killed between keeping
// the original and replacing it), drops the second name. When the file is
// the machine's own since, moves the stale original aside under a dated
// name, given in `setAside`. An error when a step fails.
Result<Recovery> recoverResolvConf(const ResolvConfPaths& paths, std::string* setAside = nullptr);

}  // namespace velmora::hostnet
