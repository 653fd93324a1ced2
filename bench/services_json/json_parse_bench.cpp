// Parsing a 1 MiB JSON document into values in low memory, beside python3's json module on the
// same file, measured in the same run (python3 is started from here).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "runtime/services/json/json_exports.h"
#include "runtime/services/json/json_parser.h"
#include "tests/support/run_duskrend.h"

namespace {

// Records as a save or a server reply holds them: names, numbers, reals, flags, small lists.
const std::string& Document() {
    static const std::string text = [] {
        std::string t = "{\"records\":[";
        for (int i = 0; t.size() < (1u << 20) - 200; ++i) {
            t += i != 0 ? "," : "";
            t += "{\"id\":" + std::to_string(i * 7919) + ",\"name\":\"entry \\\"" + std::to_string(i) +
                 "\\\" caf\\u00e9\",\"score\":" + std::to_string(i * 0.37) +
                 ",\"flags\":[true,false,null],\"tags\":[\"alpha\",\"beta\",\"gamma\"],\"pos\":{\"x\":" +
                 std::to_string(i % 640) + ",\"y\":-" + std::to_string(i % 480) + "}}";
        }
        t += "]}";
        return t;
    }();
    return text;
}

const std::string& DocumentFile() {
    static const std::string path = [] {
        std::string name = (std::filesystem::temp_directory_path() / "duskrend-json-bench-XXXXXX").string();
        const int fd = mkstemp(name.data());
        if (fd < 0 || write(fd, Document().data(), Document().size()) != static_cast<ssize_t>(Document().size())) {
            std::fprintf(stderr, "cannot write %s\n", name.c_str());
            std::exit(1);
        }
        close(fd);
        std::atexit([] { std::filesystem::remove(DocumentFile()); });
        return name;
    }();
    return path;
}

void BM_JsonParse1MiB(benchmark::State& state) {
    const std::string& text = Document();
    JsonValue value;
    libjson::value_construct(&value);
    for (auto _ : state) {
        if (json_parse(&value, text.data(), text.size()) != 0) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(value.payload);
    }
    libjson::value_destroy(&value);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse1MiB)->Unit(benchmark::kMillisecond);

// python3's json.loads over the same bytes: the mean of 30 parses, as the time of one iteration.
void BM_Python3JsonLoads1MiB(benchmark::State& state) {
    static const char kScript[] =
        "import json, sys, time\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "json.loads(data)\n"
        "start = time.perf_counter()\n"
        "for _ in range(30): json.loads(data)\n"
        "print((time.perf_counter() - start) / 30)\n";
    for (auto _ : state) {
        const RunResult run = RunProgram("/usr/bin/python3", {"-c", kScript, DocumentFile()});
        if (run.exit_code != 0) {
            state.SkipWithError(("python3 failed: " + run.err).c_str());
            break;
        }
        state.SetIterationTime(std::strtod(run.out.c_str(), nullptr));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Document().size()));
}
BENCHMARK(BM_Python3JsonLoads1MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
