#pragma once
// The validation layer's lines in the GPU log of a child duskrend process.
#include <string>
#include <vector>

namespace VulkanTest {

// The layer's warnings and errors in a GPU log, version-gap messages left out. The messenger
// logs warnings at level Info and errors at level Error.
std::vector<std::string> LayerMessagesInLog(const std::string& log);

} // namespace VulkanTest
