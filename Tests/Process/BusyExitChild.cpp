// Ends the process with exit() while eight workers are busy inside the
// library: posting, subscribing and disconnecting, logging drops to a sink,
// reading the counters, making station identifiers and message identifiers.
// None of them is ever stopped or joined, so each goes on calling the library
// while exit destroys what it destroys.
//
//   running   the library is started and never stopped
//   stopped   the library was started and stopped again before the workers
//             began, so every post and call is dropped (and logged)
//
// Exit status 0, and nothing on standard error, unless what exit left behind
// broke a worker; a sanitizer's report or a crash shows there instead.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "Support/Latch.h"
#include "VornMessaging.h"

namespace {

using hesk::utility::ImmutableString;

class Ping : public Vorn::MessageImpl<Ping> {};

// Message classes whose identifiers the workers compute, each for the first
// time in the process somewhere among them.
template <int N>
class Numbered : public Vorn::MessageImpl<Numbered<N>> {
};

template <int... Ns>
unsigned int SumOfIdentifiers(std::integer_sequence<int, Ns...>)
{
    return (0u + ... + Numbered<Ns>::GetClassMessageID());
}

// Trivially destructible: exit leaves it alone.
std::atomic<unsigned long> sLinesLogged{0};

const char* const kStationTexts[] = {"child.busy.0", "child.busy.1", "child.busy.2",
                                     "child.busy.3"};

// One round of every road that a worker takes into the library.
void Round(int inWorker, unsigned long inRound)
{
    const ImmutableString& station = Vorn::kStation_StatusBar;
    Vorn::StationUtils::PostMessageToUIThread(station, Ping(), false);
    Vorn::AsyncCallFromMainThread([] {});
    {
        Vorn::Subscription subscription = Vorn::Subscribe(Vorn::kStation_Idle, [](const Ping&) {});
        subscription.Disconnect();
    }
    // Off the main thread: dropped, and logged.
    Vorn::StationUtils::BroadcastMessage(station, Ping());
    const ImmutableString made =
        ImmutableString::CreateDynamic(kStationTexts[(inWorker + inRound) % 4]);
    Vorn::StationUtils::BroadcastMessage(made, Ping());
    const Vorn::Diagnostics::Counters counters = Vorn::Diagnostics::GetCounters();
    if (counters.mMessagesPosted == 0 && counters.mPostedWhileStopped == 0) {
        std::fputs("a post was not counted\n", stderr);
        std::_Exit(3);
    }
    if (SumOfIdentifiers(std::make_integer_sequence<int, 16>()) == 0) {
        std::_Exit(4);
    }
}

}  // namespace

int main(int inArgumentCount, char** inArguments)
{
    const std::string mode = inArgumentCount == 2 ? inArguments[1] : "";
    if (mode != "running" && mode != "stopped") {
        std::fputs("usage: BusyExitChild running|stopped\n", stderr);
        return 64;
    }
    Vorn::Diagnostics::SetLogSink([](const std::string&) { sLinesLogged.fetch_add(1); });
    Vorn::Diagnostics::SetLogging(true);
    Vorn::Messaging::Initialize();
    if (mode == "stopped") {
        Vorn::Messaging::Terminate();
    }

    constexpr int kWorkers = 8;
    // Each worker counts it down once it has been down every road once.
    VornTest::Latch everyWorkerInside(kWorkers);
    for (int worker = 0; worker < kWorkers; ++worker) {
        std::thread([worker, &everyWorkerInside] {
            for (unsigned long round = 0;; ++round) {
                Round(worker, round);
                if (round == 0) {
                    everyWorkerInside.CountDown();
                }
            }
        }).detach();
    }
    everyWorkerInside.Wait();
    std::exit(sLinesLogged.load() > 0 ? 0 : 5);
}
