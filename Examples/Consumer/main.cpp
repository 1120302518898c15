// Uses the installed library: a message class, a listener on a predefined
// station, a broadcast on the main thread and a post from a worker thread.
// Built with VORN_CONSUMER_EXPECTED_VERSION, the version its package manager
// (CMake or pkg-config) gave, it also checks that the headers and the library
// it runs with say the same.
#include <cstdio>
#include <cstring>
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

    bool ok = statusBar.mCount == 2 && statusBar.mSum == 3;
    std::printf("consumer: %d messages, sum %d: %s\n", statusBar.mCount, statusBar.mSum,
                ok ? "ok" : "WRONG");

    const Vorn::Messaging::Version runtime = Vorn::Messaging::GetRuntimeVersion();
    char headers[32];
    std::snprintf(headers, sizeof headers, "%d.%d.%d", VORN_MESSAGING_VERSION_MAJOR,
                  VORN_MESSAGING_VERSION_MINOR, VORN_MESSAGING_VERSION_PATCH);
    bool versionsAgree = runtime.mMajor == VORN_MESSAGING_VERSION_MAJOR &&
                         runtime.mMinor == VORN_MESSAGING_VERSION_MINOR &&
                         runtime.mPatch == VORN_MESSAGING_VERSION_PATCH &&
                         std::strcmp(runtime.mText, headers) == 0 &&
                         std::strcmp(VORN_MESSAGING_VERSION_STRING, headers) == 0;
#ifdef VORN_CONSUMER_EXPECTED_VERSION
    versionsAgree = versionsAgree && std::strcmp(VORN_CONSUMER_EXPECTED_VERSION, headers) == 0;
#endif
    std::printf("consumer: headers %s, library %s: %s\n", VORN_MESSAGING_VERSION_STRING,
                runtime.mText, versionsAgree ? "ok" : "WRONG");
    ok = ok && versionsAgree;
    return ok ? 0 : 1;
}
