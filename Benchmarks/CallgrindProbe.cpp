// VornCallgrindProbe: one contender broadcasting a fixed number of times, so
// that callgrind can count the instructions of exactly those broadcasts.
//
//   VornCallgrindProbe <contender> [listeners = 256] [broadcasts = 200]
//
// contender: vorn_raw, vorn_weak, vorn_safe, vorn_station, virtual_loop,
// signals2 or sigc; or vorn_add_remove or signals2_add_remove, which hold
// that many listeners and add and remove one more in place of each broadcast
// (AddListener + RemoveListener(listener, true), connect + disconnect).
// After ten warm-up broadcasts the measured ones run inside
// VornProbeMeasuredBroadcasts, the function that
// scripts/callgrind-per-listener.sh tells callgrind to collect in. Exits with
// 2 when the receivers' counters do not add up, 1 on a bad argument.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Contenders.h"

// Kept whole and out of line, so that callgrind finds it by name and the loop
// inside stays as written (clang knows no noipa; noinline does it there).
#if defined(__clang__)
#define VORN_PROBE_KEEP noinline
#else
#define VORN_PROBE_KEEP noipa
#endif

extern "C" __attribute__((VORN_PROBE_KEEP, visibility("default"))) void VornProbeMeasuredBroadcasts(
    void (*inBroadcast)(void*), void* inContender, int inBroadcasts)
{
    for (int i = 0; i < inBroadcasts; ++i) {
        inBroadcast(inContender);
    }
}

namespace {

constexpr int kWarmUpBroadcasts = 10;

// One raw listener added to and removed again from a broadcaster that holds
// the others, per "broadcast".
class VornAddRemoveProbe {
public:
    explicit VornAddRemoveProbe(int inListeners)
    {
        for (int i = 0; i < inListeners; ++i) {
            mHeld.push_back(std::make_unique<VornBench::CountingListener>());
            mBroadcaster.AddListener(mHeld.back().get());
        }
    }
    void Broadcast()
    {
        mBroadcaster.AddListener(&mExtra);
        mBroadcaster.RemoveListener(&mExtra, true);
    }
    // The set is the one it started with: each held listener hears one
    // broadcast, the extra one none.
    bool CountsAddUp(std::uint64_t)
    {
        mBroadcaster.BroadcastMessage(VornBench::Tick(VornBench::kTickValue));
        return !mBroadcaster.HasListener(&mExtra) && !mExtra.HasBroadcaster(&mBroadcaster) &&
               mExtra.mCount == 0 && VornBench::EachHeard(mHeld, VornBench::kTickValue);
    }

private:
    Vorn::Broadcaster mBroadcaster;
    std::vector<std::unique_ptr<VornBench::CountingListener>> mHeld;
    VornBench::CountingListener mExtra;
};

class Signals2AddRemoveProbe {
public:
    explicit Signals2AddRemoveProbe(int inListeners)
    {
        for (int i = 0; i < inListeners; ++i) {
            mHeld.push_back(std::make_unique<VornBench::CountingReceiver>());
            VornBench::CountingReceiver* target = mHeld.back().get();
            mSignal.connect(
                [target](const VornBench::Payload& inPayload) { target->OnPayload(inPayload); });
        }
    }
    void Broadcast()
    {
        VornBench::CountingReceiver* target = &mExtra;
        boost::signals2::connection connection = mSignal.connect(
            [target](const VornBench::Payload& inPayload) { target->OnPayload(inPayload); });
        connection.disconnect();
    }
    bool CountsAddUp(std::uint64_t)
    {
        mSignal(VornBench::Payload{VornBench::kTickValue, {}});
        return mSignal.num_slots() == mHeld.size() && mExtra.mCount == 0 &&
               VornBench::EachHeard(mHeld, VornBench::kTickValue);
    }

private:
    std::vector<std::unique_ptr<VornBench::CountingReceiver>> mHeld;
    boost::signals2::signal<void(const VornBench::Payload&)> mSignal;
    VornBench::CountingReceiver mExtra;
};

template <class Contender>
void BroadcastOnce(void* inContender)
{
    static_cast<Contender*>(inContender)->Broadcast();
}

template <class Contender>
int Probe(int inListeners, int inBroadcasts)
{
    Contender contender(inListeners);
    for (int i = 0; i < kWarmUpBroadcasts; ++i) {
        contender.Broadcast();
    }
    VornProbeMeasuredBroadcasts(&BroadcastOnce<Contender>, &contender, inBroadcasts);
    if (!contender.CountsAddUp(static_cast<std::uint64_t>(kWarmUpBroadcasts + inBroadcasts))) {
        std::fprintf(stderr, "wrong count: a receiver did not count one delivery per broadcast\n");
        return 2;
    }
    std::printf("%d listeners, %d broadcasts: counts add up\n", inListeners, inBroadcasts);
    return 0;
}

int Run(const char* inContender, int inListeners, int inBroadcasts)
{
    using namespace VornBench;
    struct Entry {
        const char* mName;
        int (*mProbe)(int, int);
    };
    static const Entry kEntries[] = {
        {"vorn_raw", &Probe<VornRawContender>},
        {"vorn_weak", &Probe<VornWeakContender>},
        {"vorn_safe", &Probe<VornSafeContender>},
        {"vorn_station", &Probe<VornStationContender>},
        {"virtual_loop", &Probe<VirtualLoopContender>},
        {"signals2", &Probe<Signals2Contender>},
        {"sigc", &Probe<SigcContender>},
        {"vorn_add_remove", &Probe<VornAddRemoveProbe>},
        {"signals2_add_remove", &Probe<Signals2AddRemoveProbe>},
    };
    for (const Entry& entry : kEntries) {
        if (std::strcmp(entry.mName, inContender) == 0) {
            return entry.mProbe(inListeners, inBroadcasts);
        }
    }
    std::fprintf(stderr, "unknown contender '%s'\n", inContender);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: %s <contender> [listeners] [broadcasts]\n", argv[0]);
        return 1;
    }
    const int listeners = argc > 2 ? std::atoi(argv[2]) : 256;
    const int broadcasts = argc > 3 ? std::atoi(argv[3]) : 200;
    if (listeners < 1 || broadcasts < 1) {
        std::fprintf(stderr, "listeners and broadcasts must be positive\n");
        return 1;
    }
    Vorn::Messaging::Initialize();
    const int result = Run(argv[1], listeners, broadcasts);
    Vorn::Messaging::Terminate();
    return result;
}
