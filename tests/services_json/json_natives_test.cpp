// The library's export table: every row is the mangled name of the member it serves, found
// through its NID in libSceJson2 only, and the binder reaches it.
#include <cxxabi.h>
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/nid.h"
#include "runtime/binder/library_table.h"
#include "runtime/binder/native_imports.h"
#include "runtime/crt/runtime_capabilities.h"
#include "runtime/services/json/json_exports.h"

namespace {

// Turns a mangled symbol into its C++ signature. A name that does not demangle comes back as a
// marker holding the symbol, so the comparison fails with a readable message.
std::string Demangled(const char* symbol) {
    int status = 0;
    // With no buffer passed in, the result is allocated with malloc and belongs to the caller,
    // hence the free below. On failure it is null, which free accepts.
    char* text = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    std::string result = status == 0 ? text : std::string("<not mangled: ") + symbol + ">";
    std::free(text);
    return result;
}

// The members the game calls, as C++ writes their signatures, in table order.
const char* const kMembers[] = {
    "Initializer::Initializer()",
    "Initializer::~Initializer()",
    "Initializer::initialize(sce::Json::InitParameter const*)",
    "MemAllocator::MemAllocator()",
    "MemAllocator::~MemAllocator()",
    "MemAllocator::notifyError(int, unsigned long, void*)",
    "String::String()",
    "String::String(char const*)",
    "String::~String()",
    "String::c_str() const",
    "String::size() const",
    "String::length() const",
    "String::at(unsigned long) const",
    "String::operator==(char const*) const",
    "Value::Value()",
    "Value::Value(bool)",
    "Value::Value(long)",
    "Value::Value(unsigned long)",
    "Value::Value(double)",
    "Value::Value(sce::Json::String const&)",
    "Value::Value(sce::Json::ValueType)",
    "Value::Value(sce::Json::Array const&)",
    "Value::Value(sce::Json::Object const&)",
    "Value::Value(sce::Json::Value const&)",
    "Value::~Value()",
    "Value::clear()",
    "Value::set(sce::Json::ValueType)",
    "Value::set(bool)",
    "Value::set(long)",
    "Value::set(unsigned long)",
    "Value::set(double)",
    "Value::set(sce::Json::String const&)",
    "Value::set(sce::Json::Value const&)",
    "Value::operator=(sce::Json::Value const&)",
    "Value::setNullAccessCallBack(sce::Json::Value const& (*)(sce::Json::ValueType, sce::Json::Value const*, void*), void*)",
    "Value::referObject()",
    "Value::operator bool() const",
    "Value::count() const",
    "Value::getBoolean() const",
    "Value::getInteger() const",
    "Value::getString() const",
    "Value::operator[](char const*) const",
    "Value::operator[](unsigned long) const",
    "Value::toString(sce::Json::String&) const",
    "Value::serialize(sce::Json::String&)",
    "Parser::parse(sce::Json::Value&, char const*, unsigned long)",
    "Array::Array()",
    "Object::Object()",
    "Array::Array(sce::Json::Array const&)",
    "Object::Object(sce::Json::Object const&)",
    "Array::~Array()",
    "Object::~Object()",
    "Array::push_back(sce::Json::Value const&)",
    "Object::operator[](sce::Json::String const&)",
};

// Compares by position, so a row added to the table needs its signature at the same index in
// kMembers.
TEST(JsonNativeTableTest, RowsAreTheMangledMembersInOrder) {
    size_t count = 0;
    const LibraryTableRow* rows = json_native_table(&count);
    // Must stop the test on a mismatch, because the loop uses the table's count to index kMembers.
    ASSERT_EQ(count, std::size(kMembers));
    std::set<void*> functions;
    for (size_t i = 0; i < count; ++i) {
        // Constructor variants such as C1 and C2 demangle to the same text, so this checks the
        // signature and not the exact symbol.
        EXPECT_EQ(Demangled(rows[i].symbol), std::string("sce::Json::") + kMembers[i]) << i;
        EXPECT_NE(rows[i].function, nullptr) << rows[i].symbol;
        functions.insert(rows[i].function);
    }
    // 54 rows must give 53 distinct addresses. A second pair sharing a function, such as a row
    // pasted with its neighbour's pointer, would give 52 and fail.
    EXPECT_EQ(functions.size(), count - 1); // size and length share one function
}

// Asks for each row twice, from the library's own lookup and through the binder, and both must
// give the table's pointer.
TEST(JsonNativeTableTest, LookupTakesFullNamesOfLibSceJson2ThroughTheBinder) {
    set_runtime_capabilities(1); // native binding on
    size_t count = 0;
    const LibraryTableRow* rows = json_native_table(&count);
    for (size_t i = 0; i < count; ++i) {
        // An import name is the NID, a '#' and the library, so the same NID can be tried against
        // several libraries.
        const std::string nid = nid_from_symbol_name(rows[i].symbol);
        EXPECT_EQ(lookup_json_natives((nid + "#libSceJson2").c_str()), rows[i].function) << rows[i].symbol;
        EXPECT_EQ(resolve_native_import((nid + "#libSceJson2").c_str(), false), rows[i].function);
        // libSceJson is a prefix of libSceJson2, so a lookup that compared only the start of the
        // library name would fail here.
        EXPECT_EQ(lookup_json_natives((nid + "#libSceJson").c_str()), nullptr);
        EXPECT_EQ(lookup_json_natives((nid + "#libkernel").c_str()), nullptr);
    }
    // A null name must be answered with null, not read.
    EXPECT_EQ(lookup_json_natives(nullptr), nullptr);
}

// NIDs of a few members, computed from their mangled names apart from the runtime's own code.
TEST(JsonNativeTableTest, NidsOfMangledNames) {
    // Pairs a literal NID with the address it must resolve to, held as void* to match the lookup's
    // result.
    struct Known {
        const char* nid;
        void* function;
    };
    const Known known[] = {
        {"UeuWT+yNdCQ", reinterpret_cast<void*>(&libjson::value_construct_boolean)},
        {"S5JxQnoGF3E", reinterpret_cast<void*>(&libjson::parser_parse)},
        {"DIxvoy7Ngvk", reinterpret_cast<void*>(&libjson::value_get_integer)},
        {"Xbl-LYVFNEE", reinterpret_cast<void*>(&libjson::value_set_null_access_callback)},
        {"EUH+EmT-v9E", reinterpret_cast<void*>(&libjson::string_size)},
    };
    // The test above derives its NIDs with nid_from_symbol_name, so an error in that function
    // could agree with itself. These literals do not pass through it, and they also pin the exact
    // mangled spelling of five members.
    for (const Known& k : known) {
        EXPECT_EQ(lookup_json_natives((std::string(k.nid) + "#libSceJson2").c_str()), k.function) << k.nid;
    }
}

} // namespace
