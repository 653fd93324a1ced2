/*
 * Pins tests to the lavapipe driver and collects what Vulkan reports while they run. LavapipeTest
 * sets the environment before its subclass hook runs, so that the loader finds the driver when the
 * hook creates an instance. ValidationWatch receives messages either from the process-wide
 * observer or from its own messenger, and both paths meet in Record, which filters them.
 * ObjectNameRecorder swaps an entry in the global dispatch table for as long as it lives.
 */
#include "tests/vulkan/harness/vulkan_harness.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/fresh_process.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace VulkanTest {
namespace {

struct VersionGap {
    std::string_view message_id; // empty: any
    std::string_view text;       // a part of the message
};

// Keep this list to what the 1.3.239 layer cannot know; every other message is a fault.
constexpr std::array kVersionGaps{
    // Structures added after the layer was built, chained into pNext.
    VersionGap{"", "unknown VkStructureType"},
    // Driver extensions newer than the layer.
    VersionGap{"", "is not supported by this layer"},
};

} // namespace

// An unset or empty variable falls back to the built-in path.
const char* LavapipeIcd() {
    const char* icd = std::getenv("DUSKREND_TEST_LAVAPIPE_ICD");
    return icd != nullptr && *icd != '\0' ? icd : kLavapipeIcd;
}

void PinLavapipe() {
    const char* icd = LavapipeIcd();
    ASSERT_TRUE(std::filesystem::exists(icd))
        << "lavapipe is not installed (" << icd
        << "); install mesa-vulkan-drivers from bookworm-backports";
    // The final 1 replaces a driver already set in the environment, while the 0 in the call below
    // keeps a value chosen outside.
    setenv("VK_ICD_FILENAMES", icd, 1);
    // lavapipe's AVX-512 code crashes while sampling images, and its subgroup width follows the
    // host's vector width: AVX2 code keeps every test device alike (8-lane subgroups).
    setenv("GALLIUM_OVERRIDE_CPU_CAPS", "avx", 0);
}

void LavapipeTest::SetUp() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PinLavapipe();
    // A failed ASSERT returns from PinLavapipe alone, so SetUp has to check for it before going
    // on.
    if (HasFatalFailure()) {
        return;
    }
    pinned_ = true;
    SetUpOnLavapipe();
}

// gtest calls TearDown even after a fatal failure in SetUp, so pinned_ keeps the subclass hook
// from running when its set-up counterpart never started.
void LavapipeTest::TearDown() {
    if (pinned_) {
        TearDownOnLavapipe();
    }
}

void LavapipeTest::RunInFreshProcess(const std::function<void()>& body) {
    TestSupport::RunInFreshProcess([&] {
        body();
        // TearDown is part of the work handed to the fresh process, so the subclass hook runs
        // there too, after body.
        TearDown();
    });
}

bool IsLayerVersionGapMessage(std::string_view message_id, std::string_view message) {
    for (const VersionGap& gap : kVersionGaps) {
        // Both parts of an entry must match: the id exactly, unless the entry leaves it empty, and
        // the text anywhere in the message.
        if ((gap.message_id.empty() || message_id == gap.message_id) &&
            message.find(gap.text) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

namespace {
std::atomic<ValidationWatch*> g_process_watch{nullptr};
} // namespace

ValidationWatch::ValidationWatch() {
    ValidationWatch* expected = nullptr;
    // The exchange succeeds only on an empty slot, so a second watch fails the test and the first
    // stays registered.
    EXPECT_TRUE(g_process_watch.compare_exchange_strong(expected, this))
        << "only one process-wide validation watch at a time";
    // The observer captures nothing and looks the watch up on each message, so an empty slot
    // simply drops it.
    Vulkan::SetDebugMessageObserver([](vk::DebugUtilsMessageSeverityFlagBitsEXT severity,
                                       const char* id, const char* text) {
        if (ValidationWatch* watch = g_process_watch.load()) {
            watch->Record(severity, id, text);
        }
    });
}

ValidationWatch::ValidationWatch(vk::Instance instance) : instance_(instance) {
    using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
    using Type = vk::DebugUtilsMessageTypeFlagBitsEXT;
    // The messenger keeps a raw pointer to this object, so the watch must not move, and must be
    // destroyed before the instance.
    const vk::DebugUtilsMessengerCreateInfoEXT info{
        .messageSeverity = Severity::eWarning | Severity::eError,
        .messageType = Type::eGeneral | Type::eValidation | Type::ePerformance,
        .pfnUserCallback = &ValidationWatch::Callback,
        .pUserData = this,
    };
    const auto [result, messenger] = instance.createDebugUtilsMessengerEXT(info);
    EXPECT_EQ(result, vk::Result::eSuccess) << "cannot watch validation messages";
    messenger_ = messenger;
}

ValidationWatch::~ValidationWatch() {
    ValidationWatch* self = this;
    // Succeeds only for the watch that holds the slot; one made from an instance leaves the
    // observer alone. The slot is emptied before the observer is removed, so a message in between
    // finds null.
    if (g_process_watch.compare_exchange_strong(self, nullptr)) {
        Vulkan::SetDebugMessageObserver(nullptr);
    }
    if (messenger_) {
        instance_.destroyDebugUtilsMessengerEXT(messenger_);
    }
}

std::vector<std::string> ValidationWatch::Unexpected() const {
    std::lock_guard guard(lock_);
    return unexpected_;
}

VKAPI_ATTR vk::Bool32 VKAPI_CALL ValidationWatch::Callback(
    vk::DebugUtilsMessageSeverityFlagBitsEXT severity, vk::DebugUtilsMessageTypeFlagsEXT types,
    const vk::DebugUtilsMessengerCallbackDataEXT* data, void* user_data) {
    static_cast<ValidationWatch*>(user_data)->Record(severity, data ? data->pMessageIdName : nullptr,
                                                     data ? data->pMessage : nullptr);
    // False tells the layer not to abort the Vulkan call that triggered the message.
    return VK_FALSE;
}

void ValidationWatch::Record(vk::DebugUtilsMessageSeverityFlagBitsEXT severity, const char* id_text,
                             const char* message) {
    using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
    if (severity != Severity::eWarning && severity != Severity::eError) {
        return;
    }
    const std::string_view id = id_text ? id_text : "";
    const std::string_view text = message ? message : "";
    if (IsLayerVersionGapMessage(id, text)) {
        return;
    }
    // Messages can arrive on whichever thread makes the Vulkan call, so the lock covers both the
    // allow list and the results.
    std::lock_guard guard(lock_);
    if (std::find(allowed_.begin(), allowed_.end(), id) == allowed_.end()) {
        unexpected_.push_back(std::string(id) + ": " + std::string(text));
    }
}

// Matches the whole id and affects later messages only, so call it before the work that triggers
// the message.
void ValidationWatch::AllowForThisTest(std::string_view message_id) {
    std::lock_guard guard(lock_);
    allowed_.emplace_back(message_id);
}

namespace {
// The replaced Vulkan function has no user-data argument, so Record finds its object through this
// pointer. That allows one recorder at a time.
ObjectNameRecorder* g_name_recorder = nullptr;
} // namespace

ObjectNameRecorder::ObjectNameRecorder()
    : previous_(VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT) {
    g_name_recorder = this;
    // previous_ was saved in the initialiser list, before this line overwrites the entry. Names
    // set through another dispatcher are not seen.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT = &Record;
}

ObjectNameRecorder::~ObjectNameRecorder() {
    // The entry is restored before the pointer is cleared, so calls made after that no longer
    // reach Record.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT = previous_;
    g_name_recorder = nullptr;
}

VKAPI_ATTR VkResult VKAPI_CALL ObjectNameRecorder::Record(VkDevice device,
                                                          const VkDebugUtilsObjectNameInfoEXT* info) {
    ObjectNameRecorder& self = *g_name_recorder;
    {
        const std::lock_guard guard(self.lock_);
        self.names_.push_back({static_cast<vk::ObjectType>(info->objectType), info->objectHandle,
                               info->pObjectName ? info->pObjectName : ""});
    }
    // Forwarded after the lock is released, so the driver call does not run under it. With no
    // earlier function loaded, naming still reports success.
    return self.previous_ ? self.previous_(device, info) : VK_SUCCESS;
}

std::vector<ObjectNameRecorder::Name> ObjectNameRecorder::Names() const {
    const std::lock_guard guard(lock_);
    return names_;
}

// The type is compared as well, because Vulkan handles of different types may share a value. An
// object named twice yields both names, oldest first.
std::vector<std::string> ObjectNameRecorder::NamesOf(vk::ObjectType type, uint64_t handle) const {
    const std::lock_guard guard(lock_);
    std::vector<std::string> found;
    for (const Name& entry : names_) {
        if (entry.type == type && entry.handle == handle) {
            found.push_back(entry.name);
        }
    }
    return found;
}

} // namespace VulkanTest
