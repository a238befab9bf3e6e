// Feeds arbitrary bytes to the DNS answer reader: it must give an answer or
// an error, never crash or read out of bounds.
#include <cstddef>
#include <cstdint>

#include "dns/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto answer = velmora::dns::parseAnswer(data, size);
    if (answer) {
        for (const auto& r : answer.value().records) (void)r.text.size();
    } else {
        (void)answer.message().size();
    }
    return 0;
}
