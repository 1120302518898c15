#include "VornMessaging/Diagnostics.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "BroadcasterSurvey.h"
#include "DeliveryFrames.h"
#include "DiagnosticsEvents.h"
#include "MainThreadAdaptor.h"
#include "RegistrySnapshot.h"
#include "ThreadStripes.h"
#include "VornMessaging/Broadcaster.h"
#include "VornMessaging/Message.h"
#include "VornMessaging/PredefinedStations.h"
#include "VornMessaging/Station.h"
#include "hesk/config/ErrorManager.h"
#include "hesk/config/ModuleTeardown.h"
#include "LockOrder.h"
#include "hesk/threads/LockRank.h"

namespace Vorn {
namespace Diagnostics {

namespace Internal {
DeliveryCounters gDeliveryCounters;
}  // namespace Internal

namespace {

using hesk::utility::ImmutableString;

// Counted on any thread, on paths that drop work.
struct EventCounters {
    std::atomic<std::uint64_t> mBroadcastsOffMainThread{0};
    std::atomic<std::uint64_t> mBroadcastsNotBroadcasting{0};
    std::atomic<std::uint64_t> mStationNotRegistered{0};
    std::atomic<std::uint64_t> mPostedWhileStopped{0};
    std::atomic<std::uint64_t> mListenerFailures{0};
};
EventCounters sCounters;

// Posts and queued calls come from any number of threads at once, so their
// counts are striped by thread, as the queue's own counters are. GetCounters
// adds the stripes up.
struct alignas(64) QueueingCounts {
    std::atomic<std::uint64_t> mMessagesPosted{0};
    std::atomic<std::uint64_t> mCallsQueued{0};
};
QueueingCounts sQueueingCounts[Vorn::Internal::kThreadStripes];
// The counters, the log's switch and the sink's mutex have nothing to destroy,
// so they stay usable while the process exits, for the threads that go on
// counting and logging then.
static_assert(std::is_trivially_destructible<EventCounters>::value &&
                  std::is_trivially_destructible<QueueingCounts>::value &&
                  std::is_trivially_destructible<Internal::DeliveryCounters>::value &&
                  std::is_trivially_destructible<std::atomic<bool>>::value &&
                  std::is_trivially_destructible<hesk::threads::RankedMutex>::value &&
                  std::is_trivially_destructible<std::once_flag>::value,
              "the counters and the log's switch outlive process exit");

QueueingCounts& QueueingCountsOfThisThread() noexcept
{
    return sQueueingCounts[Vorn::Internal::ThreadStripe()];
}

std::uint64_t SumOfStripes(std::atomic<std::uint64_t> QueueingCounts::*inCounter) noexcept
{
    std::uint64_t sum = 0;
    for (const QueueingCounts& stripe : sQueueingCounts) {
        sum += (stripe.*inCounter).load(std::memory_order_relaxed);
    }
    return sum;
}

void Count(std::atomic<std::uint64_t>& ioCounter) noexcept
{
    ioCounter.fetch_add(1, std::memory_order_relaxed);
}

std::atomic<bool> sLogging{false};

// VORN_MESSAGING_LOG switches the log on ("1") or off ("0"); anything else
// leaves it as it is.
void ApplyLogEnvironment() noexcept
{
    if (const char* const setting = std::getenv("VORN_MESSAGING_LOG")) {
        if (std::strcmp(setting, "1") == 0) {
            sLogging.store(true, std::memory_order_relaxed);
        } else if (std::strcmp(setting, "0") == 0) {
            sLogging.store(false, std::memory_order_relaxed);
        }
    }
}

// The environment also counts for a log used before the library has ever
// been started, so it is read at the first use of the log too: before the
// switch is first read or set, so that the host's own switch wins over it.
std::once_flag sLogEnvironmentRead;

void ApplyLogEnvironmentOnce() noexcept
{
    try {
        std::call_once(sLogEnvironmentRead, &ApplyLogEnvironment);
    } catch (...) {
        // call_once fails only if the system cannot run it; the log stays as
        // it is.
    }
}

// The sink is swapped under the mutex and called outside it: a sink replaced
// while it runs on another thread lives until that call has returned. Process
// exit leaves the sink alone, as another thread may be about to call it; it
// is destroyed when the library is unloaded. The mutex has nothing to destroy.
hesk::threads::RankedMutex sSinkMutex{hesk::threads::LockOrder::kLogSink};
hesk::config::KeptAtExit<std::shared_ptr<const LogSink>> sSink;

void WriteLineToStandardError(const std::string& inLine)
{
    std::fprintf(stderr, "%s\n", inLine.c_str());
}

void Log(const std::string& inLine) noexcept
{
    try {
        std::shared_ptr<const LogSink> sink;
        {
            hesk::threads::LockGuard<hesk::threads::RankedMutex> lock(sSinkMutex);
            sink = sSink.Get();
        }
        if (sink) {
            (*sink)(inLine);
        } else {
            WriteLineToStandardError(inLine);
        }
    } catch (...) {
        // A log line is never worth a failure of the operation that it is about.
    }
}

bool Logging() noexcept
{
    ApplyLogEnvironmentOnce();
    return sLogging.load(std::memory_order_relaxed);
}

// The class of inMessage as the source spells it; the mangled name when it
// cannot be demangled.
std::string MessageClassName(const Message& inMessage)
{
    const char* const mangled = typeid(inMessage).name();
    int status = 0;
    char* const demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
    std::free(demangled);
    return name;
}

std::string QuotedStationID(const ImmutableString& inStationID)
{
    return "station \"" + std::string(inStationID.c_str(), inStationID.size()) + "\"";
}

// A station knows its identifier; any other broadcaster is only a broadcaster.
std::string BroadcasterName(const Broadcaster& inBroadcaster)
{
    if (const Station* const station = dynamic_cast<const Station*>(&inBroadcaster)) {
        return QuotedStationID(station->GetStationID());
    }
    return "a broadcaster that is no station";
}

std::string Subject(const Message& inMessage, const Broadcaster& inBroadcaster)
{
    return "message class " + MessageClassName(inMessage) + ", " + BroadcasterName(inBroadcaster);
}

std::string Subject(const Message& inMessage, const ImmutableString& inStationID)
{
    return "message class " + MessageClassName(inMessage) + ", " + QuotedStationID(inStationID);
}

// Not std::to_string, whose digit table would be a unique symbol that keeps
// the library loaded after dlclose.
std::string Decimal(std::size_t inValue)
{
    char text[24];
    std::snprintf(text, sizeof(text), "%zu", inValue);
    return text;
}

// "VornMessaging: what happened: what it happened to".
std::string Line(const std::string& inEvent, const std::string& inSubject)
{
    std::string line = "VornMessaging: " + inEvent;
    if (!inSubject.empty()) {
        line += ": " + inSubject;
    }
    return line;
}

// Out of the way of the operation that the line is about: the line is made
// only when the log is on, and a failure to make or write it is swallowed.
template <class MakeLine>
void LogIfOn(const MakeLine& inMakeLine) noexcept
{
    if (!Logging()) {
        return;
    }
    try {
        Log(inMakeLine());
    } catch (...) {
        // As in Log.
    }
}

// The error manager's describer: the innermost delivery of the failing thread.
bool DescribeDelivery(char* outText, std::size_t inSize) noexcept
{
    const DeliveryFrames::Frame* const frame = DeliveryFrames::Innermost();
    if (frame == nullptr || frame->mMessage == nullptr || frame->mBroadcaster == nullptr) {
        return false;
    }
    try {
        const std::string text = "delivering message class " + MessageClassName(*frame->mMessage) +
                                 " on " + BroadcasterName(*frame->mBroadcaster);
        std::snprintf(outText, inSize, "%s", text.c_str());
        return true;
    } catch (...) {
        return false;
    }
}

// At unload the describer must not stay behind in the error manager, which
// may outlive this library.
struct DescriberRemoval {
    DescriberRemoval() = default;
    DescriberRemoval(const DescriberRemoval&) = delete;
    DescriberRemoval& operator=(const DescriberRemoval&) = delete;
    ~DescriberRemoval()
    {
        const hesk::config::ErrorManager::ContextDescriber previous =
            hesk::config::ErrorManager::SetContextDescriber(nullptr);
        if (previous != &DescribeDelivery) {
            hesk::config::ErrorManager::SetContextDescriber(previous);
        }
    }
};
DescriberRemoval sDescriberRemoval;

// Dot text inside quotes: quotes and backslashes escaped.
std::string DotEscaped(const std::string& inText)
{
    std::string escaped;
    for (const char c : inText) {
        if (c == '"' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

std::string DotQuoted(const std::string& inText)
{
    return "\"" + DotEscaped(inText) + "\"";
}

// Identifiers of RegisterUniqueStation: a GUID in braces.
bool IsUniqueStationID(const std::string& inText)
{
    if (inText.size() != 38 || inText.front() != '{' || inText.back() != '}') {
        return false;
    }
    for (std::size_t i = 1; i + 1 < inText.size(); ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? inText[i] != '-' : std::isxdigit(static_cast<unsigned char>(inText[i])) == 0) {
            return false;
        }
    }
    return true;
}

// What the graph calls a station above its identifier; empty for none.
std::string StationName(const std::string& inStationID, const StationGraphOptions& inOptions)
{
    const auto given = inOptions.mNames.find(inStationID);
    if (given != inOptions.mNames.end()) {
        return given->second;
    }
    static const std::pair<const ImmutableString*, const char*> kPredefined[] = {
        {&kStation_Idle, "kStation_Idle"},
        {&kStation_Repeat, "kStation_Repeat"},
        {&kStation_AppSuspend, "kStation_AppSuspend"},
        {&kStation_AppResume, "kStation_AppResume"},
        {&kStation_AboutDialog, "kStation_AboutDialog"},
        {&kStation_DirectoryChange, "kStation_DirectoryChange"},
        {&kStation_PanicSave, "kStation_PanicSave"},
        {&kStation_StatusBar, "kStation_StatusBar"},
        {&kStation_ColorPicker, "kStation_ColorPicker"},
        {&kStation_LocateClip, "kStation_LocateClip"},
    };
    for (const auto& predefined : kPredefined) {
        if (inStationID == predefined.first->c_str()) {
            return predefined.second;
        }
    }
    return IsUniqueStationID(inStationID) ? "unique station" : "";
}

struct StationNode {
    std::string mStationID;
    bool mCreated = false;
    std::uint32_t mRetains = 0;
    bool mDisposePending = false;
    std::size_t mListeners = 0;
    bool mBroadcasting = true;
    std::vector<std::string> mRelaysTo;
};

std::vector<StationNode> TakeStationSnapshot()
{
    std::vector<StationNode> nodes;
    StationRegistry::Internal::LookAtRecords(
        [&nodes](const std::vector<StationRegistry::Internal::RecordView>& inRecords) {
            // Every station in the map stays alive while the registry lock is
            // held, so its address identifies it among the listeners.
            std::unordered_map<const Listener*, std::string> stations;
            std::unordered_set<const Listener*> known;
            for (const auto& record : inRecords) {
                if (record.mStation != nullptr) {
                    const Listener* const listener = record.mStation;
                    stations.emplace(listener, record.mStationID.c_str());
                    known.insert(listener);
                }
            }
            nodes.reserve(inRecords.size());
            for (const auto& record : inRecords) {
                StationNode node;
                node.mStationID = record.mStationID.c_str();
                node.mCreated = record.mStation != nullptr;
                node.mRetains = record.mRetainCount;
                node.mDisposePending = record.mDisposePending;
                if (record.mStation != nullptr) {
                    const Vorn::Internal::BroadcasterSurvey::Summary summary =
                        Vorn::Internal::BroadcasterSurvey::Summarise(*record.mStation, known);
                    node.mListeners = summary.mListeners;
                    node.mBroadcasting = summary.mBroadcasting;
                    for (const Listener* const listener : summary.mKnownListeners) {
                        node.mRelaysTo.push_back(stations[listener]);
                    }
                }
                nodes.push_back(std::move(node));
            }
        });
    return nodes;
}

}  // namespace

Counters GetCounters()
{
    Counters counters;
    counters.mBroadcasts = Internal::gDeliveryCounters.mBroadcasts.load(std::memory_order_relaxed);
    counters.mDeliveries = Internal::gDeliveryCounters.mDeliveries.load(std::memory_order_relaxed);
    counters.mMessagesPosted = SumOfStripes(&QueueingCounts::mMessagesPosted);
    counters.mCallsQueued = SumOfStripes(&QueueingCounts::mCallsQueued);
    counters.mBroadcastsOffMainThread =
        sCounters.mBroadcastsOffMainThread.load(std::memory_order_relaxed);
    counters.mBroadcastsNotBroadcasting =
        sCounters.mBroadcastsNotBroadcasting.load(std::memory_order_relaxed);
    counters.mStationNotRegistered =
        sCounters.mStationNotRegistered.load(std::memory_order_relaxed);
    counters.mPostedWhileStopped = sCounters.mPostedWhileStopped.load(std::memory_order_relaxed);
    counters.mQueuedCallsDropped = Messaging::Internal::QueuedCallsDropped();
    counters.mListenerFailures = sCounters.mListenerFailures.load(std::memory_order_relaxed);
    if (const auto adaptor = Messaging::Internal::MainThreadAdaptor()) {
        counters.mQueueLength = adaptor->QueuedCallCount();
        counters.mHighestQueueLength = adaptor->HighestQueuedCallCount();
    }
    return counters;
}

void WriteStationGraph(std::ostream& outStream, const StationGraphOptions& inOptions)
{
    std::vector<StationNode> nodes = TakeStationSnapshot();
    std::unordered_set<std::string> relaying;
    for (const StationNode& node : nodes) {
        if (!node.mRelaysTo.empty()) {
            relaying.insert(node.mStationID);
            relaying.insert(node.mRelaysTo.begin(), node.mRelaysTo.end());
        }
    }
    // The stations of relays first, then the other created ones, then the
    // rest; each part in the order of the identifiers.
    const auto part = [&relaying](const StationNode& inNode) {
        return !inNode.mCreated ? 2 : relaying.count(inNode.mStationID) != 0 ? 0 : 1;
    };
    std::sort(nodes.begin(), nodes.end(), [&part](const StationNode& inA, const StationNode& inB) {
        const int partOfA = part(inA);
        const int partOfB = part(inB);
        return partOfA != partOfB ? partOfA < partOfB : inA.mStationID < inB.mStationID;
    });
    // Built whole first, so that the stream sees one write.
    std::ostringstream dot;
    dot << "digraph VornStations {\n";
    dot << "  rankdir=" << (inOptions.mTopToBottom ? "TB" : "LR") << ";\n";
    dot << "  node [shape=box, style=rounded, fontname=\"Helvetica\", fontsize=11];\n";
    dot << "  edge [fontname=\"Helvetica\", fontsize=9];\n";
    std::vector<const StationNode*> uncreated;
    for (const StationNode& node : nodes) {
        if (!node.mCreated) {
            uncreated.push_back(&node);
            continue;
        }
        dot << "  " << DotQuoted(node.mStationID) << " [label=\"";
        const std::string name = StationName(node.mStationID, inOptions);
        if (!name.empty()) {
            dot << DotEscaped(name) << "\\n";
        }
        dot << DotEscaped(node.mStationID) << "\\nlisteners " << node.mListeners << ", retains "
            << node.mRetains;
        if (!node.mBroadcasting) {
            dot << "\\nnot broadcasting";
        }
        if (node.mDisposePending) {
            dot << "\\ndisposal pending";
        }
        dot << "\"";
        if (!node.mBroadcasting) {
            dot << ", style=\"rounded,dotted\"";
        }
        dot << "];\n";
    }
    for (const StationNode& node : nodes) {
        for (const std::string& target : node.mRelaysTo) {
            dot << "  " << DotQuoted(node.mStationID) << " -> " << DotQuoted(target)
                << " [label=\"relays\"];\n";
        }
    }
    if (!uncreated.empty() && !inOptions.mLeaveOutUncreated) {
        // One box for all of them: drawn one by one, they would outnumber the
        // stations in use.
        dot << "  \"registered, not created\" [shape=note, style=dashed, label=\"registered, "
               "not created\\n";
        for (const StationNode* const node : uncreated) {
            dot << DotEscaped(node->mStationID);
            const std::string name = StationName(node->mStationID, inOptions);
            if (!name.empty()) {
                dot << " (" << DotEscaped(name) << ")";
            }
            if (node->mDisposePending) {
                dot << ", disposal pending";
            }
            dot << "\\l";
        }
        dot << "\"];\n";
    }
    dot << "}\n";
    outStream << dot.str();
}

void WriteStationGraph(std::ostream& outStream)
{
    WriteStationGraph(outStream, StationGraphOptions());
}

void SetLogging(bool inEnabled)
{
    ApplyLogEnvironmentOnce();
    sLogging.store(inEnabled, std::memory_order_relaxed);
}

bool IsLogging()
{
    return Logging();
}

void SetLogSink(LogSink inSink)
{
    // The sink stays while the process exits, when a thread may still log.
    hesk::config::WatchForProcessExit();
    std::shared_ptr<const LogSink> sink;
    if (inSink) {
        // Not make_shared, whose type tag would be a unique symbol that keeps
        // the library loaded after dlclose.
        sink.reset(new LogSink(std::move(inSink)));
    }
    {
        hesk::threads::LockGuard<hesk::threads::RankedMutex> lock(sSinkMutex);
        sSink.Get().swap(sink);
    }
    // The previous sink is destroyed here, with the mutex released.
}

namespace Internal {

void CountPost() noexcept
{
    Count(QueueingCountsOfThisThread().mMessagesPosted);
}

void CountCall() noexcept
{
    Count(QueueingCountsOfThisThread().mCallsQueued);
}

void BroadcastOffMainThread(const Broadcaster& inBroadcaster, const Message& inMessage) noexcept
{
    Count(sCounters.mBroadcastsOffMainThread);
    LogIfOn([&] {
        return Line("broadcast dropped, not on the main thread", Subject(inMessage, inBroadcaster));
    });
}

void BroadcastNotBroadcasting(const Broadcaster& inBroadcaster, const Message& inMessage) noexcept
{
    Count(sCounters.mBroadcastsNotBroadcasting);
    LogIfOn([&] {
        return Line("broadcast dropped, broadcasting is stopped",
                    Subject(inMessage, inBroadcaster));
    });
}

void ListenerFailed(const Broadcaster& inBroadcaster, const Message& inMessage) noexcept
{
    Count(sCounters.mListenerFailures);
    LogIfOn([&] { return Line("listener failed", Subject(inMessage, inBroadcaster)); });
}

void StationNotRegistered(const ImmutableString& inStationID, const char* inAction,
                          const Message* inMessage) noexcept
{
    Count(sCounters.mStationNotRegistered);
    LogIfOn([&] {
        return Line(
            std::string(inAction) + " dropped, no station is registered",
            inMessage != nullptr ? Subject(*inMessage, inStationID) : QuotedStationID(inStationID));
    });
}

void PostWhileStopped(const ImmutableString& inStationID, const Message& inMessage) noexcept
{
    Count(sCounters.mPostedWhileStopped);
    LogIfOn([&] {
        return Line("post dropped, the library is stopped", Subject(inMessage, inStationID));
    });
}

void CallWhileStopped() noexcept
{
    Count(sCounters.mPostedWhileStopped);
    LogIfOn([] { return Line("main-thread call dropped, the library is stopped", ""); });
}

void QueueReleased(std::size_t inUnrun) noexcept
{
    if (inUnrun == 0) {
        return;
    }
    LogIfOn([inUnrun] {
        return Line("queued calls dropped, the library let go of its queue unrun",
                    Decimal(inUnrun) + (inUnrun == 1 ? " call" : " calls"));
    });
}

void LibraryStarting() noexcept
{
    hesk::config::WatchForProcessExit();
    ApplyLogEnvironmentOnce();
    ApplyLogEnvironment();
    hesk::config::ErrorManager::SetContextDescriber(&DescribeDelivery);
}

}  // namespace Internal

}  // namespace Diagnostics
}  // namespace Vorn
