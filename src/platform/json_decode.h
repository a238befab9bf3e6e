// The JSON decoding layer shared by every decoder of service answers.
//
// Rules, the same for every record:
// - the whole document is validated first (syntax and UTF-8); an invalid
//   document is an error and nothing is decoded;
// - a member is found by its key without regard to ASCII letter case; a
//   member whose key matches exactly wins over case-folded matches; among
//   equal matches the last one wins (a later duplicate overwrites);
// - an absent member and a JSON null give the zero value (0, empty text,
//   empty list, a reader with no members) and no error;
// - a value of the wrong JSON type fails the whole decoding with an error
//   that names the member's path, e.g. `json: "customer.id" is a string, not
//   a number`;
// - float32 values are rounded to the nearest float; a number beyond the
//   float range is an error; int64 values must be integers in range;
// - raw values are kept as their exact bytes in the document (trailing white
//   space trimmed).
// Known limit: the validator rejects numbers beyond the 64-bit integer range
// written without fraction or exponent, and numbers beyond the double range;
// such a document is invalid as a whole.
//
// Usage: open the document, read members, then check `status()` once; the
// first error is kept and later reads give zero values.
//
//   auto doc = json::openObject(body);
//   if (!doc) return doc.error();
//   json::ObjectReader& r = doc.value();
//   std::string pin = r.string("pin");
//   json::ObjectReader cust = r.object("customer");
//   float id = cust.float32("id");
//   if (!r.status()) return r.status().error();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace velmora::json {

enum class Kind { Null, Bool, Number, String, Object, Array };

// Name of a kind for messages: "null", "a boolean", "a number", ...
const char* kindName(Kind kind);

namespace detail {
struct Document;
struct ErrorSlot;
}  // namespace detail

// One JSON value of a validated document: its kind and its exact bytes.
// Cheap to copy; keeps the document alive.
class Value {
public:
    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    // The value's exact text in the document, trailing white space trimmed.
    std::string_view raw() const { return raw_; }

private:
    friend struct Access;
    std::shared_ptr<const detail::Document> doc_;
    std::string_view raw_;
    Kind kind_ = Kind::Null;
};

class ObjectReader;
class ArrayReader;

// Shared by both readers: the error slot and the path used in messages.
class Reader {
public:
    // Ok until the first decoding error anywhere in this document's readers.
    Status status() const;
    bool ok() const { return status().isOk(); }
    // Records an error of the caller's own (e.g. a value out of a domain),
    // naming `member` under this reader's path; the first error is kept.
    void fail(std::string_view member, std::string_view problem);

protected:
    Reader(std::shared_ptr<detail::ErrorSlot> slot, std::string path);
    std::string pathOf(std::string_view member) const;
    // Decoders of one value; on a type error they record it and give zero.
    std::string decodeString(const Value* v, const std::string& path);
    float decodeFloat32(const Value* v, const std::string& path);
    int64_t decodeInt64(const Value* v, const std::string& path);
    bool decodeBool(const Value* v, const std::string& path);
    std::string decodeRaw(const Value* v);
    ObjectReader decodeObject(const Value* v, const std::string& path);
    ArrayReader decodeArray(const Value* v, const std::string& path);

    std::shared_ptr<detail::ErrorSlot> slot_;
    std::string path_;
};

// The members of one JSON object (or of a JSON null: no members).
class ObjectReader : public Reader {
public:
    std::string string(std::string_view key);
    float float32(std::string_view key);
    int64_t int64(std::string_view key);
    bool boolean(std::string_view key);
    // Exact bytes of the member; "null" for a JSON null, empty when absent.
    std::string raw(std::string_view key);
    ObjectReader object(std::string_view key);
    ArrayReader array(std::string_view key);
    // The member as found (nullptr when absent), for callers that need to
    // look at its kind first.
    const Value* find(std::string_view key) const;
    // Every member in document order, keys unescaped.
    const std::vector<std::pair<std::string, Value>>& members() const { return members_; }

private:
    friend class Reader;
    friend Result<ObjectReader> openObject(std::string_view text);
    friend Result<ArrayReader> openArray(std::string_view text);
    friend Result<ObjectReader> openObject(const Value& value);
    ObjectReader(std::shared_ptr<detail::ErrorSlot> slot, std::string path,
                 std::vector<std::pair<std::string, Value>> members);
    std::vector<std::pair<std::string, Value>> members_;
};

// The elements of one JSON array (or of a JSON null: no elements).
class ArrayReader : public Reader {
public:
    size_t size() const { return items_.size(); }
    const Value& at(size_t i) const { return items_.at(i); }
    std::string string(size_t i);
    float float32(size_t i);
    int64_t int64(size_t i);
    bool boolean(size_t i);
    std::string raw(size_t i);
    ObjectReader object(size_t i);
    ArrayReader array(size_t i);

private:
    friend class Reader;
    friend Result<ArrayReader> openArray(std::string_view text);
    ArrayReader(std::shared_ptr<detail::ErrorSlot> slot, std::string path, std::vector<Value> items);
    std::string itemPath(size_t i) const;
    std::vector<Value> items_;
};

// Validates `text` as one JSON document (syntax, UTF-8) and gives it.
Result<Value> parse(std::string_view text);

// Validates `text` and opens its top-level object. A JSON null document
// gives a reader without members and no error; any other kind is an error.
Result<ObjectReader> openObject(std::string_view text);

// Opens an object value already parsed (null: no members); for callers
// that look at the document's kind first.
Result<ObjectReader> openObject(const Value& value);

// The text of a JSON string value (unescaped); an error for any other kind.
Result<std::string> stringValue(const Value& value);

// Same for a top-level array.
Result<ArrayReader> openArray(std::string_view text);

}  // namespace velmora::json
