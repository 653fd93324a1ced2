// Without a display no box is shown and nothing waits for an answer.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/message_box.h"

namespace {

// Sets or removes a variable for the scope, then puts the old value back.
class ScopedVariable {
public:
    // The name is kept as a pointer and must outlive the object, as string literals do.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // Copied, because the text getenv returns may change once the variable is set again.
            old_ = old;
        }
        value != nullptr ? setenv(name, value, 1) : unsetenv(name);
    }
    // An empty optional means the variable was unset, which differs from a variable set to an
    // empty string.
    ~ScopedVariable() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(MessageBox, ADisplayIsNeededForABox) {
    struct Case {
        const char* display;
        const char* wayland;
        bool available;
    };
    // An empty value counts as no display, and either variable alone is enough.
    const Case cases[] = {
        {nullptr, nullptr, false}, {"", "", false}, {":0", nullptr, true}, {nullptr, "wayland-0", true},
    };
    for (const Case& c : cases) {
        ScopedVariable display("DISPLAY", c.display);
        ScopedVariable wayland("WAYLAND_DISPLAY", c.wayland);
        EXPECT_EQ(Platform::DisplayAvailable(), c.available)
            << (c.display ? c.display : "(unset)") << " " << (c.wayland ? c.wayland : "(unset)");
    }
}

TEST(MessageBox, WithoutADisplayNothingIsShown) {
    // Both must be removed, or on a desktop a real box could open and wait for an answer.
    ScopedVariable display("DISPLAY", nullptr);
    ScopedVariable wayland("WAYLAND_DISPLAY", nullptr);
    // Even a question with Yes and No must report NotShown and not make up an answer.
    for (const auto buttons : {Platform::MessageBoxButtons::Ok, Platform::MessageBoxButtons::YesNo}) {
        EXPECT_EQ(Platform::ShowErrorMessageBox("DuskRend", "message", buttons),
                  Platform::MessageBoxAnswer::NotShown);
    }
}

} // namespace
