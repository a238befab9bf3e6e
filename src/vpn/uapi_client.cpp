#include "vpn/uapi_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sys_error.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace velmora::vpn {
namespace {

// A device answers at once; a socket that stays silent this long is not
// a live device.
constexpr int kTimeoutSeconds = 3;
// A device with thousands of peers answers with a few hundred KiB.
constexpr size_t kMaxAnswerBytes = 4 * 1024 * 1024;

}  // namespace

Result<SecretText> queryUapi(const std::string& path, bool* denied) {
    if (denied) *denied = false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return Error("UAPI socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return sysError("socket");
    timeval tv{kTimeoutSeconds, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (denied && (errno == EACCES || errno == EPERM)) *denied = true;
        return sysError("connect " + path);
    }
    if (!sendAll(fd.get(), "get=1\n\n")) return sysError("send to " + path);

    SecretText answer;
    char buf[4096];
    // The last chunk read may hold key text: wiped on every way out.
    struct WipeOnExit {
        char* p;
        size_t n;
        ~WipeOnExit() { explicit_bzero(p, n); }
    } wipeBuf{buf, sizeof buf};
    while (answer.size() < 2 || answer.compare(answer.size() - 2, 2, "\n\n") != 0) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sysError("read from " + path);
        if (n == 0) return Error("read from " + path + ": the answer ended early");
        answer.append(buf, static_cast<size_t>(n));
        if (answer.size() > kMaxAnswerBytes) return Error("read from " + path + ": answer too large");
    }
    return answer;
}

}  // namespace velmora::vpn
