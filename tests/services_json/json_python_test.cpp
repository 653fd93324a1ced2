// Parsed values against python3's json on texts both read alike: the same types and values
// (integers by width and sign, reals bit for bit, texts byte for byte), not the same text.
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/temp_folder.h"
#include "tests/services_json/json_document_generator.h"
#include "tests/services_json/json_test_support.h"
#include "tests/support/run_duskrend.h"

namespace {

// Prints the typed dump of each NUL-separated document, one line each.
constexpr char kPythonDump[] = R"(import json, struct, sys
class Obj(list): pass
def dump(v):
    if v is None: return 'n'
    if v is True: return 'b1'
    if v is False: return 'b0'
    if isinstance(v, int): return ('u%d' if v >= 2**63 else 'i%d') % v
    if isinstance(v, float): return 'r%016x' % struct.unpack('<Q', struct.pack('<d', v))[0]
    if isinstance(v, str): return 's' + v.encode('utf-8', 'surrogatepass').hex()
    if isinstance(v, Obj): return '{' + ','.join('k' + k.encode('utf-8', 'surrogatepass').hex() + ':' + dump(x) for k, x in v) + '}'
    return '[' + ','.join(dump(x) for x in v) + ']'
data = open(sys.argv[1], 'rb').read().split(b'\0')
for text in data[:-1]:
    print(dump(json.loads(text.decode('utf-8'), object_pairs_hook=Obj)))
)";

// Searches the PATH folders in order and returns the first python3 this process may execute, or an
// empty string if there is none. With PATH unset it looks in /usr/bin alone.
std::string FindPython() {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / "python3";
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// Our dumps are collected first, then one python3 run dumps all documents, and the two are
// compared line by line. Starting the interpreter once keeps 400 generated documents cheap.
TEST(JsonPythonCrossCheck, TypesAndValuesMatchPythonsJson) {
    const std::string python = FindPython();
    ASSERT_FALSE(python.empty()) << "python3 is needed for this test and was not found on PATH";
    // Fixed edge cases on which both sides agree. Integers stop at 18446744073709551615, because
    // Python's have no upper bound while ours saturate there.
    std::vector<std::string> documents = {
        R"({"a":[1,-2,3.5,"x\u00e9\ud83d\ude00"],"b":{"c":null,"d":true}})",
        "9223372036854775807", "9223372036854775808", "18446744073709551615",
        "-9223372036854775808", "1e400", "-1e-400", "0.1", "[1.0, 1e2, -0, -0.0]", "\"\\/\""};
    JsonDocumentGenerator generator(38);
    for (int i = 0; i < 400; ++i) {
        documents.push_back(generator.Document());
    }
    std::string joined;
    std::vector<std::string> ours;
    for (const std::string& text : documents) {
        // NUL can separate the documents because a raw NUL byte is not valid JSON. One follows the
        // last document too, so the script's split ends in an empty piece, which it drops.
        joined += text + '\0';
        OwnedValue value;
        ASSERT_EQ(ParseInto(value.get(), text), 0u) << text;
        ours.push_back(TypedDump(value.get()));
    }
    TempFolder folder;
    const auto script = folder.Write("dump.py", kPythonDump);
    const auto input = folder.Write("documents.bin", joined);
    const RunResult run = RunProgram(python, {script.string(), input.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // A dump holds no line break, as strings and keys are written in hex, so line i belongs to
    // document i.
    std::stringstream lines(run.out);
    std::string line;
    size_t i = 0;
    while (std::getline(lines, line)) {
        // Extra output lines would index past the end of ours, so this has to stop the test.
        ASSERT_LT(i, ours.size());
        EXPECT_EQ(ours[i], line) << documents[i];
        ++i;
    }
    // Catches the opposite case, where python3 printed fewer lines than there are documents.
    EXPECT_EQ(i, documents.size());
}

} // namespace
