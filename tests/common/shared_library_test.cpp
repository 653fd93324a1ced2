// Functions of libraries loaded at their first call: the library's own function is returned,
// and a missing library or function ends the process with a line that names it.
#include <cmath>

#include <gtest/gtest.h>

#include "platform/shared_library.h"

namespace {

TEST(SharedLibrary, ReturnsTheLibrarysOwnFunction) {
    using Cosine = double (*)(double);
    const auto cosine =
        reinterpret_cast<Cosine>(Platform::SharedLibraryFunction("libm.so.6", "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.0), 1.0);
    // A later list that names a library already opened finds its functions the same way.
    EXPECT_EQ(Platform::SharedLibraryFunction("libm.so.6", "cos"),
              reinterpret_cast<void*>(cosine));
}

TEST(SharedLibrary, LooksThroughTheListInOrder) {
    // libdl has no cos of its own, so the second library's is found.
    using Cosine = double (*)(double);
    const auto cosine = reinterpret_cast<Cosine>(
        Platform::SharedLibraryFunction("libdl.so.2:libm.so.6", "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.0), 1.0);
}

TEST(SharedLibraryDeathTest, AMissingLibraryOrFunctionEndsTheProcessWithItsName) {
    EXPECT_DEATH(Platform::SharedLibraryFunction("libduskrend-absent.so.1", "f"),
                 "Cannot load libduskrend-absent.so.1");
    EXPECT_DEATH(Platform::SharedLibraryFunction("libm.so.6", "duskrend_absent_function"),
                 "No function duskrend_absent_function in libm.so.6");
}

} // namespace
