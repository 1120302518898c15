// Uses the installed library and its asio integration: a worker's posts are
// delivered by the main thread's io_context, which stops itself once the last
// one has arrived.
#include <cstdio>
#include <thread>

#include <VornMessaging.h>
#include <VornMessagingAsio/AsioMainThreadQueue.h>
#include <boost/asio/io_context.hpp>

namespace {

// Posts clip numbers from a worker thread to a station, tallies them in a listener and turns the
// tally into the exit code. The listener's count ends the main thread's run loop, after which main
// joins the worker, unhooks the listener and checks the totals.
class ClipImported : public Vorn::MessageImpl<ClipImported> {
public:
    explicit ClipImported(int inClipNumber) : mClipNumber(inClipNumber) {}
    int mClipNumber;
};

constexpr int kClips = 3;

class StatusBar : public Vorn::Listener {
public:
    explicit StatusBar(boost::asio::io_context& inContext) : mContext(inContext) {}
    void ListenToMessage(const Vorn::Message& inMessage) override
    {
        // The ID check is what makes the downcast valid; messages of other types are not counted.
        if (inMessage.GetMessageID() == Vorn::MessageImpl<ClipImported>::GetClassMessageID()) {
            mSum += static_cast<const ClipImported&>(inMessage).mClipNumber;
            if (++mCount == kClips) {
                mContext.stop();
            }
        }
    }
    boost::asio::io_context& mContext;
    int mSum = 0;
    int mCount = 0;
};

}  // namespace

int main()
{
    Vorn::Messaging::Initialize();
    boost::asio::io_context context;
    StatusBar statusBar(context);
    Vorn::StationUtils::AddListener(Vorn::kStation_StatusBar, &statusBar);
    {
        // Declared after the context it refers to and scoped so that it is destroyed before
        // Terminate.
        Vorn::AsioMainThreadQueue queue(context);
        std::thread worker([] {
            for (int clip = 1; clip <= kClips; ++clip) {
                Vorn::StationUtils::PostMessageToUIThread(Vorn::kStation_StatusBar,
                                                          ClipImported(clip), false);
            }
        });
        context.run();
        // A std::thread still joinable at destruction would end the program.
        worker.join();
    }
    Vorn::StationUtils::RemoveListener(Vorn::kStation_StatusBar, &statusBar);
    Vorn::Messaging::Terminate();

    // 1 + 2 + 3 = 6; clips 1, 1, 3 would match the count but sum to 5.
    const bool ok = statusBar.mCount == kClips && statusBar.mSum == 6;
    std::printf("consumer-asio: %d messages, sum %d: %s\n", statusBar.mCount, statusBar.mSum,
                ok ? "ok" : "WRONG");
    return ok ? 0 : 1;
}
