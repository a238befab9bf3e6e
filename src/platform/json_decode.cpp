/*
 * Validates a JSON text once as a whole, then decodes it lazily: a Value is a slice of the shared
 * document's bytes, and opening an object or array re-reads that slice and splits it one level
 * deep. The readers made from one open call share one error slot, so the first failure in a nested
 * reader shows in the status of its parents and turns later reads into zero values. Slices are
 * re-read with a single parser per document, so whatever a read yields is copied out, or points
 * into the document's own bytes, before the next read starts.
 */
#include "platform/json_decode.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace velmora::json {

namespace detail {

// The validated bytes with simdjson's padding, and the on-demand parser that
// re-reads slices of them. A document's readers are used by one thread at a
// time; the parser is reused only between complete, non-nested reads.
struct Document {
    // Must not change after parse: the raw view of each Value of this document points into these
    // bytes.
    simdjson::padded_string text;
    // Mutable because Values hold the document as const, yet each read has to drive the parser.
    mutable simdjson::ondemand::parser parser;
};

// Held by shared_ptr in the readers, so an error outlives the nested reader that recorded it.
struct ErrorSlot {
    std::optional<Error> first;
};

}  // namespace detail

struct Access {
    // `raw` must lie inside doc's text; the shared pointer stored beside it is what keeps those
    // bytes alive.
    static Value make(std::shared_ptr<const detail::Document> doc, std::string_view raw, Kind kind) {
        Value v;
        v.doc_ = std::move(doc);
        v.raw_ = raw;
        v.kind_ = kind;
        return v;
    }
    static const std::shared_ptr<const detail::Document>& doc(const Value& v) { return v.doc_; }
};

namespace {

using Members = std::vector<std::pair<std::string, Value>>;

// simdjson's raw token of a scalar can run on to the next token, so 12 in `[12 , 3]` arrives with
// a trailing space. The number decoders and decodeBool compare up to the last byte and would
// reject or misread it untrimmed.
std::string_view trimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// The first byte is enough only because the text has been validated: a minus sign or a digit falls
// to the default, and an empty slice counts as null.
Kind kindOf(std::string_view raw) {
    switch (raw.empty() ? 'n' : raw.front()) {
        case '{': return Kind::Object;
        case '[': return Kind::Array;
        case '"': return Kind::String;
        case 't':
        case 'f': return Kind::Bool;
        case 'n': return Kind::Null;
        default: return Kind::Number;
    }
}

Error simdjsonError(simdjson::error_code code) {
    return Error(std::string("invalid JSON: ") + simdjson::error_message(code));
}

// Starts an on-demand read of one value's bytes. The slice lies inside the
// padded document, so the bytes after it are readable padding.
simdjson::simdjson_result<simdjson::ondemand::document> iterate(const Value& v) {
    // Callers check the kind first: a default-built Value is Null and has no document to
    // dereference here.
    const auto& doc = Access::doc(v);
    const char* end = doc->text.data() + doc->text.size() + simdjson::SIMDJSON_PADDING;
    // The third argument is the readable room counted from the slice's start. For a slice at
    // offset 40 of a 100-byte document it is 60 plus the padding, so even a slice ending at the
    // last byte has the full padding behind it.
    simdjson::padded_string_view view(v.raw().data(), v.raw().size(),
                                      static_cast<size_t>(end - v.raw().data()));
    return doc->parser.iterate(view);
}

// Gives the exact bytes of one value without decoding it. Objects and arrays are skipped through
// to their closing bracket, which also moves the enclosing loop past them; scalars give their
// single token.
Result<std::string_view> rawOf(simdjson::ondemand::value value) {
    simdjson::ondemand::json_type type;
    if (auto e = value.type().get(type)) return simdjsonError(e);
    std::string_view raw;
    simdjson::error_code e = simdjson::SUCCESS;
    if (type == simdjson::ondemand::json_type::object) {
        simdjson::ondemand::object o;
        e = value.get_object().get(o);
        if (!e) e = o.raw_json().get(raw);
    } else if (type == simdjson::ondemand::json_type::array) {
        simdjson::ondemand::array a;
        e = value.get_array().get(a);
        if (!e) e = a.raw_json().get(raw);
    } else {
        raw = value.raw_json_token();
    }
    if (e) return simdjsonError(e);
    return trimRight(raw);
}

// The members of an object value (the document was validated, so errors
// here are not expected but still reported).
Result<Members> membersOf(const Value& v) {
    Members out;
    auto doc = iterate(v);
    simdjson::ondemand::object obj;
    if (auto e = doc.get_object().get(obj)) return simdjsonError(e);
    for (auto field : obj) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return simdjsonError(e);
        // The unescaped key lives in the parser's buffer, which the next read reuses, so the
        // member needs its own copy.
        std::string ownKey(key);
        auto raw = rawOf(field.value());
        if (!raw) return raw.error();
        // Nested values are stored unread, as slices sharing this document; they are split only
        // when a reader opens them.
        out.emplace_back(std::move(ownKey), Access::make(Access::doc(v), raw.value(), kindOf(raw.value())));
    }
    return out;
}

Result<std::vector<Value>> itemsOf(const Value& v) {
    std::vector<Value> out;
    auto doc = iterate(v);
    simdjson::ondemand::array arr;
    if (auto e = doc.get_array().get(arr)) return simdjsonError(e);
    for (auto item : arr) {
        simdjson::ondemand::value value;
        if (auto e = item.get(value)) return simdjsonError(e);
        auto raw = rawOf(value);
        if (!raw) return raw.error();
        out.push_back(Access::make(Access::doc(v), raw.value(), kindOf(raw.value())));
    }
    return out;
}

// Folds only A to Z, so bytes of non-ASCII letters must match exactly. The length check comes
// first because the loop indexes both texts by a's size.
bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// The names carry their article so that they fit messages of the form "is a string, not a number".
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return "a boolean";
        case Kind::Number: return "a number";
        case Kind::String: return "a string";
        case Kind::Object: return "an object";
        case Kind::Array: return "an array";
    }
    return "a value";
}

// ---- Reader ----

Reader::Reader(std::shared_ptr<detail::ErrorSlot> slot, std::string path)
    : slot_(std::move(slot)), path_(std::move(path)) {}

// The slot pointer is null in a reader that has been moved from; such a reader reports ok.
Status Reader::status() const {
    if (slot_ && slot_->first) return *slot_->first;
    return Status::ok();
}

// At the top level the path is empty and the member stands alone; below it the parts join, as in
// "customer.id" or "[0].id".
std::string Reader::pathOf(std::string_view member) const {
    return path_.empty() ? std::string(member) : path_ + "." + std::string(member);
}

void Reader::fail(std::string_view member, std::string_view problem) {
    if (!slot_->first) {
        slot_->first = Error("json: \"" + pathOf(member) + "\" " + std::string(problem));
    }
}

namespace {
// Records a type error in `slot` (first one wins) and tells whether `v`
// holds a value of `want` (null and absent give false without error).
bool expect(detail::ErrorSlot& slot, const Value* v, Kind want, const std::string& path) {
    // An earlier error stops the decoding here, which is how reads after a failure come to give
    // zero values without touching the document.
    if (slot.first || v == nullptr || v->isNull()) return false;
    if (v->kind() == want) return true;
    slot.first = Error("json: \"" + path + "\" is " + kindName(v->kind()) + ", not " + kindName(want));
    return false;
}
void record(detail::ErrorSlot& slot, const std::string& path, const std::string& problem) {
    if (!slot.first) slot.first = Error("json: \"" + path + "\" " + problem);
}
}  // namespace

std::string Reader::decodeString(const Value* v, const std::string& path) {
    if (!expect(*slot_, v, Kind::String, path)) return {};
    auto doc = iterate(*v);
    std::string_view s;
    if (auto e = doc.get_string().get(s)) {
        record(*slot_, path, std::string("cannot be read: ") + simdjson::error_message(e));
        return {};
    }
    // The view points into the parser's buffer, so the text is copied before the parser is used
    // again.
    return std::string(s);
}

float Reader::decodeFloat32(const Value* v, const std::string& path) {
    if (!expect(*slot_, v, Kind::Number, path)) return 0;
    std::string_view raw = v->raw();
    float f = 0;
    // Parsed straight to float, since going through double could round twice.
    auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), f);
    if (ec == std::errc::result_out_of_range) {
        // Either beyond the float range (an error) or so small that it
        // rounds towards zero (a value, as a float conversion gives).
        double d = 0;
        std::from_chars(raw.data(), raw.data() + raw.size(), d);
        // 1e39 is a valid double but above the float maximum, so it is an error; 1e-60 passes and
        // becomes 0 in the cast. If the number is too small even for a double, d keeps its initial
        // 0.
        if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max()))) {
            record(*slot_, path, "is a number out of the 32-bit float range: " + std::string(raw));
            return 0;
        }
        return static_cast<float>(d);
    }
    if (ec != std::errc() || ptr != raw.data() + raw.size() || std::isinf(f)) {
        record(*slot_, path, "is a number out of the 32-bit float range: " + std::string(raw));
        return 0;
    }
    return f;
}

int64_t Reader::decodeInt64(const Value* v, const std::string& path) {
    if (!expect(*slot_, v, Kind::Number, path)) return 0;
    std::string_view raw = v->raw();
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
    // The whole token must be consumed: 12 is accepted, 12.0 and 1e3 stop early and fail, and
    // 9223372036854775808 is one beyond the range.
    if (ec != std::errc() || ptr != raw.data() + raw.size()) {
        record(*slot_, path, "is not a 64-bit integer: " + std::string(raw));
        return 0;
    }
    return n;
}

bool Reader::decodeBool(const Value* v, const std::string& path) {
    if (!expect(*slot_, v, Kind::Bool, path)) return false;
    return v->raw() == "true";
}

// Takes a value of any kind, so it records no error; a null gives the text "null", while an absent
// member or an earlier error gives empty text.
std::string Reader::decodeRaw(const Value* v) {
    if (slot_->first || v == nullptr) return {};
    return std::string(v->raw());
}

ObjectReader Reader::decodeObject(const Value* v, const std::string& path) {
    // The empty reader still carries the slot and path, so callers can go on reading through a
    // missing or null object and check the status once at the end.
    if (!expect(*slot_, v, Kind::Object, path)) return ObjectReader(slot_, path, {});
    auto members = membersOf(*v);
    if (!members) {
        record(*slot_, path, "cannot be read: " + members.message());
        return ObjectReader(slot_, path, {});
    }
    return ObjectReader(slot_, path, std::move(members.value()));
}

ArrayReader Reader::decodeArray(const Value* v, const std::string& path) {
    if (!expect(*slot_, v, Kind::Array, path)) return ArrayReader(slot_, path, {});
    auto items = itemsOf(*v);
    if (!items) {
        record(*slot_, path, "cannot be read: " + items.message());
        return ArrayReader(slot_, path, {});
    }
    return ArrayReader(slot_, path, std::move(items.value()));
}

// ---- ObjectReader ----

ObjectReader::ObjectReader(std::shared_ptr<detail::ErrorSlot> slot, std::string path, Members members)
    : Reader(std::move(slot), std::move(path)), members_(std::move(members)) {}

// Runs through all members without stopping, so later duplicates overwrite earlier ones. With
// "ID", "id" and "Id" present, "id" finds the exact match, and "iD" finds "Id", the last folded
// one. The pointer refers into members_.
const Value* ObjectReader::find(std::string_view key) const {
    const Value* exact = nullptr;
    const Value* folded = nullptr;
    for (const auto& [k, v] : members_) {
        if (k == key) {
            exact = &v;
        } else if (equalFoldAscii(k, key)) {
            folded = &v;
        }
    }
    return exact ? exact : folded;
}

std::string ObjectReader::string(std::string_view key) { return decodeString(find(key), pathOf(key)); }
float ObjectReader::float32(std::string_view key) { return decodeFloat32(find(key), pathOf(key)); }
int64_t ObjectReader::int64(std::string_view key) { return decodeInt64(find(key), pathOf(key)); }
bool ObjectReader::boolean(std::string_view key) { return decodeBool(find(key), pathOf(key)); }
std::string ObjectReader::raw(std::string_view key) { return decodeRaw(find(key)); }
ObjectReader ObjectReader::object(std::string_view key) { return decodeObject(find(key), pathOf(key)); }
ArrayReader ObjectReader::array(std::string_view key) { return decodeArray(find(key), pathOf(key)); }

// ---- ArrayReader ----

ArrayReader::ArrayReader(std::shared_ptr<detail::ErrorSlot> slot, std::string path, std::vector<Value> items)
    : Reader(std::move(slot), std::move(path)), items_(std::move(items)) {}

std::string ArrayReader::itemPath(size_t i) const { return path_ + "[" + std::to_string(i) + "]"; }

// Unlike an absent member, an index past the end is not a zero value: at() throws
// std::out_of_range.
std::string ArrayReader::string(size_t i) { return decodeString(&items_.at(i), itemPath(i)); }
float ArrayReader::float32(size_t i) { return decodeFloat32(&items_.at(i), itemPath(i)); }
int64_t ArrayReader::int64(size_t i) { return decodeInt64(&items_.at(i), itemPath(i)); }
bool ArrayReader::boolean(size_t i) { return decodeBool(&items_.at(i), itemPath(i)); }
std::string ArrayReader::raw(size_t i) { return decodeRaw(&items_.at(i)); }
ObjectReader ArrayReader::object(size_t i) { return decodeObject(&items_.at(i), itemPath(i)); }
ArrayReader ArrayReader::array(size_t i) { return decodeArray(&items_.at(i), itemPath(i)); }

// ---- documents ----

Result<Value> parse(std::string_view text) {
    auto doc = std::make_shared<detail::Document>();
    // Copies the text into padded storage, so the caller's buffer need not outlive the call.
    doc->text = simdjson::padded_string(text);
    {
        // The on-demand reads below do not check what they skip, so the DOM
        // parser checks the whole document (syntax, UTF-8, numbers) first.
        simdjson::dom::parser validator;
        simdjson::dom::element root;
        if (auto e = validator.parse(doc->text).get(root)) return simdjsonError(e);
    }
    // Taken from the document's copy, not from `text`, since the Value's slice must stay inside
    // what the document owns.
    std::string_view all(doc->text.data(), doc->text.size());
    size_t start = all.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return simdjsonError(simdjson::EMPTY);
    std::string_view raw = trimRight(all.substr(start));
    Kind kind = kindOf(raw);
    // Moving the pointer leaves the Document where it is on the heap, so `raw` stays valid.
    return Access::make(std::move(doc), raw, kind);
}

Result<ObjectReader> openObject(const Value& value) {
    // Null is let through on purpose; decodeObject then turns it into a reader without members.
    if (value.kind() != Kind::Object && !value.isNull()) {
        return Error(std::string("json: the document is ") + kindName(value.kind()) + ", not an object");
    }
    auto slot = std::make_shared<detail::ErrorSlot>();
    // A temporary reader that only lends its decodeObject. Its empty path keeps a prefix out of
    // the members' names in messages.
    ObjectReader top(slot, "", {});
    ObjectReader out = top.decodeObject(&value, "");
    if (slot->first) return *slot->first;
    return out;
}

Result<ObjectReader> openObject(std::string_view text) {
    auto v = parse(text);
    if (!v) return v.error();
    return openObject(v.value());
}

Result<std::string> stringValue(const Value& value) {
    // Null is an error here, unlike in the readers, where it gives empty text.
    if (value.kind() != Kind::String) {
        return Error(std::string("json: the value is ") + kindName(value.kind()) + ", not a string");
    }
    auto doc = iterate(value);
    std::string_view s;
    if (auto e = doc.get_string().get(s)) return simdjsonError(e);
    return std::string(s);
}

Result<ArrayReader> openArray(std::string_view text) {
    auto v = parse(text);
    if (!v) return v.error();
    if (v.value().kind() != Kind::Array && !v.value().isNull()) {
        return Error(std::string("json: the document is ") + kindName(v.value().kind()) + ", not an array");
    }
    auto slot = std::make_shared<detail::ErrorSlot>();
    // decodeArray is protected in Reader; this function reaches it as a friend of ObjectReader, so
    // an ObjectReader serves here although the document is an array.
    ObjectReader top(slot, "", {});
    ArrayReader out = top.decodeArray(&v.value(), "");
    if (slot->first) return *slot->first;
    return out;
}

}  // namespace velmora::json
