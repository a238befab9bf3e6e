/*
 * Builds the environment API calls run with by copying the process settings into a fresh value;
 * limits is left at its HttpLimits defaults.
 */
#include "api/api_environment.h"

namespace velmora::api {

ApiEnvironment ApiEnvironment::fromSettings() {
    const Settings& s = settings();
    ApiEnvironment env;
    env.primaryApiHost = s.primaryApiHost;
    env.fallbackBackendHost = s.fallbackBackendHost;
    env.txtResolver = s.txtResolver;
    env.dnsServers = s.dnsServers;
    env.roots = TrustRoots::fromSettings();
    env.clientKey = s.clientKey;
    env.identity = IdentitySources::system();
    return env;
}

}  // namespace velmora::api
