#include "wireguard/runtime/uapi_session.h"

#include <poll.h>
#include <string.h>  // explicit_bzero
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/write_all.h"

namespace velmora::wg {
namespace {

// A set body bound: 64 MiB holds hundreds of thousands of allowed IPs.
constexpr size_t kMaxSetBody = 64u << 20;

// Reads one line (without its line feed) from a UAPI client; false at end
// of stream, on error, on an over-long request or when `stop` fires. Lines
// may carry keys: every byte it is done with is wiped.
class LineReader {
public:
    LineReader(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}
    bool next(SecretText& line) {
        for (;;) {
            size_t nl = buffer_.find('\n', scanned_);
            if (nl != SecretText::npos) {
                wipe(line);
                line.assign(buffer_, 0, nl);
                takeFront(nl + 1);
                scanned_ = 0;
                return true;
            }
            scanned_ = buffer_.size();
            if (buffer_.size() > kMaxLine) return false;
            pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (p[1].revents) return false;
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return false;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
            explicit_bzero(chunk, static_cast<size_t>(n));
        }
    }

private:
    // Drops the first `count` bytes; the bytes that moving the rest forward
    // leaves behind the new end are overwritten, not left in the buffer.
    void takeFront(size_t count) {
        const size_t size = buffer_.size();
        buffer_.erase(0, count);
        buffer_.append(count, '\0');
        buffer_.resize(size - count);
    }

    static constexpr size_t kMaxLine = 4096;  // the longest valid line is far shorter
    int fd_;
    int stopFd_;
    SecretText buffer_;
    size_t scanned_ = 0;
};

}  // namespace

void serveUapi(Device& device, UniqueFd connection) {
    LineReader reader(connection.get(), device.closedFd());
    SecretText line;
    while (reader.next(line)) {
        if (line == "get=1") {
            if (!reader.next(line) || !line.empty()) return;
            if (!sendAll(connection.get(), device.uapiGet())) return;
        } else if (line == "set=1") {
            SecretText body;
            bool complete = false;
            while (reader.next(line)) {
                if (line.empty()) {
                    complete = true;
                    break;
                }
                body += line;
                body += '\n';
                if (body.size() > kMaxSetBody) return;
            }
            if (!complete) return;
            int err = device.uapiSet(body);
            wipe(body);
            if (!sendAll(connection.get(), "errno=" + std::to_string(err) + "\n\n")) return;
        } else {
            device.logger().errorf("Invalid UAPI operation: {}", std::string_view(line).substr(0, 64));
            return;
        }
    }
}

}  // namespace velmora::wg
