// libcurl's process-wide set-up, done once before the first handle
// whichever module makes it. In a library of its own (velmora_curl_global)
// so that programs without HTTP do not link libcurl.
#pragma once

namespace velmora {

// curl_global_init on the first call, nothing after; safe from any thread.
void initCurlOnce();

}  // namespace velmora
