/*
 * Hands TLS clients the CA locations held in the process settings.
 */
#include "dns/trust_roots.h"

#include "platform/settings.h"

namespace velmora {

TrustRoots TrustRoots::fromSettings() {
    const Settings& s = settings();
    return TrustRoots{s.caFile, s.caPath};
}

}  // namespace velmora
