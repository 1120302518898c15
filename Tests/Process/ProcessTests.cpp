#include <string>

#include <gtest/gtest.h>

#include "ChildProcess.h"

namespace {

using VornTest::ChildOutcome;
using VornTest::RunBoundedChild;

TEST(RegistryAtProcessExit, DestroysDeferredStationsThenAnswersLateCallsWithOneLineEach)
{
    const std::string kLine = "SERIOUS ERROR!  StationRegistry has already been destructed.\n";
    std::string expected = "deferred station destroyed\n";
    for (int i = 0; i < 9; ++i) {
        expected += kLine;
    }

    const ChildOutcome child = RunBoundedChild(VORN_REGISTRY_AT_EXIT_CHILD, "");

    ASSERT_TRUE(WIFEXITED(child.mStatus)) << child.mStandardError;
    EXPECT_EQ(WEXITSTATUS(child.mStatus), 0) << child.mStandardError;
    EXPECT_EQ(child.mStandardError, expected);
}

// The ThreadSanitizer runtime itself crashes when these instrumented libraries
// are unloaded and loaded again; the plain and AddressSanitizer builds run it.
#if defined(__SANITIZE_THREAD__)
const char* const kUnloadUnsupported =
    "the ThreadSanitizer runtime crashes on unloading and reloading instrumented libraries";
#else
const char* const kUnloadUnsupported = nullptr;
#endif

struct UnloadCase {
    const char* mMode;
    const char* mName;
    const char* mSkipReason;  // null when the case runs in this build
};

class LibraryUnload : public ::testing::TestWithParam<UnloadCase> {};

// Under AddressSanitizer the host's exit also runs LeakSanitizer, whose report
// would appear on standard error and fail the exit status.
TEST_P(LibraryUnload, HostUnloadsAndReloadsTheLibraryWithoutCrashOrLeak)
{
    if (GetParam().mSkipReason != nullptr) {
        GTEST_SKIP() << GetParam().mSkipReason;
    }
    const ChildOutcome child = RunBoundedChild(VORN_UNLOAD_HOST, GetParam().mMode);

    ASSERT_TRUE(WIFEXITED(child.mStatus)) << child.mStandardError;
    EXPECT_EQ(WEXITSTATUS(child.mStatus), 0) << child.mStandardError;
    EXPECT_EQ(child.mStandardError, "");
}

INSTANTIATE_TEST_SUITE_P(
    StoppedOrNot, LibraryUnload,
    ::testing::Values(UnloadCase{"idle", "WithNothingPosted", kUnloadUnsupported},
                      UnloadCase{"stop", "AfterTerminate", kUnloadUnsupported},
                      UnloadCase{"no-stop", "WithoutTerminate", kUnloadUnsupported},
                      UnloadCase{"pool", "ManyTimesWhileAThreadPoolPostsAndOutlivesEachLoad",
                                 kUnloadUnsupported}),
    [](const ::testing::TestParamInfo<UnloadCase>& inInfo) {
        return std::string(inInfo.param.mName);
    });

}  // namespace
