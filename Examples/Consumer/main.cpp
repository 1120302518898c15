// Uses the installed library: a message class, a listener on a predefined
// station, a broadcast on the main thread and a post from a worker thread.
#include <cstdio>
#include <thread>

#include <VornMessaging.h>

namespace {

class ClipImported : public Vorn::MessageImpl<ClipImported> {
public:
    explicit ClipImported(int inClipNumber) : mClipNumber(inClipNumber) {}
    int mClipNumber;
};

class StatusBar : public Vorn::Listener {
public:
    void ListenToMessage(const Vorn::Message& inMessage) override
    {
        if (inMessage.GetMessageID() == Vorn::MessageImpl<ClipImported>::GetClassMessageID()) {
            mSum += static_cast<const ClipImported&>(inMessage).mClipNumber;
            ++mCount;
        }
    }
    int mSum = 0;
    int mCount = 0;
};

}  // namespace

int main()
{
    Vorn::Messaging::Initialize();
    StatusBar statusBar;
    Vorn::StationUtils::AddListener(Vorn::kStation_StatusBar, &statusBar);

    Vorn::StationUtils::BroadcastMessage(Vorn::kStation_StatusBar, ClipImported(1));
    std::thread worker([] {
        Vorn::StationUtils::PostMessageToUIThread(Vorn::kStation_StatusBar, ClipImported(2), false);
    });
    worker.join();
    Vorn::StationUtils::FlushPostedMessagesOnUIThread();

    Vorn::StationUtils::RemoveListener(Vorn::kStation_StatusBar, &statusBar);
    Vorn::Messaging::Terminate();

    const bool ok = statusBar.mCount == 2 && statusBar.mSum == 3;
    std::printf("consumer: %d messages, sum %d: %s\n", statusBar.mCount, statusBar.mSum,
                ok ? "ok" : "WRONG");
    return ok ? 0 : 1;
}
