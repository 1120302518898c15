// Process exit and module unloading around the station registry, each in a
// child process.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

struct ChildOutcome {
    std::string mStandardError;
    int mStatus;
};

// Runs inProgram with inArgument to its end, but for at most a minute: a child
// that hangs is killed, and shows as killed.
ChildOutcome RunBoundedChild(const char* inProgram, const std::string& inArgument)
{
    const std::string command =
        std::string("timeout -s KILL 60 \"") + inProgram + "\" " + inArgument + " 2>&1 1>/dev/null";
    ChildOutcome outcome{std::string(), -1};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot start " << inProgram;
        return outcome;
    }
    char buffer[512];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        outcome.mStandardError.append(buffer, read);
    }
    outcome.mStatus = pclose(pipe);
    return outcome;
}

struct ExitCase {
    const char* mMode;
    const char* mName;
    const char* mStandardError;
};

class RegistryAtExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(RegistryAtExit, EndsWithoutWaitingForOtherThreadsOrFreeingWhatTheyUse)
{
    const ChildOutcome child = RunBoundedChild(VORN_STATION_EXIT_CHILD, GetParam().mMode);

    // A child that hangs at exit is killed: 128 + SIGKILL from timeout.
    ASSERT_TRUE(WIFEXITED(child.mStatus)) << child.mStandardError;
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
        return std::string(inInfo.param.mName);
    });

TEST(ModuleUnload, ModuleThatUndoesItsRegistrationsPostsAndStationsUnloadsCleanly)
{
    const ChildOutcome child = RunBoundedChild(VORN_MODULE_UNLOAD_HOST, "");

    ASSERT_TRUE(WIFEXITED(child.mStatus)) << child.mStandardError;
    EXPECT_EQ(WEXITSTATUS(child.mStatus), 0) << child.mStandardError;
    EXPECT_EQ(child.mStandardError, "");
}

}  // namespace
