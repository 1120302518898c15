// The library at the edges of the process: exit while other threads are busy
// inside it, and its log before it has ever been started.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ChildProcess.h"

namespace {

using VornTest::ChildOutcome;
using VornTest::RunBoundedChild;

struct BusyExitCase {
    const char* mMode;
    const char* mName;
};

class ExitWithBusyWorkers : public ::testing::TestWithParam<BusyExitCase> {};

// The one line that the registry writes for each call that reaches it after
// exit has destroyed it: a worker may well make thousands of such calls.
std::string WithoutRegistryLines(const std::string& inText)
{
    const std::string kLine = "SERIOUS ERROR!  StationRegistry has already been destructed.";
    std::istringstream lines(inText);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line != kLine) {
            kept += line + "\n";
        }
    }
    return kept;
}

// What exit destroys while a worker still uses it breaks in a fraction of the
// runs only (about half of them in the plain build), so the child runs many
// times. ThreadSanitizer catches it nearly every time, but holds each exit
// for a second to look for such races.
#if defined(__SANITIZE_THREAD__)
constexpr int kRuns = 8;
#else
constexpr int kRuns = 30;
#endif

TEST_P(ExitWithBusyWorkers, LeavesAloneWhatTheWorkersStillUse)
{
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const ChildOutcome child = RunBoundedChild(VORN_BUSY_EXIT_CHILD, GetParam().mMode);

        ASSERT_TRUE(WIFEXITED(child.mStatus)) << child.mStandardError;
        ASSERT_EQ(WEXITSTATUS(child.mStatus), 0) << child.mStandardError;
        ASSERT_EQ(WithoutRegistryLines(child.mStandardError), "");
    }
}

INSTANTIATE_TEST_SUITE_P(EightWorkers, ExitWithBusyWorkers,
                         ::testing::Values(BusyExitCase{"running", "WhileTheLibraryRuns"},
                                           BusyExitCase{"stopped", "AfterTheLibraryStopped"}),
                         [](const ::testing::TestParamInfo<BusyExitCase>& inInfo) {
                             return std::string(inInfo.param.mName);
                         });

TEST(LogBeforeTheFirstInitialize, FollowsTheEnvironmentAndIsSilentByDefault)
{
    const std::string kLines =
        "VornMessaging: post dropped, the library is stopped: message class LogChild::Ping, "
        "station \"vorn.app.status.bar\"\n"
        "VornMessaging: main-thread call dropped, the library is stopped\n";
    struct Case {
        const char* mEnvironment;
        const char* mMode;
        std::string mStandardError;
    };
    const Case cases[] = {
        {"VORN_MESSAGING_LOG=1", "drop", kLines},
        {"-u VORN_MESSAGING_LOG", "drop", ""},
        {"VORN_MESSAGING_LOG=0", "drop", ""},
        {"VORN_MESSAGING_LOG=yes", "drop", ""},
        // The host's own switch, made before the first line, wins.
        {"VORN_MESSAGING_LOG=1", "switched-off", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.mEnvironment) + " " + test.mMode);
        const ChildOutcome child =
            RunBoundedChild(VORN_LOG_BEFORE_START_CHILD, test.mMode, test.mEnvironment);

        ASSERT_TRUE(WIFEXITED(child.mStatus)) << child.mStandardError;
        EXPECT_EQ(WEXITSTATUS(child.mStatus), 0) << child.mStandardError;
        EXPECT_EQ(child.mStandardError, test.mStandardError);
    }
}

}  // namespace
