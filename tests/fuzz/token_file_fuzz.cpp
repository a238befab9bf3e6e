// libFuzzer target for the token file reader: any bytes as the content of
// the token file in a private home directory, read with loadToken. Must
// never crash, and a failed read leaves the token as it was.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "account/config.h"

namespace {

std::string tokenPath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A private home on a memory file system where there is one.
    char tmpl[] = "/dev/shm/velmora-token-fuzz-XXXXXX";
    char fallback[] = "/tmp/velmora-token-fuzz-XXXXXX";
    const char* home = ::mkdtemp(tmpl);
    if (home == nullptr) home = ::mkdtemp(fallback);
    if (home == nullptr) std::abort();
    ::setenv("HOME", home, 1);
    tokenPath = std::string(home) + "/.velmora-config.json";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(tokenPath.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    velmora::config cfg;
    cfg.Token = "kept";
    if (!cfg.loadToken() && cfg.Token != "kept") std::abort();
    return 0;
}
