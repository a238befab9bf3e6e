// One rule for every libcurl handle of the program: it trusts exactly the
// roots DNS over TLS trusts.
#pragma once

#include <curl/curl.h>

#include "dns/trust_roots.h"

namespace velmora::api {

// With no root named, libcurl keeps its built-in defaults (the system's
// bundle and directory), as DNS over TLS uses the system's store. When
// either the file or the directory is named, both options are set, the
// unnamed one to none: libcurl's built-in default would otherwise add the
// system's roots to a private CA. False when libcurl refuses an option.
bool trustExactly(CURL* handle, const TrustRoots& roots);

}  // namespace velmora::api
