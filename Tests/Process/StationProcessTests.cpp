// Process exit and module unloading around the station registry, each in a
// child process.
#include <string>

#include <gtest/gtest.h>

#include "ChildProcess.h"

namespace {

using VornTest::ChildOutcome;
using VornTest::RunBoundedChild;

struct ExitCase {
    const char* mMode;
    const char* mName;
    // Compared whole, newline included. The station's destructor writes this line, so empty text
    // in the in-use case shows that exit did not free the station the worker still acts on.
    const char* mStandardError;
};

class RegistryAtExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(RegistryAtExit, EndsWithoutWaitingForOtherThreadsOrFreeingWhatTheyUse)
{
    const ChildOutcome child = RunBoundedChild(VORN_STATION_EXIT_CHILD, GetParam().mMode);

    // A child that hangs at exit is killed: 128 + SIGKILL from timeout.
    ASSERT_TRUE(WIFEXITED(child.mStatus)) << child.mStandardError;
    // 3 means the child still found the station after Terminate or its disposal; 4 to 6 mean that
    // its pipe failed.
    EXPECT_EQ(WEXITSTATUS(child.mStatus), 0) << child.mStandardError;
    EXPECT_EQ(child.mStandardError, GetParam().mStandardError);
}

INSTANTIATE_TEST_SUITE_P(
    OtherThreads, RegistryAtExit,
    ::testing::Values(ExitCase{"held-lock", "WhileAWorkerHoldsTheRegistryLock", ""},
                      ExitCase{"in-use", "WhileAWorkerActsOnAStationGivenUp", ""},
                      ExitCase{"deferred", "DestroyingAStationThatWaitsForTheMainThread",
                               "station destroyed\n"}),
    [](const ::testing::TestParamInfo<ExitCase>& inInfo) {
        // GoogleTest rejects hyphens in test names, so a mode such as "held-lock" could not serve
        // here.
        return std::string(inInfo.param.mName);
    });

TEST(ModuleUnload, ModuleThatUndoesItsRegistrationsPostsAndStationsUnloadsCleanly)
{
    // The host reads no argument; it returns 1 at the first failed step, such as a station that
    // outlived the undo.
    const ChildOutcome child = RunBoundedChild(VORN_MODULE_UNLOAD_HOST, "");

    ASSERT_TRUE(WIFEXITED(child.mStatus)) << child.mStandardError;
    EXPECT_EQ(WEXITSTATUS(child.mStatus), 0) << child.mStandardError;
    EXPECT_EQ(child.mStandardError, "");
}

}  // namespace
