/*
 * Scans a log line by line and keeps the text after the callback marker when the line is tagged
 * Info or Error. That text is split into id and message so that IsLayerVersionGapMessage can drop
 * the known gaps.
 */
#include "tests/vulkan/harness/layer_messages.h"

#include <sstream>
#include <string_view>

#include "tests/vulkan/harness/vulkan_harness.h"

namespace VulkanTest {

std::vector<std::string> LayerMessagesInLog(const std::string& log) {
    constexpr std::string_view kCallback = " DebugUtilsCallback: ";
    std::vector<std::string> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(kCallback);
        const bool level = line.find("<Info>") != std::string::npos ||
                           line.find("<Error>") != std::string::npos;
        if (at == std::string::npos || !level) {
            continue;
        }
        const std::string_view message = std::string_view(line).substr(at + kCallback.size());
        const size_t colon = message.find(": ");
        const std::string_view id = message.substr(0, colon);
        // Without a ": " the whole text counts as the id and the message is empty. Otherwise "A:
        // b: c" splits at the first separator into "A" and "b: c".
        const std::string_view text =
            colon == std::string_view::npos ? std::string_view{} : message.substr(colon + 2);
        if (!IsLayerVersionGapMessage(id, text)) {
            found.emplace_back(message);
        }
    }
    return found;
}

} // namespace VulkanTest
