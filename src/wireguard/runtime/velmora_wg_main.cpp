// velmora-wg -f IFNAME: one WireGuard device on a new TUN interface, in the
// foreground, configured through its UAPI socket (wg set / wg setconf).
// Honours WG_TUN_FD, WG_UAPI_FD, LOG_LEVEL (silent|error|verbose) and
// VELMORA_WG_CIPHER (auto|libgcrypt|openssl). Ends on
// SIGINT/SIGTERM/SIGHUP/SIGQUIT, when the interface is removed, or when the UAPI socket
// file is deleted; its socket file is removed on the way out.
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/poll_retry.h"
#include "platform/signals.h"
#include "platform/sys_error.h"
#include "wireguard/core/crypto.h"
#include "wireguard/runtime/device.h"
#include "wireguard/runtime/uapi_listener.h"
#include "wireguard/runtime/uapi_session.h"
#ifdef VELMORA_BENCH_COPY_CIPHER
#include "copy_cipher.h"
#endif

namespace {

constexpr int kDefaultMtu = 1420;  // 1500 minus the 80 bytes of IPv6 + UDP + WireGuard overhead

int usage() {
    std::fprintf(stderr, "Usage: velmora-wg -f INTERFACE-NAME\n");
    return 1;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora;
    using namespace velmora::wg;

    // Started again by itself to time the data-message libraries.
    if (argc == 2 && std::strcmp(argv[1], kCipherProbeFlag) == 0) return cipherProbeMain();
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("velmora-wg 0.0.1\n");
        return 0;
    }
    if (argc != 3 || (std::strcmp(argv[1], "-f") != 0 && std::strcmp(argv[1], "--foreground") != 0)) return usage();
    std::string ifname = argv[2];

    // Signal handling is in place before any resource exists.
    installSignalFanout();
    SignalQueue term;

    DeviceLogger logger(DeviceLogger::levelFromText(env("LOG_LEVEL"), DeviceLogLevel::Error), "(" + ifname + ") ");

    if (auto ready = cryptoReady(); !ready) {
        logger.errorf("The WireGuard device cannot start: {}", ready.message());
        return 1;
    }
#ifdef VELMORA_BENCH_COPY_CIPHER
    Result<CipherChoice> cipher = benchCopyCipher();
#else
    auto setting = wgCipherSetting([](const char* name) { return std::getenv(name); });
    auto cipher = setting ? chooseDataCipher(setting.value()) : Result<CipherChoice>(setting.error());
#endif
    if (!cipher) {
        logger.errorf("The WireGuard device cannot start: {}", cipher.message());
        return 1;
    }

    Result<std::unique_ptr<TunDevice>> tun = Error("unset");
    if (std::string fdText = env("WG_TUN_FD"); !fdText.empty()) {
        auto fd = parseFdNumber(fdText);
        tun = fd ? adoptTun(UniqueFd(fd.value()), kDefaultMtu) : Result<std::unique_ptr<TunDevice>>(fd.error());
    } else {
        tun = createTun(ifname, kDefaultMtu);
    }
    if (!tun) {
        logger.errorf("Failed to create TUN device: {}", tun.message());
        return 1;
    }
    auto realName = tun.value()->name();
    if (!realName) {
        logger.errorf("Failed to create TUN device: {}", realName.message());
        return 1;
    }
    logger.verbosef("tdev={}", realName.value());

    Result<UapiSocket> socket = Error("unset");
    if (std::string fdText = env("WG_UAPI_FD"); !fdText.empty()) {
        auto fd = parseFdNumber(fdText);
        socket = fd ? adoptUapiSocket(fd.value()) : Result<UapiSocket>(fd.error());
    } else {
        socket = openUapiSocket(realName.value());
    }
    if (!socket) {
        logger.errorf("UAPI listen error: {}", socket.message());
        return 1;
    }

    Device device(std::move(tun.value()), createUdpBind(), logger, cipher.value());
    auto listener = UapiListener::start(std::move(socket.value()),
                                        [&device](UniqueFd connection) { serveUapi(device, std::move(connection)); });
    if (!listener) {
        logger.errorf("Failed to listen on uapi socket: {}", listener.message());
        return 1;
    }
    logger.verbose("UAPI listener started");
    logger.verbose("Device started");

    pollfd waits[3] = {{term.fd(), POLLIN, 0}, {listener.value()->errorFd(), POLLIN, 0}, {device.closedFd(), POLLIN, 0}};
    const bool waitFailed = pollRetry(waits, 3, -1) < 0;
    if (waitFailed) logger.errorf("Failed to wait for the device: {}", errnoText(errno));
    if (waits[0].revents) logger.verbose("Shutting down on signal");
    if (waits[1].revents) logger.errorf("UAPI listener stopped: {}", listener.value()->error().value_or(""));
    if (waits[2].revents) logger.verbose("Device closed");

    // Shutdown order: the listener first (no new configuration can reach a
    // closing device, and its socket file goes), then the device.
    listener.value()->close();
    device.close();
    logger.verbose("Shutting down");
    return waitFailed ? 1 : 0;
}
