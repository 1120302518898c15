// The two named ways of sending a message to a station from any thread:
// BroadcastOrPost delivers at once where it can, Post always queues.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Typed/TypedSupport.h"
#include "VornMessaging.h"

namespace TypedTest {
namespace {

using Strings = std::vector<std::string>;
using Send = void (*)(const Vorn::StationIdentifier&, const Vorn::Message&);

struct SendCase {
    const char* mName;
    Send mSend;
    bool mOnMainThread;
    // Heard before the call returns; otherwise at the next run of the queue.
    bool mAtOnce;
};

void PrintTo(const SendCase& inCase, std::ostream* outStream)
{
    *outStream << inCase.mName;
}

const SendCase kSendCases[] = {
    {"BroadcastOrPostOnTheMainThread", &Vorn::BroadcastOrPost, true, true},
    {"BroadcastOrPostOnAWorker", &Vorn::BroadcastOrPost, false, false},
    {"PostOnTheMainThread", &Vorn::Post, true, false},
    {"PostOnAWorker", &Vorn::Post, false, false},
};

class Sending : public ::testing::TestWithParam<SendCase> {};

TEST_P(Sending, DeliversAtOnceOnlyWhereItSaysSoAndOtherwiseInQueueOrder)
{
    TargetFixture target(TargetKind::kStationID);
    EventLog log;
    Vorn::Subscription subscription =
        Vorn::Subscribe(target.StationID(), [&log](const Note& inNote) { log.Add(inNote.mText); });
    // Queued before: a message sent later never overtakes it.
    Vorn::Post(target.StationID(), Note(0, "queued before"));
    const SendCase& sendCase = GetParam();
    const auto send = [&] {
        sendCase.mSend(target.StationID(), Note(0, "sent"));
        log.Add("returned");
    };
    if (sendCase.mOnMainThread) {
        send();
    } else {
        std::thread(send).join();
    }
    Vorn::StationUtils::FlushPostedMessagesOnUIThread();

    EXPECT_EQ(log.Events(), sendCase.mAtOnce ? (Strings{"sent", "returned", "queued before"})
                                             : (Strings{"returned", "queued before", "sent"}));
}

INSTANTIATE_TEST_SUITE_P(, Sending, ::testing::ValuesIn(kSendCases),
                         [](const ::testing::TestParamInfo<SendCase>& inInfo) {
                             return std::string(inInfo.param.mName);
                         });

}  // namespace
}  // namespace TypedTest
