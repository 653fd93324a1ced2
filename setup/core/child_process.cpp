/*
 * Starts a child program, cuts its joined output into lines as it arrives, and passes each line to
 * the log and the optional capture. Bytes after the last line feed wait in a buffer until the rest
 * of their line comes or the output ends. The output is read to its end before the child is waited
 * for, and an exception on the way ends the child first.
 */
#include "setup/core/child_process.h"

#include "platform/child_process.h"
#include "setup/core/setup_error.h"
#include "setup/core/text.h"

namespace setup {

namespace {

// Limits one read, not the length of a line; longer lines collect in the pending buffer.
constexpr size_t kReadChunk = 4096;

// Backslashes are counted and written only once the next character is known, because their number
// depends on it. One backslash before a quote becomes three and then the quote; "C:\my dir\" gets
// a second backslash only at its end.
void append_quoted(std::string& out, const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
        out += arg;
        return;
    }
    out.push_back('"');
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and the quote escaped; others stay.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    // Doubled so that the last one does not escape the closing quote.
    out.append(2 * backslashes, '\\');
    out.push_back('"');
}

} // namespace

std::string command_line_of(const std::vector<std::string>& args) {
    std::string line;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) {
            line.push_back(' ');
        }
        append_quoted(line, args[i]);
    }
    return line;
}

// Decoding works on a whole line, so a character split between two reads is complete again here.
void forward_child_line(const ChildLineContext& context, std::string_view bytes) {
    std::string line = valid_utf8(bytes);
    while (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    context.log("  " + line);
    if (context.capture != nullptr) {
        context.capture->append(line).push_back('\n');
    }
}

uint32_t run_child(const std::vector<std::string>& args, const std::string& folder,
                   const LineCallback& log, std::string* capture) {
    Platform::ChildProcess child;
    if (args.empty() || Platform::StartChildWithJoinedOutput(args, folder, child) != 0) {
        throw_setup_error("cannot start " + command_line_of(args));
    }
    const ChildLineContext context{log, capture};
    std::string pending;
    char chunk[kReadChunk];
    try {
        int64_t got;
        // A failing read ends the output as if the child had finished writing.
        while ((got = Platform::ReadFile(child.output, chunk, sizeof(chunk))) > 0) {
            // Only the new bytes are searched: a long line costs no repeated scans.
            size_t search_from = pending.size();
            pending.append(chunk, static_cast<size_t>(got));
            // With "ab" pending and "c\nd" read, the search starts at 2 and finds the line feed at
            // 3; "abc" is forwarded, start becomes 4, and "d" stays for the next read.
            size_t start = 0;
            for (size_t end; (end = pending.find('\n', search_from)) != std::string::npos;) {
                forward_child_line(context, std::string_view{pending}.substr(start, end - start));
                start = search_from = end + 1;
            }
            // Erased only after the loop, since start and search_from are offsets into the
            // unshortened buffer.
            pending.erase(0, start);
        }
        // A last line without a line feed is still reported.
        if (!pending.empty()) {
            forward_child_line(context, pending);
        }
    } catch (...) {
        // The run is abandoned: no child may go on working, or stay unreaped.
        Platform::CloseFileHandle(child.output);
        Platform::KillChild(child.process);
        Platform::WaitForChild(child.process);
        throw;
    }
    Platform::CloseFileHandle(child.output);
    const int64_t code = Platform::WaitForChild(child.process);
    // A failed wait counts as exit code 1, so it cannot pass for success.
    return code < 0 ? 1u : static_cast<uint32_t>(code);
}

} // namespace setup
