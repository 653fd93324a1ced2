#include "runtime/services/json/json_parser.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/crt/process_natives.h"
#include "runtime/memory/low_alloc.h"
#include "runtime/services/json/json_host_stack.h"

namespace {

constexpr uint64_t kMaxNumberToken = 63;

// A value being parsed, with the key it will be stored under when its container is an object.
// The slots of a container's elements follow the container's own slot on one host stack; when
// the container closes they move into a low-allocator block sized as growth by doubling would
// have left it, which spares the low area the intermediate blocks.
using Slot = JsonObjectEntry;

struct OpenContainer {
    uint32_t type;
    uint64_t first; // index of the first element slot; the container's own slot is first - 1
};

// The text of a string or key as it is decoded: host heap, 64 bytes at first, doubling.
class TextBuffer {
public:
    TextBuffer() = default;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    ~TextBuffer() { std::free(data_); }

    void reset() { size_ = 0; }
    bool append(const uint8_t* bytes, uint64_t count) {
        if (count >= capacity_ - size_ && !grow(count)) {
            return false;
        }
        std::memcpy(data_ + size_, bytes, count);
        size_ += count;
        return true;
    }
    bool append_code_point(uint32_t cp) {
        uint8_t bytes[4];
        uint64_t count = 0;
        if (cp < 0x80) {
            bytes[count++] = static_cast<uint8_t>(cp);
        } else if (cp < 0x800) {
            bytes[count++] = static_cast<uint8_t>(0xC0 | (cp >> 6));
            bytes[count++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            bytes[count++] = static_cast<uint8_t>(0xE0 | (cp >> 12));
            bytes[count++] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            bytes[count++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        } else {
            bytes[count++] = static_cast<uint8_t>(0xF0 | (cp >> 18));
            bytes[count++] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
            bytes[count++] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            bytes[count++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        }
        return append(bytes, count);
    }
    // The stored text ends at the first NUL, which a \u0000 escape may have put inside.
    char* low_copy() {
        data_[size_] = '\0';
        return json_copy_text(data_);
    }

private:
    bool grow(uint64_t count) {
        uint64_t capacity = capacity_ == 0 ? 64 : capacity_;
        while (count >= capacity - size_) {
            if (capacity > UINT64_MAX / 2) {
                return false;
            }
            capacity *= 2;
        }
        void* grown = std::realloc(data_, capacity);
        if (grown == nullptr) {
            return false;
        }
        data_ = static_cast<char*>(grown);
        capacity_ = capacity;
        return true;
    }

    char* data_ = nullptr;
    uint64_t size_ = 0;
    uint64_t capacity_ = 0;
};

// Bytes that a string copies as they are: not a quote, not a backslash, not below 0x20.
struct PlainBytes {
    bool plain[256];
    constexpr PlainBytes() : plain() {
        for (int c = 0x20; c < 256; ++c) {
            plain[c] = c != '"' && c != '\\';
        }
    }
};
constexpr PlainBytes kPlain;

int hex_digit(uint8_t c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Four hexadecimal digits at `p` (the caller checked that four bytes are there); -1 otherwise.
int32_t code_unit(const uint8_t* p) {
    int32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_digit(p[i]);
        if (digit < 0) {
            return -1;
        }
        unit = unit * 16 + digit;
    }
    return unit;
}

bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

bool is_number_byte(uint8_t c) {
    return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Whether a real token that the conversion found out of range is too large (rather than too
// small): the decimal exponent of its first significant digit decides, since such tokens lie
// beyond 1e308 or below 1e-324.
bool real_overflows(const char* token, uint64_t length) {
    uint64_t i = token[0] == '-' ? 1 : 0;
    int64_t magnitude = 0;
    bool significant = false;
    int64_t integer_digits = 0;
    for (; i < length && is_digit(static_cast<uint8_t>(token[i])); ++i) {
        significant = significant || token[i] != '0';
        integer_digits += significant ? 1 : 0;
    }
    if (significant) {
        magnitude = integer_digits - 1;
    } else if (i < length && token[i] == '.') {
        int64_t zeros = 0;
        for (++i; i < length && token[i] == '0'; ++i) {
            ++zeros;
        }
        magnitude = -(zeros + 1);
    }
    for (; i < length && token[i] != 'e' && token[i] != 'E'; ++i) {
    }
    int64_t exponent = 0;
    if (i < length) {
        ++i;
        const bool negative = i < length && token[i] == '-';
        i += (i < length && (token[i] == '-' || token[i] == '+')) ? 1 : 0;
        for (; i < length && is_digit(static_cast<uint8_t>(token[i])); ++i) {
            if (exponent < 1'000'000'000) {
                exponent = exponent * 10 + (token[i] - '0');
            }
        }
        exponent = negative ? -exponent : exponent;
    }
    return magnitude + exponent > 0;
}

class JsonParser {
public:
    JsonParser(const char* text, uint64_t length, uint64_t callback, uint64_t context)
        : begin_(reinterpret_cast<const uint8_t*>(text)), cursor_(begin_), end_(begin_ + length),
          callback_(callback), context_(context) {}
    JsonParser(const JsonParser&) = delete;
    JsonParser& operator=(const JsonParser&) = delete;

    ~JsonParser() {
        // Whatever is still here belongs to a failed parse.
        for (uint64_t i = 0; i < slots_.size(); ++i) {
            runtime_low_free(slots_[i].key);
            json_value_clear(&slots_[i].value);
        }
    }

    // The parsed value is moved to `result` on success.
    bool run(JsonValue* result) {
        if (!push_slot(nullptr) || !parse_document()) {
            return false;
        }
        skip_whitespace();
        if (cursor_ != end_) {
            return false;
        }
        *result = slots_[0].value;
        slots_.truncate(0);
        return true;
    }

    uint64_t offset() const { return static_cast<uint64_t>(cursor_ - begin_); }

private:
    void skip_whitespace() {
        while (cursor_ != end_ &&
               (*cursor_ == ' ' || *cursor_ == '\t' || *cursor_ == '\n' || *cursor_ == '\r')) {
            ++cursor_;
        }
    }

    // A null value with the root's callback and context, to be parsed into.
    bool push_slot(char* key) {
        Slot slot{};
        slot.key = key;
        slot.value.callback = callback_;
        slot.value.context = context_;
        if (!slots_.push(slot)) {
            runtime_low_free(key);
            return false;
        }
        return true;
    }

    JsonValue& current() { return slots_.top().value; }

    enum class Step { Failed, Finished, Opened };

    // The document: values and the structure around them, one byte decision at a time.
    bool parse_document() {
        for (;;) {
            const Step step = parse_value();
            if (step == Step::Failed) {
                return false;
            }
            if (step == Step::Opened) {
                continue; // the new container's first element slot wants its value
            }
            // Close containers and move to the next element until one is wanted or the
            // top-level value is done.
            for (;;) {
                if (open_.empty()) {
                    return true;
                }
                skip_whitespace();
                if (cursor_ == end_) {
                    return false;
                }
                const uint32_t type = open_.top().type;
                const uint8_t c = *cursor_++;
                if (c == ',') {
                    if (type == kJsonArray ? push_slot(nullptr) : parse_key()) {
                        break;
                    }
                    return false;
                }
                if (c != (type == kJsonArray ? ']' : '}') || !close_container()) {
                    return false;
                }
            }
        }
    }

    // One value into the top slot. A container that is not empty stays open with its first
    // element slot pushed.
    Step parse_value() {
        skip_whitespace();
        if (cursor_ == end_ || open_.size() + 1 > kJsonMaxDepth) {
            return Step::Failed;
        }
        const uint64_t left = static_cast<uint64_t>(end_ - cursor_);
        switch (*cursor_) {
        case '"': {
            ++cursor_;
            if (!parse_string()) {
                return Step::Failed;
            }
            current().type = kJsonString;
            current().payload = reinterpret_cast<uint64_t>(text_.low_copy());
            return Step::Finished;
        }
        case '[':
        case '{': {
            const uint32_t type = *cursor_++ == '[' ? kJsonArray : kJsonObject;
            if (!open_.push({type, slots_.size()})) {
                return Step::Failed;
            }
            skip_whitespace();
            if (cursor_ != end_ && *cursor_ == (type == kJsonArray ? ']' : '}')) {
                ++cursor_;
                return close_container() ? Step::Finished : Step::Failed;
            }
            const bool opened = type == kJsonArray ? push_slot(nullptr) : parse_key();
            return opened ? Step::Opened : Step::Failed;
        }
        case 't':
            if (left >= 4 && std::memcmp(cursor_, "true", 4) == 0) {
                cursor_ += 4;
                current().type = kJsonBoolean;
                current().payload = 1;
                return Step::Finished;
            }
            break;
        case 'f':
            if (left >= 5 && std::memcmp(cursor_, "false", 5) == 0) {
                cursor_ += 5;
                current().type = kJsonBoolean;
                current().payload = 0;
                return Step::Finished;
            }
            break;
        case 'n':
            if (left >= 4 && std::memcmp(cursor_, "null", 4) == 0) {
                cursor_ += 4;
                return Step::Finished;
            }
            break;
        default:
            break;
        }
        return parse_number() ? Step::Finished : Step::Failed;
    }

    // After '{' or ',' in an object: the key, the ':', and the element slot carrying the key.
    bool parse_key() {
        skip_whitespace();
        if (cursor_ == end_ || *cursor_ != '"') {
            return false;
        }
        ++cursor_;
        if (!parse_string()) {
            return false;
        }
        skip_whitespace();
        if (cursor_ == end_ || *cursor_ != ':') {
            return false;
        }
        ++cursor_;
        return push_slot(text_.low_copy());
    }

    // Moves the open container's element slots into its body and pops it; the container's own
    // slot becomes the finished value.
    bool close_container() {
        const OpenContainer container = open_.top();
        const uint64_t count = slots_.size() - container.first;
        const uint64_t capacity = json_capacity_for(count);
        JsonValue& value = slots_[container.first - 1].value;
        if (container.type == kJsonArray) {
            JsonArrayBody* body = json_new_array_body();
            if (body == nullptr) {
                return false;
            }
            if (count != 0) {
                body->items = static_cast<JsonValue*>(runtime_low_alloc(capacity * sizeof(JsonValue)));
                if (body->items == nullptr) {
                    runtime_low_free(body);
                    return false;
                }
                for (uint64_t i = 0; i < count; ++i) {
                    body->items[i] = slots_[container.first + i].value;
                }
            }
            body->count = count;
            body->capacity = capacity;
            value.type = kJsonArray;
            value.payload = reinterpret_cast<uint64_t>(body);
        } else {
            JsonObjectBody* body = json_new_object_body();
            if (body == nullptr) {
                return false;
            }
            if (count != 0) {
                body->entries = static_cast<JsonObjectEntry*>(
                    runtime_low_alloc(capacity * sizeof(JsonObjectEntry)));
                if (body->entries == nullptr) {
                    runtime_low_free(body);
                    return false;
                }
                std::memcpy(body->entries, &slots_[container.first], count * sizeof(JsonObjectEntry));
            }
            body->count = count;
            body->capacity = capacity;
            value.type = kJsonObject;
            value.payload = reinterpret_cast<uint64_t>(body);
        }
        slots_.truncate(container.first);
        open_.pop();
        return true;
    }

    // After the opening quote: the decoded text into text_, the cursor after the closing quote.
    bool parse_string() {
        text_.reset();
        for (;;) {
            const uint8_t* run = cursor_;
            while (cursor_ != end_ && kPlain.plain[*cursor_]) {
                ++cursor_;
            }
            if (!text_.append(run, static_cast<uint64_t>(cursor_ - run))) {
                return false;
            }
            if (cursor_ == end_) {
                return false;
            }
            const uint8_t c = *cursor_++;
            if (c == '"') {
                return true;
            }
            if (c != '\\' || cursor_ == end_) {
                return false; // a control byte, or input ending inside an escape
            }
            uint8_t plain = 0;
            switch (*cursor_++) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = 0x08; break;
            case 'f': plain = 0x0C; break;
            case 'n': plain = 0x0A; break;
            case 'r': plain = 0x0D; break;
            case 't': plain = 0x09; break;
            case 'u':
                if (!parse_unicode_escape()) {
                    return false;
                }
                continue;
            default:
                return false;
            }
            if (!text_.append(&plain, 1)) {
                return false;
            }
        }
    }

    // After "\u": one code unit, or a surrogate pair when a high surrogate is followed by
    // another "\u". Lone surrogates keep their three-byte form.
    bool parse_unicode_escape() {
        if (end_ - cursor_ < 4) {
            return false;
        }
        const int32_t unit = code_unit(cursor_);
        if (unit < 0) {
            return false;
        }
        cursor_ += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF && end_ - cursor_ >= 6 && cursor_[0] == '\\' &&
            cursor_[1] == 'u') {
            const int32_t low = code_unit(cursor_ + 2);
            if (low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            cursor_ += 6;
            return text_.append_code_point(0x10000 + (static_cast<uint32_t>(unit) - 0xD800) * 1024 +
                                           (static_cast<uint32_t>(low) - 0xDC00));
        }
        return text_.append_code_point(static_cast<uint32_t>(unit));
    }

    bool parse_number() {
        const uint8_t* start = cursor_;
        const uint8_t* p = cursor_;
        if (p != end_ && *p == '-') {
            ++p;
        }
        if (p == end_ || !is_digit(*p)) {
            return false;
        }
        bool real = false;
        while (p != end_ && is_number_byte(*p)) {
            real = real || *p == '.' || *p == 'e' || *p == 'E';
            ++p;
        }
        cursor_ = p;
        uint64_t length = static_cast<uint64_t>(p - start);
        if (length > kMaxNumberToken) {
            if (!real) {
                return false;
            }
            length = kMaxNumberToken;
        }
        const char* token = reinterpret_cast<const char*>(start);
        const char* token_end = token + length;
        JsonValue& value = current();
        if (real) {
            double number = 0;
            const auto [end, error] = std::from_chars(token, token_end, number);
            if (end != token_end) {
                return false;
            }
            if (error == std::errc::result_out_of_range) {
                // As the C library's conversion does: infinity beyond the largest double, zero
                // below the smallest, with the token's sign.
                const bool negative = token[0] == '-';
                number = real_overflows(token, length) ? HUGE_VAL : 0.0;
                number = negative ? -number : number;
            } else if (error != std::errc()) {
                return false;
            }
            value.type = kJsonReal;
            std::memcpy(&value.payload, &number, sizeof(number));
            return true;
        }
        if (token[0] == '-') {
            int64_t number = 0;
            const auto [end, error] = std::from_chars(token, token_end, number);
            if (end != token_end || (error != std::errc() && error != std::errc::result_out_of_range)) {
                return false;
            }
            value.type = kJsonInteger;
            value.payload = static_cast<uint64_t>(error == std::errc() ? number : INT64_MIN);
            return true;
        }
        uint64_t number = 0;
        const auto [end, error] = std::from_chars(token, token_end, number);
        if (end != token_end || (error != std::errc() && error != std::errc::result_out_of_range)) {
            return false;
        }
        number = error == std::errc() ? number : UINT64_MAX;
        value.type = number >= (1ull << 63) ? kJsonUnsigned : kJsonInteger;
        value.payload = number;
        return true;
    }

    const uint8_t* begin_;
    const uint8_t* cursor_;
    const uint8_t* end_;
    uint64_t callback_;
    uint64_t context_;
    JsonHostStack<Slot> slots_;
    JsonHostStack<OpenContainer> open_;
    TextBuffer text_;
};

} // namespace

uint32_t json_parse(JsonValue* value, const char* text, uint64_t length) {
    const uint64_t callback = value->callback;
    const uint64_t context = value->context;
    json_value_clear(value);
    uint64_t stopped_at = 0;
    if (text != nullptr) {
        JsonParser parser(text, length, callback, context);
        if (parser.run(value)) {
            return 0;
        }
        stopped_at = parser.offset();
    }
    json_value_clear(value);
    value->callback = callback;
    value->context = context;
    if (verbose_enabled()) {
        std::printf("Runtime: Json parse failed at byte %zu of %zu\n", static_cast<size_t>(stopped_at),
                    static_cast<size_t>(length));
    }
    return kJsonParseFailed;
}
