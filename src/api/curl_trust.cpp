/*
 * Points a libcurl handle at the configured CA file and directory, or leaves it untouched when
 * neither is named.
 */
#include "api/curl_trust.h"

namespace velmora::api {

bool trustExactly(CURL* handle, const TrustRoots& roots) {
    if (roots.caFile.empty() && roots.caPath.empty()) return true;
    const char* file = roots.caFile.empty() ? nullptr : roots.caFile.c_str();
    const char* path = roots.caPath.empty() ? nullptr : roots.caPath.c_str();
    return curl_easy_setopt(handle, CURLOPT_CAINFO, file) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_CAPATH, path) == CURLE_OK;
}

}  // namespace velmora::api
