// The error manager's guarded calls, contract reports and ThrowError.
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/function.hpp>
#include <gtest/gtest.h>

#include "hesk/TestHooks.h"
#include "hesk/config/ErrorManager.h"
#include "hesk/config/ThrowError.h"
#include "hesk/debug/Contract.h"

namespace {

using hesk::config::ErrorManager;
using hesk::testing::GuardedFailurePolicy;

// Installs a failure handler that records the descriptions it is given.
class GuardedCalls : public ::testing::Test {
protected:
    // Both setters return the value they replace, which is kept so that TearDown can put it back.
    void SetUp() override
    {
        // The list is static and outlives each fixture object, so entries from an earlier test
        // would still be here without this.
        sDescriptions.clear();
        mPreviousHandler = ErrorManager::SetFailureHandler(&Record);
        mPreviousPolicy =
            hesk::testing::SetGuardedFailurePolicy(GuardedFailurePolicy::kContainAndReport);
    }
    void TearDown() override
    {
        ErrorManager::SetFailureHandler(mPreviousHandler);
        hesk::testing::SetGuardedFailurePolicy(mPreviousPolicy);
    }
    // Being static, it can be passed as a plain function pointer, and so it has to record into a
    // static list. Each description is copied into a std::string, so the caller's buffer need not
    // outlive the call.
    static void Record(const char* inDescription) { sDescriptions.push_back(inDescription); }

    inline static std::vector<std::string> sDescriptions;
    ErrorManager::FailureHandler mPreviousHandler = nullptr;
    GuardedFailurePolicy mPreviousPolicy = GuardedFailurePolicy::kContainAndReport;
};

TEST_F(GuardedCalls, ManagerIsOneProcessWideObject)
{
    // The null check is an ASSERT because two null results would compare equal on the next line
    // and pass.
    ErrorManager* manager = ErrorManager::Get(false);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(ErrorManager::Get(true), manager);
}

TEST_F(GuardedCalls, FailureIsContainedAndItsDescriptionReported)
{
    // One guarded call: the function, the value RunGuarded must return, and the descriptions the
    // handler must receive, none on success.
    struct Case {
        const char* mName;
        boost::function<int()> mFunction;
        int mResult;
        std::vector<std::string> mReported;
    };
    const Case cases[] = {
        {"succeeds", [] { return 7; }, 7, {}},
        {"throws std::exception",
         []() -> int { throw std::runtime_error("listener broke"); },
         -1,
         {"listener broke"}},
        {"throws something else", []() -> int { throw 42; }, -1, {"unknown exception"}},
        {"is empty", boost::function<int()>(), -1, {"call to empty boost::function"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        sDescriptions.clear();
        int runs = 0;
        // The wrapper counts before it calls, so a function that throws still counts as one run.
        // It captures locals by reference and is valid only within this iteration.
        const boost::function<int()> counted = [&] {
            ++runs;
            return test.mFunction();
        };
        // The wrapper is never empty itself, so an empty function has to be passed directly to
        // reach RunGuarded as empty. In the "is empty" case runs therefore stays 0, the result is
        // -1 and the description is the text of Boost's own exception for an empty call.
        EXPECT_EQ(ErrorManager::Get(false)->RunGuarded(test.mFunction ? counted : test.mFunction),
                  test.mResult);
        EXPECT_EQ(runs, test.mFunction ? 1 : 0);
        // Comparing whole lists also catches a failure that is reported twice.
        EXPECT_EQ(sDescriptions, test.mReported);
    }
}

TEST_F(GuardedCalls, PassPolicyLetsTheFailureLeave)
{
    hesk::testing::SetGuardedFailurePolicy(GuardedFailurePolicy::kPass);
    EXPECT_THROW(
        ErrorManager::Get(false)->RunGuarded([]() -> int { throw std::logic_error("passes"); }),
        std::logic_error);
    EXPECT_EQ(ErrorManager::Get(false)->RunGuarded([] { return 3; }), 3);
    // Under kPass the handler is bypassed, even for the exception that left RunGuarded above.
    EXPECT_TRUE(sDescriptions.empty());

    // The setter returns the policy it replaces, so this one call checks that kPass was in force
    // and also turns containment back on for the next line.
    EXPECT_EQ(hesk::testing::SetGuardedFailurePolicy(GuardedFailurePolicy::kContainAndReport),
              GuardedFailurePolicy::kPass);
    EXPECT_EQ(ErrorManager::Get(false)->RunGuarded([]() -> int { throw 1; }), -1);
}

TEST_F(GuardedCalls, DefaultHandlerWritesOneLineToStandardError)
{
    EXPECT_EQ(ErrorManager::SetFailureHandler(nullptr), &Record);  // null: the default
    ::testing::internal::CaptureStderr();
    ErrorManager::Get(false)->RunGuarded([]() -> int { throw std::runtime_error("seen"); });
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(written.find("seen"), std::string::npos) << written;
    // The first newline must be the last character, as in "seen\n" with size 5 and newline at 4.
    // For empty text both sides would equal npos, so it is the check for "seen" that rules out
    // silence.
    EXPECT_EQ(written.find('\n'), written.size() - 1) << written;
    EXPECT_TRUE(sDescriptions.empty());
}

// Keeps the contract hooks as they were before the test.
class ContractReports : public ::testing::Test {
protected:
    // Starts each test with no hook and with throwing off, whatever was set before.
    void SetUp() override
    {
        mPreviousHook = hesk::testing::SetContractReportHook(nullptr);
        mPreviousThrow = hesk::testing::SetContractReportsThrow(false);
    }
    void TearDown() override
    {
        hesk::testing::SetContractReportsThrow(mPreviousThrow);
        hesk::testing::SetContractReportHook(mPreviousHook);
    }

    hesk::testing::ContractReportHook mPreviousHook;
    bool mPreviousThrow = false;
};

TEST_F(ContractReports, HookReceivesEachReportInPlaceOfTheLine)
{
    // The hook holds a reference to this local, so it must be gone before the test returns. The
    // reset further down does that, and TearDown does it if the ASSERT on the size leaves early.
    std::vector<hesk::testing::ContractReport> reports;
    hesk::testing::SetContractReportHook(
        [&reports](const hesk::testing::ContractReport& inReport) { reports.push_back(inReport); });

    ::testing::internal::CaptureStderr();
    const bool breakAsked = hesk::debug::BreakAfterContractDialog(
        "inListener != NULL", "..\\..\\Src\\Broadcaster", "Vorn::Broadcaster::AddListener", 77);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(breakAsked);

    // An ASSERT, since the lines below index the first element and must not run on an empty list.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].mCondition, "inListener != NULL");
    EXPECT_EQ(reports[0].mFunction, "Vorn::Broadcaster::AddListener");
    EXPECT_EQ(reports[0].mSourcePath, "..\\..\\Src\\Broadcaster");
    EXPECT_EQ(reports[0].mLine, 77);

    // An empty hook restores the line on standard error.
    hesk::testing::SetContractReportHook(nullptr);
    hesk::debug::BreakAfterContractDialog("a", "b", "c", 1);
    // A count still at 1 shows that the second report did not reach the removed hook.
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(ContractReports, WithoutAHookOneLineNamesConditionFunctionSourceAndLine)
{
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(hesk::debug::BreakAfterContractDialog("inStation != NULL",
                                                       "..\\..\\Src\\StationRegistry",
                                                       "Vorn::StationRegistry::Register", 123));
    const std::string written = ::testing::internal::GetCapturedStderr();
    // Each part is searched for separately, so the wording and order of the line may change
    // without breaking the test.
    for (const char* part : {"inStation != NULL", "..\\..\\Src\\StationRegistry",
                             "Vorn::StationRegistry::Register", "123"}) {
        EXPECT_NE(written.find(part), std::string::npos) << part << " in " << written;
    }
    EXPECT_EQ(written.find('\n'), written.size() - 1) << written;
}

// The text has the form "$$$/key=text". Only the part after the first '=' is expected in the
// exception's what().
constexpr const char* kContractMessage =
    "$$$/hesk/utility/Error/Contract/InputContractViolation=An input contract violation has "
    "occurred!";

// Level 0 is the contract level: ThrowError returns normally until SetContractReportsThrow(true),
// after which the same call throws an Error carrying the level and code.
TEST_F(ContractReports, ContractLevelReturnsUnlessReportsThrow)
{
    EXPECT_NO_THROW(hesk::config::ThrowError(0, kContractMessage, 105, 25, true));

    // The expected false is the setting made by SetUp, returned as the previous value.
    EXPECT_FALSE(hesk::testing::SetContractReportsThrow(true));
    try {
        hesk::config::ThrowError(0, kContractMessage, 105, 25, true);
        // Reached only if nothing was thrown; without it a plain return would skip the catch block
        // and pass.
        ADD_FAILURE() << "ThrowError returned";
    } catch (const hesk::config::Error& inError) {
        EXPECT_STREQ(inError.what(), "An input contract violation has occurred!");
        EXPECT_EQ(inError.GetLevel(), 0);
        EXPECT_EQ(inError.GetCode(), 105u);
    }
}

TEST_F(ContractReports, OtherLevelsAlwaysThrow)
{
    // SetUp left throwing off, so these levels throw regardless of that switch. The -1 shows that
    // the exception is made for 0 alone and not for everything below 1.
    for (int level : {1, 2, 3, -1}) {
        SCOPED_TRACE(level);
        try {
            hesk::config::ThrowError(level, "$$$/test/Error=Failed", 9, 1, false);
            ADD_FAILURE() << "ThrowError returned";
        } catch (const hesk::config::Error& inError) {
            EXPECT_STREQ(inError.what(), "Failed");
            EXPECT_EQ(inError.GetLevel(), level);
            EXPECT_EQ(inError.GetCode(), 9u);
        }
    }
}

TEST_F(ContractReports, MessageTextTakesTheReplacementValues)
{
    using hesk::config::ReplacementValue;
    // A message and the what() text expected once the four values passed below, numbered from 0,
    // have replaced their markers.
    struct Case {
        const char* mMessage;
        const char* mWhat;
    };
    // A marker is '^' with a digit from 0 to 3 and may repeat: "^3^3-^0" gives "three", "three",
    // "-", "zero". Other carets stay, as in "^4" or a trailing '^'. Only the first '=' ends the
    // key, so "a=b ^1" keeps its own. Text without the "$$$" prefix is used whole, and an empty
    // text gives an empty message.
    const Case cases[] = {
        {"$$$/test/Values=^0 then ^1, ^2 and ^3", "zero then one, two and three"},
        {"$$$/test/Repeat=^3^3-^0", "threethree-zero"},
        {"$$$/test/Untouched=^4 ^ ^x 100%^", "^4 ^ ^x 100%^"},
        {"$$$/test/Equals=a=b ^1", "a=b one"},
        {"Plain text ^2", "Plain text two"},
        {"$$$/test/Empty=", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mMessage);
        try {
            hesk::config::ThrowError(2, test.mMessage, 1, 1, false, ReplacementValue("zero"),
                                     ReplacementValue("one"), ReplacementValue("two"),
                                     ReplacementValue("three"));
            ADD_FAILURE() << "ThrowError returned";
        } catch (const hesk::config::Error& inError) {
            EXPECT_STREQ(inError.what(), test.mWhat);
        }
    }
    // Default values replace with nothing.
    try {
        hesk::config::ThrowError(1, "$$$/test/Default=[^0][^3]", 1, 1, false);
    } catch (const hesk::config::Error& inError) {
        // The markers disappear when no values are passed, so "[^0][^3]" becomes "[][]" and is not
        // left as written.
        EXPECT_STREQ(inError.what(), "[][]");
    }
}

TEST(Debugger, AttachedExactlyWhileATracerIsAttached)
{
    // A child of the test is traced by the test once it asks to be, whether
    // or not a debugger watches the test itself.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    // The child reports only through its exit code: 0 for the expected answers, 1 for wrong ones,
    // 3 if tracing was refused. It leaves with _exit so that it neither returns into the test
    // runner nor flushes output buffers copied from the parent.
    if (child == 0) {
        // Has to be read before the ptrace call, which makes the parent this process's tracer from
        // then on.
        const bool before = hesk::debug::IsDebuggerAttached();
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(3);
        }
        const bool after = hesk::debug::IsDebuggerAttached();
        _exit(!before && after ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A traced child that receives a signal stops instead of exiting, and waitpid would return for
    // that too, so the exit code is read only after this check.
    ASSERT_TRUE(WIFEXITED(status));
    // Handled before the final check, as a refused ptrace says nothing about IsDebuggerAttached
    // and should not count as a failure.
    if (WEXITSTATUS(status) == 3) {
        GTEST_SKIP() << "tracing is not permitted here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
