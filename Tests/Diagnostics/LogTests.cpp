// Switching the log of drops on and off, and where its lines go.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "DiagnosticsSupport.h"
#include "Support/MainThreadScope.h"
#include "VornMessaging.h"

namespace {

using DiagnosticsTest::kNowhere;
using DiagnosticsTest::Ping;
using Lines = std::vector<std::string>;

// Compared as a whole line and without its line break; the test of the default sink adds the "\n"
// itself.
const char kDroppedBroadcastLine[] =
    "VornMessaging: BroadcastMessage dropped, no station is registered: message class "
    "DiagnosticsTest::Ping, station \"vorn.test.diagnostics.nowhere\"";

// Starts without the environment variable, whatever the test runs in, and
// restores it and switches the log off at the end.
class LogSetting : public ::testing::Test {
protected:
    LogSetting() { unsetenv("VORN_MESSAGING_LOG"); }
    ~LogSetting() override
    {
        unsetenv("VORN_MESSAGING_LOG");
        Vorn::Diagnostics::SetLogging(false);
    }
};

TEST_F(LogSetting, IsOffUntilSwitchedOnAndOffAgainWhenSwitchedOff)
{
    const VornTest::LibraryScope library;
    const DiagnosticsTest::LogCapture log(false);
    EXPECT_FALSE(Vorn::Diagnostics::IsLogging());
    Vorn::StationUtils::BroadcastMessage(kNowhere, Ping());
    // The broadcast is still dropped here. Only the line about it is missing, so the empty list
    // shows that the switch silences the log.
    EXPECT_EQ(log.Lines(), Lines());

    Vorn::Diagnostics::SetLogging(true);
    EXPECT_TRUE(Vorn::Diagnostics::IsLogging());
    Vorn::StationUtils::BroadcastMessage(kNowhere, Ping());
    Vorn::Diagnostics::SetLogging(false);
    Vorn::StationUtils::BroadcastMessage(kNowhere, Ping());
    // Three broadcasts were dropped in all, and only the second was made while the log was on, so
    // exactly one line is expected.
    EXPECT_EQ(log.Lines(), Lines{kDroppedBroadcastLine});
}

TEST_F(LogSetting, EnvironmentVariableIsReadWhenTheLibraryStarts)
{
    struct Case {
        const char* mValue;  // null: unset
        bool mLoggingBefore;
        bool mLoggingAfterStart;
    };
    // The "0" case starts with logging on, which shows that the variable overrides an earlier
    // SetLogging. The two unset cases show that the earlier setting survives a start, and "yes"
    // that this value does not switch logging on.
    const Case cases[] = {
        {"1", false, true},      {"0", true, false},    {nullptr, true, true},
        {nullptr, false, false}, {"yes", false, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mValue != nullptr ? test.mValue : "(unset)");
        if (test.mValue != nullptr) {
            setenv("VORN_MESSAGING_LOG", test.mValue, 1);
        } else {
            unsetenv("VORN_MESSAGING_LOG");
        }
        Vorn::Diagnostics::SetLogging(test.mLoggingBefore);
        // Read at the start only: setting it while the library runs changes
        // nothing, nor does an inner Initialize.
        Vorn::Messaging::Initialize();
        EXPECT_EQ(Vorn::Diagnostics::IsLogging(), test.mLoggingAfterStart);
        // The variable now says the opposite of the state expected, so a second reading would
        // show. In the first case logging is on and the variable becomes "0"; if the inner
        // Initialize read it, IsLogging would turn false.
        setenv("VORN_MESSAGING_LOG", test.mLoggingAfterStart ? "0" : "1", 1);
        Vorn::Messaging::Initialize();
        EXPECT_EQ(Vorn::Diagnostics::IsLogging(), test.mLoggingAfterStart);
        Vorn::Messaging::Terminate();
        // Two calls match the two Initialize calls, so the library really stops and the next case
        // gets a start that reads the variable again.
        Vorn::Messaging::Terminate();
    }
}

TEST_F(LogSetting, DefaultSinkWritesEachLineToStandardError)
{
    const VornTest::LibraryScope library;
    Vorn::Diagnostics::SetLogging(true);
    ::testing::internal::CaptureStderr();
    Vorn::StationUtils::BroadcastMessage(kNowhere, Ping());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kDroppedBroadcastLine) + "\n");
}

TEST_F(LogSetting, SinkThatThrowsDoesNotDisturbTheOperation)
{
    const VornTest::LibraryScope library;
    Vorn::Diagnostics::SetLogSink([](const std::string&) { throw std::runtime_error("sink"); });
    Vorn::Diagnostics::SetLogging(true);
    // Compared as a difference, so that drops counted earlier in the process do not matter.
    const std::uint64_t before = Vorn::Diagnostics::GetCounters().mStationNotRegistered;
    Vorn::StationUtils::BroadcastMessage(kNowhere, Ping());
    EXPECT_EQ(Vorn::Diagnostics::GetCounters().mStationNotRegistered, before + 1);
    // The fixture's destructor resets the variable and the switch but not the sink, so the
    // throwing one is taken out here, before another test can log through it.
    Vorn::Diagnostics::SetLogSink(nullptr);
}

}  // namespace
