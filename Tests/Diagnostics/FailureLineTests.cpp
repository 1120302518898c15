// The line that a contained listener failure writes names the message class
// and the station of the delivery it happened in.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include <boost/function.hpp>

#include "DiagnosticsSupport.h"
#include "Support/MainThreadScope.h"
#include "Support/RecordingListener.h"
#include "VornMessaging.h"
#include "hesk/config/ErrorManager.h"

namespace {

using DiagnosticsTest::kRelay;
using DiagnosticsTest::kStation;
using DiagnosticsTest::Ping;
using hesk::config::ErrorManager;
namespace StationUtils = Vorn::StationUtils;

// Shared by the listeners, through Throw, and by the direct RunGuarded calls, so the plain part of
// the line is the same in every case.
int Fail()
{
    throw std::runtime_error("listener failed");
}

// Gives Fail the signature that SetReaction takes.
void Throw(VornTest::RecordingListener&, const Vorn::Message&)
{
    Fail();
}

// kStation is registered with a listener that fails, and relays to a station
// of the host's whose listener fails too.
class FailingListeners : public ::testing::Test {
public:
    // Registers the station and arms both listeners, but attaches nothing. Each case connects what
    // it needs, so a broadcast fails just where the case intends.
    FailingListeners()
    {
        Vorn::StationRegistry::RegisterStation(kStation, nullptr);
        mFailing.SetReaction(&Throw);
        mFailingBehindRelay.SetReaction(&Throw);
    }

    // Declared first, so the library is up before the station and broadcaster members are built
    // and goes down after they are destroyed.
    VornTest::LibraryScope mLibrary;
    VornTest::DeliveryLog mLog;
    VornTest::RecordingListener mFailing{"failing", mLog};
    VornTest::RecordingListener mFailingBehindRelay{"failing behind relay", mLog};
    // Declared after the listeners that cases attach to it, and therefore destroyed before them.
    Vorn::Station mRelay{kRelay};
    Vorn::Broadcaster mPlainBroadcaster;
};

// mLine is the entire expected stderr output, closing newline included, so a second failure line
// would also break the match.
struct FailureCase {
    const char* mName;
    std::function<void(FailingListeners&)> mFail;
    const char* mLine;
};

// Failures name the case, not its bytes.
void PrintTo(const FailureCase& inCase, std::ostream* outStream)
{
    *outStream << inCase.mName;
}

const FailureCase kFailures[] = {
    {"ListenerOfAStation",
     [](FailingListeners& ioWorld) {
         StationUtils::AddListener(kStation, &ioWorld.mFailing);
         StationUtils::BroadcastMessage(kStation, Ping());
     },
     "hesk: a guarded call failed: listener failed (delivering message class "
     "DiagnosticsTest::Ping on station \"vorn.test.diagnostics.station\")\n"},
    {"ListenerBehindARelayNamesTheRelayingStation",
     [](FailingListeners& ioWorld) {
         // mFailing stays unattached, so there is a single failure. It happens in a delivery
         // nested in another, kStation to relay to listener, and the inner one gives the name.
         ioWorld.mRelay.AddListener(&ioWorld.mFailingBehindRelay);
         StationUtils::AddListener(kStation, &ioWorld.mRelay);
         StationUtils::BroadcastMessage(kStation, Ping());
     },
     "hesk: a guarded call failed: listener failed (delivering message class "
     "DiagnosticsTest::Ping on station \"vorn.test.diagnostics.relay\")\n"},
    {"ListenerOfAPlainBroadcaster",
     [](FailingListeners& ioWorld) {
         ioWorld.mPlainBroadcaster.AddListener(&ioWorld.mFailing);
         ioWorld.mPlainBroadcaster.BroadcastMessage(Ping());
     },
     "hesk: a guarded call failed: listener failed (delivering message class "
     "DiagnosticsTest::Ping on a broadcaster that is no station)\n"},
    {"GuardedCallOutsideAnyDeliveryKeepsThePlainLine",
     [](FailingListeners&) { ErrorManager::Get(false)->RunGuarded(&Fail); },
     "hesk: a guarded call failed: listener failed\n"},
    {"GuardedCallAfterADeliveryHasEndedKeepsThePlainLine",
     [](FailingListeners& ioWorld) {
         // The relay has no listeners, so this delivery ends without a failure. The guarded call
         // after it must find no context left over.
         ioWorld.mPlainBroadcaster.AddListener(&ioWorld.mRelay);
         ioWorld.mPlainBroadcaster.BroadcastMessage(Ping());
         ErrorManager::Get(false)->RunGuarded(&Fail);
     },
     "hesk: a guarded call failed: listener failed\n"},
};

// The parameter is added here and not in FailingListeners, because the TEST_F below uses that
// fixture without one.
class FailureLineCase : public FailingListeners,
                        public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureLineCase, StartsWithThePlainLineAndNamesMessageClassAndStation)
{
    ::testing::internal::CaptureStderr();
    // This test installs no failure handler, so the text on stderr is the error manager's own
    // report. The capture has to be running before the action.
    GetParam().mFail(*this);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), GetParam().mLine);
}

INSTANTIATE_TEST_SUITE_P(Failures, FailureLineCase, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& inInfo) {
                             return std::string(inInfo.param.mName);
                         });

// A handler of the host's gets the same context from the error manager.
std::string sContext;
// Handlers are plain function pointers and cannot capture, so the result goes into a global. The
// context has to be asked for in here, while the failed delivery is still current.
void RecordContext(const char*)
{
    char context[256];
    // DescribeContext returns false when no delivery is under way; the buffer is then not read and
    // "(none)" is recorded.
    sContext = ErrorManager::DescribeContext(context, sizeof(context)) ? context : "(none)";
}

TEST_F(FailingListeners, HandlerOfTheHostCanAskForTheContext)
{
    const ErrorManager::FailureHandler previous = ErrorManager::SetFailureHandler(&RecordContext);
    StationUtils::AddListener(kStation, &mFailing);
    StationUtils::BroadcastMessage(kStation, Ping());
    EXPECT_EQ(sContext,
              "delivering message class DiagnosticsTest::Ping on station "
              "\"vorn.test.diagnostics.station\"");
    // The same handler runs again outside any delivery. It overwrites the earlier text, so
    // "(none)" also proves that it was called.
    ErrorManager::Get(false)->RunGuarded(&Fail);
    EXPECT_EQ(sContext, "(none)");
    // EXPECT checks do not leave the test when they fail, so the previous handler is put back in
    // that case too.
    ErrorManager::SetFailureHandler(previous);
}

}  // namespace
