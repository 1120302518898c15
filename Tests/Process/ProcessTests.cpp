#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

struct ChildResult {
    std::string mStandardError;
    int mStatus;
};

// Runs inProgram to its end and collects its standard error; its standard
// output is discarded.
ChildResult RunChild(const char* inProgram)
{
    const std::string command = std::string("\"") + inProgram + "\" 2>&1 1>/dev/null";
    ChildResult result{std::string(), -1};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot start " << inProgram;
        return result;
    }
    char buffer[512];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.mStandardError.append(buffer, read);
    }
    result.mStatus = pclose(pipe);
    return result;
}

TEST(RegistryAtProcessExit, DestroysDeferredStationsThenAnswersLateCallsWithOneLineEach)
{
    const std::string kLine = "SERIOUS ERROR!  StationRegistry has already been destructed.\n";
    std::string expected = "deferred station destroyed\n";
    for (int i = 0; i < 9; ++i) {
        expected += kLine;
    }

    ChildResult child = RunChild(VORN_REGISTRY_AT_EXIT_CHILD);

    ASSERT_TRUE(WIFEXITED(child.mStatus)) << child.mStandardError;
    EXPECT_EQ(WEXITSTATUS(child.mStatus), 0) << child.mStandardError;
    EXPECT_EQ(child.mStandardError, expected);
}

} // namespace
