// Core: the protocol's entry points (skeleton; filled in module by module).
#include "wireguard/core/core.h"

#include <cerrno>

namespace velmora::wg {

struct CoreState {
    explicit CoreState(CoreEvents& e) : events(e) {}
    CoreEvents& events;
    uint16_t listenPort = 0;
    uint32_t fwmark = 0;
};

Core::Core(CoreEvents& events) : state_(std::make_unique<CoreState>(events)) {}
Core::~Core() = default;

int Core::uapiSet(std::string_view, TimePoint) { return ENOSYS; }
std::string Core::uapiGet(std::chrono::system_clock::time_point) { return {}; }
void Core::setBoundPort(uint16_t actualPort) { state_->listenPort = actualPort; }
void Core::onUdpDatagram(std::span<uint8_t>, const Endpoint&, TimePoint) {}
void Core::onTunPacket(std::span<const uint8_t>, TimePoint) {}
void Core::onTimer(TimePoint) {}
TimePoint Core::nextDeadline() const { return TimePoint::max(); }
uint16_t Core::listenPort() const { return state_->listenPort; }
uint32_t Core::fwmark() const { return state_->fwmark; }

}  // namespace velmora::wg
