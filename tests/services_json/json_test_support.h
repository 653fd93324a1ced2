#pragma once
// Helpers of the JSON tests: parsing into an owned value, serialising, and a typed dump of a
// value tree that tests and the python3 cross-check compare.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/services/json/json_exports.h"
#include "runtime/services/json/json_parser.h"
#include "runtime/services/json/json_writer.h"

// A Value as the game holds one: constructed, and destroyed at scope end.
class OwnedValue {
public:
    OwnedValue() { libjson::value_construct(&value_); }
    ~OwnedValue() { libjson::value_destroy(&value_); }
    OwnedValue(const OwnedValue&) = delete;
    OwnedValue& operator=(const OwnedValue&) = delete;
    JsonValue* get() { return &value_; }
    JsonValue* operator->() { return &value_; }

private:
    JsonValue value_;
};

inline uint32_t ParseInto(JsonValue* value, std::string_view text) {
    return json_parse(value, text.data(), text.size());
}

// The text of toString (bare) or serialize (quoted), through a String as the game would.
inline std::string Serialized(JsonValue* value, bool bare = false) {
    JsonString out;
    libjson::string_construct(&out);
    if (bare) {
        libjson::value_to_string(value, &out);
    } else {
        libjson::value_serialize(value, &out);
    }
    std::string text = libjson::string_c_str(&out);
    libjson::string_destroy(&out);
    return text;
}

inline std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        hex += kDigits[static_cast<uint8_t>(c) >> 4];
        hex += kDigits[static_cast<uint8_t>(c) & 15];
    }
    return hex;
}

inline std::string TextOf(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// n, b0/b1, i<decimal>, u<decimal>, r<the double's 16 hex digits>, s<hex bytes>, [items],
// {k<hex key>:value,...}.
inline std::string TypedDump(const JsonValue* value) {
    switch (value->type) {
    case kJsonBoolean:
        return (value->payload & 0xFF) != 0 ? "b1" : "b0";
    case kJsonInteger:
        return "i" + std::to_string(static_cast<int64_t>(value->payload));
    case kJsonUnsigned:
        return "u" + std::to_string(value->payload);
    case kJsonReal: {
        char bits[17];
        std::snprintf(bits, sizeof(bits), "%016llx", static_cast<unsigned long long>(value->payload));
        return std::string("r") + bits;
    }
    case kJsonString:
        return "s" + Hex(TextOf(reinterpret_cast<const char*>(value->payload)));
    case kJsonArray: {
        std::string dump = "[";
        const auto* body = reinterpret_cast<const JsonArrayBody*>(value->payload);
        for (uint64_t i = 0; body != nullptr && i < body->count; ++i) {
            dump += (i != 0 ? "," : "") + TypedDump(&body->items[i]);
        }
        return dump + "]";
    }
    case kJsonObject: {
        std::string dump = "{";
        const auto* body = reinterpret_cast<const JsonObjectBody*>(value->payload);
        for (uint64_t i = 0; body != nullptr && i < body->count; ++i) {
            dump += (i != 0 ? ",k" : "k") + Hex(TextOf(body->entries[i].key)) + ":" +
                    TypedDump(&body->entries[i].value);
        }
        return dump + "}";
    }
    default:
        return "n";
    }
}
