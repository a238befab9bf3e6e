// libFuzzer target for the JSON decoding layer: any bytes, decoded as the
// device information and walked generically; must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json_decode.h"

namespace {

void walk(velmora::json::ObjectReader& r, int depth);

// Reads elements with the getter for their kind and stops early once the reader is no longer ok.
void walkArray(velmora::json::ArrayReader& a, int depth) {
    for (size_t i = 0; i < a.size() && a.ok(); ++i) {
        switch (a.at(i).kind()) {
            case velmora::json::Kind::Object: {
                auto o = a.object(i);
                walk(o, depth + 1);
                break;
            }
            case velmora::json::Kind::Array: {
                auto inner = a.array(i);
                // Bounds arrays nested directly in arrays, as walk's own check bounds objects, so
                // a long run of opening brackets cannot exhaust the stack. At depth 16 the inner
                // reader is opened but not walked.
                if (depth < 16) walkArray(inner, depth + 1);
                break;
            }
            case velmora::json::Kind::String: a.string(i); break;
            // Both conversions get the same number, so a fraction meets the integer reader and a
            // huge integer the float one.
            case velmora::json::Kind::Number: a.float32(i); a.int64(i); break;
            default: a.raw(i); break;
        }
    }
}

void walk(velmora::json::ObjectReader& r, int depth) {
    // An object reached at depth 17 is left before its members are listed.
    if (depth > 16) return;
    for (const auto& [key, value] : r.members()) {
        if (value.kind() == velmora::json::Kind::Object) {
            auto o = r.object(key);
            walk(o, depth + 1);
        } else if (value.kind() == velmora::json::Kind::Array) {
            auto a = r.array(key);
            walkArray(a, depth + 1);
        } else {
            r.raw(key);
        }
    }
    // The device-information shape, whatever the document holds.
    auto cust = r.object("customer");
    cust.float32("id");
    cust.string("first_name");
    r.string("pin");
    r.object("device_info").string("regdev");
    r.status();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The bytes are tried as an object and then as an array, because a document's top level can be
    // either; a refused opening skips its walk.
    auto doc = velmora::json::openObject(std::string_view(reinterpret_cast<const char*>(data), size));
    if (doc) walk(doc.value(), 0);
    auto arr = velmora::json::openArray(std::string_view(reinterpret_cast<const char*>(data), size));
    if (arr) walkArray(arr.value(), 0);
    return 0;
}
