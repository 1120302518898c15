// Broadcast per listener, and adding and removing one listener among many.
//
// Broadcast/<contender>/<N>: one broadcast of the 16-byte message to N
// receivers per iteration; the counter per_listener is the time of one
// iteration divided by N.
// AddRemove/<contender>/256: one registration added to and removed again from
// a sender that holds 256 others, per iteration.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Contenders.h"
#include "WrongCount.h"

namespace VornBench {

namespace {

constexpr int kHeldListeners = 256;

// The contender is built anew on each call, so its receivers start from zero and the check after
// the loop can demand an exact total. Only the Broadcast() calls are timed; building the N
// receivers and checking them stay outside the loop.
template <class Contender>
void BroadcastPerListener(benchmark::State& ioState)
{
    const int listeners = static_cast<int>(ioState.range(0));
    Contender contender(listeners);
    for (auto _ : ioState) {
        contender.Broadcast();
    }
    // Read after the loop, iterations() is the number of broadcasts just made. With 1000
    // iterations and a tick value of 3, every receiver must hold 3000.
    if (!contender.CountsAddUp(static_cast<std::uint64_t>(ioState.iterations()))) {
        ReportWrongCount(ioState, "a receiver did not count one delivery per broadcast");
        return;
    }
    ioState.SetItemsProcessed(ioState.iterations() * listeners);
    // The rate flag multiplies the value by the iterations and divides by the elapsed time, and
    // kInvert turns that into time per delivery. For 256 listeners, 1000 iterations in 256
    // microseconds are 256000 deliveries, so the counter shows 1 nanosecond.
    ioState.counters["per_listener"] = benchmark::Counter(
        static_cast<double>(listeners),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void VornAddRemove(benchmark::State& ioState)
{
    Vorn::Broadcaster broadcaster;
    // Held through pointers, so a listener keeps its address when the vector grows; the
    // broadcaster was given that address.
    std::vector<std::unique_ptr<CountingListener>> held;
    for (int i = 0; i < kHeldListeners; ++i) {
        held.push_back(std::make_unique<CountingListener>());
        broadcaster.AddListener(held.back().get());
    }
    CountingListener extra;
    for (auto _ : ioState) {
        broadcaster.AddListener(&extra);
        broadcaster.RemoveListener(&extra, true);
    }
    // Whatever the loop did, the set must be the one it started with.
    broadcaster.BroadcastMessage(Tick(kTickValue));
    // One broadcast after the loop proves the end state: both sides must have forgotten the extra
    // listener, its counter must still be 0, and the 256 held ones must stand at exactly 3. A
    // listener registered twice would show 6, a lost one 0.
    if (broadcaster.HasListener(&extra) || extra.HasBroadcaster(&broadcaster) ||
        extra.mCount != 0 || !EachHeard(held, kTickValue)) {
        ReportWrongCount(ioState, "the set of listeners changed");
        return;
    }
    ioState.SetItemsProcessed(ioState.iterations());
}

void Signals2ConnectDisconnect(benchmark::State& ioState)
{
    boost::signals2::signal<void(const Payload&)> signal;
    std::vector<std::unique_ptr<CountingReceiver>> held;
    for (int i = 0; i < kHeldListeners; ++i) {
        held.push_back(std::make_unique<CountingReceiver>());
        // The slot captures the receiver's own address, not the unique_ptr, which moves when the
        // vector reallocates.
        CountingReceiver* target = held.back().get();
        signal.connect([target](const Payload& inPayload) { target->OnPayload(inPayload); });
    }
    CountingReceiver extra;
    CountingReceiver* extraTarget = &extra;
    for (auto _ : ioState) {
        // The slot is built from a fresh lambda in every iteration, so its construction is part of
        // the measured cost, as is its destruction.
        boost::signals2::connection connection = signal.connect(
            [extraTarget](const Payload& inPayload) { extraTarget->OnPayload(inPayload); });
        connection.disconnect();
    }
    signal(Payload{kTickValue, {}});
    // The slot count exposes a connection left behind, and the counters expose a wrong receiver
    // being called: 0 for the extra one, 3 for the others.
    if (signal.num_slots() != static_cast<std::size_t>(kHeldListeners) || extra.mCount != 0 ||
        !EachHeard(held, kTickValue)) {
        ReportWrongCount(ioState, "the set of slots changed");
        return;
    }
    ioState.SetItemsProcessed(ioState.iterations());
}

void SigcConnectDisconnect(benchmark::State& ioState)
{
    sigc::signal<void(const Payload&)> signal;
    std::vector<std::unique_ptr<CountingReceiver>> held;
    for (int i = 0; i < kHeldListeners; ++i) {
        held.push_back(std::make_unique<CountingReceiver>());
        // mem_fun binds the object by reference, so the receiver must stay at its address as long
        // as the slot can be called; the unique_ptr in held sees to that.
        signal.connect(sigc::mem_fun(*held.back(), &CountingReceiver::OnPayload));
    }
    CountingReceiver extra;
    for (auto _ : ioState) {
        sigc::connection connection =
            signal.connect(sigc::mem_fun(extra, &CountingReceiver::OnPayload));
        connection.disconnect();
    }
    signal.emit(Payload{kTickValue, {}});
    // Same proof as for signals2: 256 slots left, one delivery to every held receiver and none to
    // the extra one.
    if (signal.size() != static_cast<std::size_t>(kHeldListeners) || extra.mCount != 0 ||
        !EachHeard(held, kTickValue)) {
        ReportWrongCount(ioState, "the set of slots changed");
        return;
    }
    ioState.SetItemsProcessed(ioState.iterations());
}

// Each Arg becomes its own benchmark, with the value appended to the name and read back through
// range(0): "Broadcast/sigc/16" runs with 16 receivers.
template <class Contender>
void RegisterBroadcast(const char* inName)
{
    benchmark::RegisterBenchmark((std::string("Broadcast/") + inName).c_str(),
                                 &BroadcastPerListener<Contender>)
        ->Arg(1)
        ->Arg(16)
        ->Arg(256)
        ->Arg(4096);
}

// The lambda runs while the program's static objects are initialised, so the benchmarks are
// registered before main() asks the library to run them. The constant itself carries no
// information.
const bool sRegistered = [] {
    RegisterBroadcast<VornRawContender>("vorn_raw");
    RegisterBroadcast<VornWeakContender>("vorn_weak");
    RegisterBroadcast<VornSafeContender>("vorn_safe");
    RegisterBroadcast<VornStationContender>("vorn_station");
    RegisterBroadcast<VirtualLoopContender>("virtual_loop");
    RegisterBroadcast<Signals2Contender>("signals2");
    RegisterBroadcast<SigcContender>("sigc");
    // The 256 in these three names is plain text and must be kept equal to kHeldListeners by hand.
    benchmark::RegisterBenchmark("AddRemove/vorn_raw/256", &VornAddRemove);
    benchmark::RegisterBenchmark("AddRemove/signals2/256", &Signals2ConnectDisconnect);
    benchmark::RegisterBenchmark("AddRemove/sigc/256", &SigcConnectDisconnect);
    return true;
}();

}  // namespace

}  // namespace VornBench
