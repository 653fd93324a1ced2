// The value model through the exports: construction, assignment, the readers and their
// fallback, strings, arrays and objects, and the allocator table.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/memory/low_alloc.h"
#include "tests/services_json/json_test_support.h"

namespace {

using namespace libjson;

// Follows a string through construct, read and destroy, first with a text and then with null and
// "". The two empty forms end in the same state, a null text pointer, and the readers answer for
// it with the shared empty text.
TEST(JsonStringTest, CopiesAndReadsTexts) {
    JsonString s;
    string_construct_text(&s, "abc");
    EXPECT_LT(reinterpret_cast<uint64_t>(s.text), kOneTiB);
    EXPECT_STREQ(string_c_str(&s), "abc");
    EXPECT_EQ(string_size(&s), 3u);
    EXPECT_EQ(*string_at(&s, 2), 'c');
    // At or beyond the length: the NUL of the one empty text.
    EXPECT_EQ(string_at(&s, 3), kJsonEmptyText);
    // The largest index must be compared with the length before it is added to the pointer, or the
    // sum would wrap around.
    EXPECT_EQ(string_at(&s, ~0ull), kJsonEmptyText);
    EXPECT_TRUE(string_equals(&s, "abc"));
    EXPECT_FALSE(string_equals(&s, "abcd"));
    // Null compares like an empty text, so it differs from "abc" here and equals the empty strings
    // in the loop below.
    EXPECT_FALSE(string_equals(&s, nullptr));
    string_destroy(&s);
    EXPECT_EQ(s.text, nullptr);
    // Null and empty texts are never kept in a block.
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
        // The string was destroyed before, so constructing it again loses no block.
        string_construct_text(&s, text);
        EXPECT_EQ(s.text, nullptr);
        EXPECT_STREQ(string_c_str(&s), "");
        EXPECT_EQ(string_size(&s), 0u);
        EXPECT_EQ(string_at(&s, 0), kJsonEmptyText);
        EXPECT_TRUE(string_equals(&s, nullptr));
        EXPECT_TRUE(string_equals(&s, ""));
        string_destroy(&s);
    }
}

// Pairs a constructor with a setter that must both lead to the same type and payload. The members
// are plain function pointers, which the lambdas in the table convert to because they capture
// nothing.
struct ScalarCase {
    const char* name;
    void (*construct)(JsonValue*);
    void (*set)(JsonValue*);
    uint32_t type;
    uint64_t payload;
};

void PrintTo(const ScalarCase& c, std::ostream* os) {
    *os << c.name;
}

class ScalarTest : public testing::TestWithParam<ScalarCase> {};

// The constructor runs on raw memory and the setter on a value that already owns a tree. The
// constructor must fill in every field, while the setter replaces type and payload and leaves the
// callback alone.
TEST_P(ScalarTest, ConstructorAndSetStoreTypeAndPayload) {
    JsonValue value;
    // Garbage in every byte makes a field the constructor forgets show up as 0xABABABAB and not as
    // a zero that happened to be there.
    std::memset(&value, 0xAB, sizeof(value));
    GetParam().construct(&value);
    EXPECT_EQ(value.type, GetParam().type);
    EXPECT_EQ(value.reserved, 0u);
    EXPECT_EQ(value.payload, GetParam().payload);
    EXPECT_EQ(value.callback, 0u);
    EXPECT_EQ(value.context, 0u);
    // set() on a value holding a tree frees the tree and keeps the callback.
    ASSERT_EQ(ParseInto(&value, R"({"a":["b"]})"), 0u);
    // Not the address of a function. It is just compared, so nothing may run between here and the
    // destroy that would call it, such as a reader asking for the wrong type.
    value.callback = 0x1234;
    GetParam().set(&value);
    EXPECT_EQ(value.type, GetParam().type);
    EXPECT_EQ(value.payload, GetParam().payload);
    EXPECT_EQ(value.callback, 0x1234u);
    value_destroy(&value);
}

// Copies the bytes of the double, since the payload holds its bit pattern and not a converted
// number: 0.5 gives 0x3fe0000000000000. memcpy avoids reading a double through a pointer to
// another type.
uint64_t Bits(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return bits;
}

// Any nonzero byte becomes 1 in a boolean, as 2 and 0x80 show. Setting just the type array or
// string leaves payload 0, with no body or text yet. Types 8, 9 and 0xFFFFFFFF are turned into
// null and are not stored as given.
INSTANTIATE_TEST_SUITE_P(
    Scalars, ScalarTest,
    testing::Values(
        ScalarCase{"null", [](JsonValue* v) { value_construct(v); }, [](JsonValue* v) { value_set_type(v, kJsonNull); }, kJsonNull, 0},
        ScalarCase{"boolean_true", [](JsonValue* v) { value_construct_boolean(v, 1); }, [](JsonValue* v) { value_set_boolean(v, 1); }, kJsonBoolean, 1},
        ScalarCase{"boolean_nonzero_byte", [](JsonValue* v) { value_construct_boolean(v, 2); }, [](JsonValue* v) { value_set_boolean(v, 0x80); }, kJsonBoolean, 1},
        ScalarCase{"boolean_false", [](JsonValue* v) { value_construct_boolean(v, 0); }, [](JsonValue* v) { value_set_boolean(v, 0); }, kJsonBoolean, 0},
        ScalarCase{"integer", [](JsonValue* v) { value_construct_integer(v, -5); }, [](JsonValue* v) { value_set_integer(v, -5); }, kJsonInteger, static_cast<uint64_t>(-5)},
        ScalarCase{"unsigned", [](JsonValue* v) { value_construct_unsigned(v, ~0ull); }, [](JsonValue* v) { value_set_unsigned(v, ~0ull); }, kJsonUnsigned, ~0ull},
        ScalarCase{"real", [](JsonValue* v) { value_construct_real(v, 0.5); }, [](JsonValue* v) { value_set_real(v, 0.5); }, kJsonReal, Bits(0.5)},
        ScalarCase{"type_array", [](JsonValue* v) { value_construct_type(v, kJsonArray); }, [](JsonValue* v) { value_set_type(v, kJsonArray); }, kJsonArray, 0},
        ScalarCase{"type_string", [](JsonValue* v) { value_construct_type(v, kJsonString); }, [](JsonValue* v) { value_set_type(v, kJsonString); }, kJsonString, 0},
        ScalarCase{"type_8_is_null", [](JsonValue* v) { value_construct_type(v, 8); }, [](JsonValue* v) { value_set_type(v, 8); }, kJsonNull, 0},
        ScalarCase{"type_9_is_null", [](JsonValue* v) { value_construct_type(v, 9); }, [](JsonValue* v) { value_set_type(v, 0xFFFFFFFF); }, kJsonNull, 0}),
    [](const auto& test) { return std::string(test.param.name); });

// A callback that records its call and supplies a prepared value (or null).
struct CallbackLog {
    int calls = 0;
    // Starts at a number that none of the checks expect, so a comparison passes only once the
    // callback has written the type it was asked for.
    uint32_t type = 99;
    const JsonValue* value = nullptr;
    // Borrowed from the test, which must keep the value alive while readers may return it. Null
    // makes the readers fall back to their defaults.
    const JsonValue* supply = nullptr;
};

// The context pointer is the CallbackLog given to value_set_null_access_callback, so the function
// needs no global state and each test can have a log of its own.
const JsonValue* RecordingCallback(uint32_t type, const JsonValue* value, void* context) {
    auto* log = static_cast<CallbackLog*>(context);
    ++log->calls;
    log->type = type;
    log->value = value;
    return log->supply;
}

// The defaults for strings, members and items are shared objects, which is why they are compared
// by address. The values here are scalars that own no block, so none of them needs a destroy.
TEST(JsonReaderTest, WrongTypeWithoutCallbackGivesTheDefaults) {
    JsonValue real;
    value_construct_real(&real, 2.5);
    // The real is not rounded or cut to 2: a type mismatch gives 0 whatever the value holds.
    EXPECT_EQ(value_get_integer(&real), 0);
    JsonValue integer;
    value_construct_integer(&integer, 7);
    EXPECT_FALSE(value_get_boolean(&integer));
    EXPECT_EQ(value_get_string(&integer), &json_empty_string);
    EXPECT_EQ(value_member(&integer, "a"), &json_null_value);
    EXPECT_EQ(value_item(&integer, 0), &json_null_value);
    EXPECT_EQ(value_count(&integer), 0u);
    EXPECT_TRUE(value_is_set(&integer));
    JsonValue null;
    value_construct(&null);
    EXPECT_FALSE(value_is_set(&null));
    // Unsigned and integer share the reader; the bits are not converted.
    JsonValue big;
    value_construct_unsigned(&big, ~0ull);
    // All 64 bits set read as a signed number are -1, so a caller that expects large unsigned
    // numbers has to check the type first.
    EXPECT_EQ(value_get_integer(&big), -1);
}

// Goes through the fallback in order: no call for a member that exists, a call for a missing one,
// and a call when a reader asks for a type the value does not have. The log shows which type was
// asked for and on which value.
TEST(JsonReaderTest, TheCallbackSuppliesWhatTheValueLacks) {
    CallbackLog log;
    OwnedValue value;
    ASSERT_EQ(ParseInto(value.get(), R"({"n":5,"list":[true]})"), 0u);
    // Set after the parse, so the root alone has it. The list member keeps the empty callback it
    // was parsed with, which the check near the end depends on.
    value_set_null_access_callback(value.get(), RecordingCallback, &log);
    // Found members do not call it.
    const JsonValue* n = value_member(value.get(), "n");
    EXPECT_EQ(value_get_integer(n), 5);
    EXPECT_EQ(log.calls, 0);
    // A missing member: called with type null and this value; null result: json_null_value.
    EXPECT_EQ(value_member(value.get(), "missing"), &json_null_value);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.type, kJsonNull);
    EXPECT_EQ(log.value, value.get());
    // A null key is treated as a missing member and also goes through the callback.
    EXPECT_EQ(value_member(value.get(), nullptr), &json_null_value);
    EXPECT_EQ(log.calls, 2);
    // A supplied value is handed on; the reader takes from it what it asks for.
    JsonValue supply;
    value_construct_integer(&supply, 42);
    log.supply = &supply;
    EXPECT_EQ(value_member(value.get(), "missing"), &supply);
    // The value is an object, so the integer reader asks the callback and then reads 42 from what
    // it supplies.
    EXPECT_EQ(value_get_integer(value.get()), 42);
    EXPECT_EQ(log.type, kJsonInteger);
    EXPECT_FALSE(value_get_boolean(value.get())); // supplied value is no boolean
    EXPECT_EQ(log.type, kJsonBoolean);
    EXPECT_EQ(value_get_string(value.get()), &json_empty_string);
    EXPECT_EQ(log.type, kJsonString);
    // The parsed items carry the callback set before parsing only; this one was set after.
    const JsonValue* list = value_member(value.get(), "list");
    EXPECT_TRUE(value_get_boolean(value_item(list, 0)));
    const int before = log.calls;
    // Index 1 is past the single item. log.supply still points to the 42, so getting
    // json_null_value shows that the list did not ask the root's callback.
    EXPECT_EQ(value_item(list, 1), &json_null_value);
    EXPECT_EQ(log.calls, before);
    JsonValue text;
    JsonString hello;
    string_construct_text(&hello, "hello");
    // Text has to hold its own copy of the characters, since hello and text are both destroyed at
    // the end.
    value_construct_string(&text, &hello);
    log.supply = &text;
    EXPECT_STREQ(string_c_str(value_get_string(value.get())), "hello");
    string_destroy(&hello);
    value_destroy(&text);
}

TEST(JsonValueTest, SetStringFromItsOwnStringKeepsTheText) {
    OwnedValue value;
    ASSERT_EQ(ParseInto(value.get(), R"("keep me")"), 0u);
    // The argument is the value's own string, so the new text must be copied before the old one is
    // freed; the other order would read freed memory.
    value_set_string(value.get(), value_get_string(value.get()));
    EXPECT_EQ(Serialized(value.get(), true), "keep me");
    JsonString empty;
    string_construct(&empty);
    // An empty string still makes the value a string, but with payload 0 and no block. The type
    // alone tells it from null.
    value_set_string(value.get(), &empty);
    EXPECT_EQ(value->type, kJsonString);
    EXPECT_EQ(value->payload, 0u);
}

TEST(JsonValueTest, CopiesAreDeepAndIndependent) {
    OwnedValue source;
    ASSERT_EQ(ParseInto(source.get(), R"({"a":[1,"two",{"b":null}],"c":"d"})"), 0u);
    // Both numbers are just compared and must not be called. The reads below therefore ask for
    // members and items that exist, so that no fallback is triggered.
    source->callback = 0x10;
    source->context = 0x20;
    JsonValue copy;
    value_construct_copy(&copy, source.get());
    EXPECT_EQ(TypedDump(&copy), TypedDump(source.get()));
    EXPECT_EQ(copy.callback, 0x10u);
    EXPECT_EQ(copy.context, 0x20u);
    // Equal dumps with different payloads mean that the copy has a body of its own and does not
    // share the source's.
    EXPECT_NE(copy.payload, source->payload);
    // Changing the copy leaves the source alone.
    JsonObject* object = value_refer_object(&copy);
    JsonString key;
    string_construct_text(&key, "c");
    // object_member returns a pointer into the copy's entry block, so this replaces "d" in place.
    // If the text or body were shared, the source's dump below would change as well.
    value_set_integer(object_member(object, &key), 3);
    EXPECT_EQ(Serialized(&copy), R"({"a":[1,"two",{"b":null}],"c":3})");
    EXPECT_EQ(Serialized(source.get()), R"({"a":[1,"two",{"b":null}],"c":"d"})");
    // Assignment takes the source's callback too; assigning a value its own self does nothing.
    JsonValue target;
    value_construct_integer(&target, 1);
    // Returns its first argument, as an assignment operator would, and the integer that was there
    // is replaced together with its callback.
    EXPECT_EQ(value_assign(&target, source.get()), &target);
    EXPECT_EQ(target.callback, 0x10u);
    EXPECT_EQ(TypedDump(&target), TypedDump(source.get()));
    const uint64_t payload = target.payload;
    // Without a check for the same value, freeing the old tree first would destroy the source of
    // the copy.
    value_set_value(&target, &target);
    EXPECT_EQ(target.payload, payload);
    // A value set from a member of its own tree.
    value_set_value(&target, value_item(value_member(&target, "a"), 2));
    EXPECT_EQ(Serialized(&target), R"({"b":null})");
    string_destroy(&key);
    value_destroy(&copy);
    value_destroy(&target);
}

// value_refer_object turns whatever the value holds into an object and returns a view of it.
// Called again it returns the same address and keeps the members.
TEST(JsonValueTest, ReferObjectMakesAnObjectWithBody) {
    JsonValue value;
    value_construct_integer(&value, 3);
    // The returned object is the payload field itself, seen as a JsonObject. It lives and dies
    // with the value, so value_destroy frees its body and no object_destroy is called on it.
    JsonObject* object = value_refer_object(&value);
    EXPECT_EQ(value.type, kJsonObject);
    ASSERT_NE(object->body, nullptr);
    EXPECT_EQ(reinterpret_cast<uint64_t>(object), reinterpret_cast<uint64_t>(&value.payload));
    JsonString key;
    string_construct_text(&key, "k");
    value_set_boolean(object_member(object, &key), 1);
    // Already an object: kept as it is.
    EXPECT_EQ(value_refer_object(&value), object);
    EXPECT_EQ(Serialized(&value), R"({"k":true})");
    // An object value without a body gets one.
    JsonValue bare;
    // Has the object type but payload 0. It can be serialised like this, as {}, and gets a body
    // once value_refer_object is called on it.
    value_construct_type(&bare, kJsonObject);
    EXPECT_EQ(bare.payload, 0u);
    EXPECT_EQ(Serialized(&bare), "{}");
    EXPECT_NE(value_refer_object(&bare)->body, nullptr);
    string_destroy(&key);
    value_destroy(&value);
    value_destroy(&bare);
}

// A lookup of a missing key inserts it with a null value, so it changes the object. Returned
// pointers lead into the entry block and hold only until the next growth moves that block.
TEST(JsonObjectTest, MemberFindsTheFirstKeyOrInserts) {
    JsonObject object;
    object_construct(&object);
    ASSERT_NE(object.body, nullptr);
    EXPECT_EQ(object.body->capacity, 0u);
    JsonString a;
    JsonString empty;
    string_construct_text(&a, "a");
    string_construct(&empty);
    JsonValue* first = object_member(&object, &a);
    EXPECT_EQ(first->type, kJsonNull);
    value_set_integer(first, 1);
    // Comparing with first is valid because the second lookup found the key and inserted nothing,
    // so the block has not moved.
    EXPECT_EQ(object_member(&object, &a), first);
    // The empty key is stored as null and found again.
    JsonValue* by_empty = object_member(&object, &empty);
    EXPECT_EQ(object.body->entries[1].key, nullptr);
    EXPECT_EQ(object_member(&object, &empty), by_empty);
    EXPECT_EQ(object.body->count, 2u);
    // Growth: 4, then doubling; the entry block moves.
    for (int i = 0; i < 5; ++i) {
        JsonString key;
        string_construct_text(&key, ("k" + std::to_string(i)).c_str());
        object_member(&object, &key);
        string_destroy(&key);
    }
    EXPECT_EQ(object.body->count, 7u);
    EXPECT_EQ(object.body->capacity, 8u);
    // Copies keep the keys, the empty one as null.
    JsonObject copy;
    object_construct_copy(&copy, &object);
    EXPECT_EQ(copy.body->count, 7u);
    EXPECT_EQ(copy.body->capacity, 8u);
    EXPECT_EQ(copy.body->entries[1].key, nullptr);
    EXPECT_STREQ(copy.body->entries[6].key, "k4");
    // Same text at another address: keys are copied one by one, so either object can be destroyed
    // without touching the other.
    EXPECT_NE(copy.body->entries[6].key, object.body->entries[6].key);
    // An object with a repeated key (parsed) answers the first.
    OwnedValue parsed;
    ASSERT_EQ(ParseInto(parsed.get(), R"({"a":1,"a":2})"), 0u);
    EXPECT_EQ(value_get_integer(value_member(parsed.get(), "a")), 1);
    // Views the value's payload as a JsonObject, the same layout value_refer_object relies on.
    // Both ways of looking up must agree on the first of two equal keys, which the parser keeps
    // both.
    EXPECT_EQ(value_get_integer(object_member(reinterpret_cast<JsonObject*>(&parsed->payload), &a)), 1);
    // A missing body is made on first use.
    JsonObject none{nullptr};
    EXPECT_NE(object_member(&none, &a), &json_spare_value);
    EXPECT_NE(none.body, nullptr);
    object_destroy(&none);
    object_destroy(&object);
    EXPECT_EQ(object.body, nullptr);
    object_destroy(&copy);
    string_destroy(&a);
}

// Builds one array by single pushes and then uses it for the cases where the pushed value lies
// inside the array that grows.
TEST(JsonArrayTest, PushBackCopiesAndGrowsByDoubling) {
    JsonArray array;
    array_construct(&array);
    JsonValue item;
    value_construct_integer(&item, 0);
    // Capacity after each push: the first makes a block of 4, the fifth doubles it to 8 and the
    // ninth to 16.
    const uint64_t expected_capacity[] = {4, 4, 4, 4, 8, 8, 8, 8, 16};
    for (int i = 0; i < 9; ++i) {
        value_set_integer(&item, i);
        array_push_back(&array, &item);
        EXPECT_EQ(array.body->count, static_cast<uint64_t>(i + 1));
        EXPECT_EQ(array.body->capacity, expected_capacity[i]);
    }
    // Pushing one of its own items, whose block the growth moves.
    for (int i = 0; i < 8; ++i) {
        array_push_back(&array, &array.body->items[0]);
    }
    JsonValue whole;
    // Copies the array, which is why array and whole are destroyed separately at the end.
    value_construct_array(&whole, &array);
    EXPECT_EQ(Serialized(&whole), "[0,1,2,3,4,5,6,7,8,0,0,0,0,0,0,0,0]");
    // Pushing a value holding this very array appends the array as it was.
    JsonArray* inner = reinterpret_cast<JsonArray*>(&whole.payload);
    // The pushed value owns the array it is pushed to. It must be copied before the item is added,
    // or the array would contain itself and serialising it would not end.
    array_push_back(inner, &whole);
    EXPECT_EQ(Serialized(&whole),
              "[0,1,2,3,4,5,6,7,8,0,0,0,0,0,0,0,0,[0,1,2,3,4,5,6,7,8,0,0,0,0,0,0,0,0]]");
    // Copies of arrays and of bodiless arrays.
    JsonArray copy;
    array_construct_copy(&copy, inner);
    // 17 items plus the nested copy make 18, which fit in the block of 32. The copy has the same
    // capacity as its source, not one cut to the count.
    EXPECT_EQ(copy.body->count, 18u);
    EXPECT_EQ(copy.body->capacity, 32u);
    // An array whose body pointer is null. Copying it or making a value from it gives an empty
    // body, and pushing to it creates the body first.
    JsonArray none{nullptr};
    JsonArray from_none;
    array_construct_copy(&from_none, &none);
    ASSERT_NE(from_none.body, nullptr);
    EXPECT_EQ(from_none.body->count, 0u);
    JsonValue from_bodiless;
    value_construct_array(&from_bodiless, &none);
    EXPECT_NE(from_bodiless.payload, 0u);
    EXPECT_EQ(Serialized(&from_bodiless), "[]");
    array_push_back(&none, &item);
    EXPECT_EQ(none.body->count, 1u);
    // inner is left out on purpose: it is the payload of whole, whose value_destroy frees that
    // body, and destroying it here too would hand the same array to two owners.
    for (JsonArray* a : {&array, &copy, &none, &from_none}) {
        array_destroy(a);
        EXPECT_EQ(a->body, nullptr);
    }
    value_destroy(&whole);
    value_destroy(&from_bodiless);
}

// Initializer and allocator are objects that the caller provides and the constructors fill in.
// Each starts with content the constructor has to replace, so a constructor that does nothing
// would be noticed.
TEST(JsonLifecycleTest, InitializerAndAllocatorObjects) {
    JsonInitializer init{0xFFFF};
    initializer_construct(&init);
    EXPECT_EQ(init.field, 0u);
    // The address 0x1 cannot be read, so a result of 0 without a crash shows that initialize does
    // not look at its parameter.
    EXPECT_EQ(initializer_initialize(&init, reinterpret_cast<const void*>(0x1)), 0);
    JsonMemAllocator allocator{nullptr};
    mem_allocator_construct(&allocator);
    ASSERT_EQ(allocator.table, json_mem_allocator_base_table());
    // The table's allocate and deallocate give low blocks; the destructors free nothing.
    using Allocate = void* (*)(JsonMemAllocator*, uint64_t);
    using Deallocate = void (*)(JsonMemAllocator*, void*);
    using Destroy = void (*)(JsonMemAllocator*);
    // Calls through the table slot with the object as first argument, as a virtual call would. The
    // order of the slots is therefore part of the interface: 0 and 1 destroy, 2 allocates, 3
    // deallocates.
    void* block = reinterpret_cast<Allocate>(allocator.table[2])(&allocator, 100);
    ASSERT_NE(block, nullptr);
    EXPECT_LT(reinterpret_cast<uint64_t>(block), kOneTiB);
    reinterpret_cast<Deallocate>(allocator.table[3])(&allocator, block);
    reinterpret_cast<Destroy>(allocator.table[0])(&allocator);
    // The allocator is a local variable, so a slot that freed the object's memory would corrupt
    // the heap. The table pointer must also be unchanged after both calls.
    reinterpret_cast<Destroy>(allocator.table[1])(&allocator);
    EXPECT_EQ(allocator.table, json_mem_allocator_base_table());
}

} // namespace
