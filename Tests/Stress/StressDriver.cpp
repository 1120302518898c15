#include "StressDriver.h"
#include "Support/HostObject.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "VornMessaging.h"
#include "hesk/threads/MainThread.h"

namespace VornStress {

namespace {

constexpr std::uint32_t kAliveMagic = 0x5AFE1157u;
constexpr std::uint32_t kDeadMagic = 0xDEADDEADu;
// Serials of messages broadcast on a worker thread, which must reach nobody.
constexpr std::uint64_t kOffMainThreadBit = std::uint64_t(1) << 62;

constexpr int kStations = 5;
// Stations 0 and 1 receive the posted messages; their broadcasting flag never
// changes and each holds a witness, so every posted message is seen.
constexpr int kPostStations = 2;
constexpr int kChannels = kStations + 1;  // the last one is a plain Broadcaster
constexpr std::size_t kMaxMainListeners = 12;
constexpr std::size_t kWorkerListeners = 4;
constexpr std::int64_t kMaxOutstandingPosts = 512;

class StressMessage : public Vorn::MessageImpl<StressMessage> {
public:
    explicit StressMessage(std::uint64_t inSerial) : mSerial(inSerial) {}
    std::uint64_t mSerial;
};

enum class Kind : std::uint8_t { kRaw, kWeak, kSafe, kStation };

const char* KindName(Kind inKind)
{
    switch (inKind) {
    case Kind::kRaw:
        return "raw";
    case Kind::kWeak:
        return "weak";
    case Kind::kSafe:
        return "safe";
    case Kind::kStation:
        return "station";
    }
    return "?";
}

// What a listener of a worker thread checks by itself: it has no exact model.
struct WorkerProbeState {
    std::atomic<bool> mMayBeRegistered{false};
    // Serials heard lately; touched only by deliveries, hence the main thread.
    std::uint64_t mHeard[16] = {};
    unsigned mNextHeard = 0;
};

}  // namespace

class ProbeListener;
class ProbeHost;

class Driver::Impl {
public:
    Impl(Choices& inChoices, const DriverOptions& inOptions);
    ~Impl();

    void Run(const std::function<bool()>& inKeepGoing);
    void OnDelivery(int inListener, bool inMainOnly, WorkerProbeState* inWorkerState,
                    std::uint32_t inMagic, const Vorn::Message& inMessage, bool inMayReact);
    void Fault(const std::string& inWhat);
    bool Failed() const { return mFailed.load(); }
    std::string Failure() const
    {
        std::lock_guard<std::mutex> lock(mFailureMutex);
        return mFailure;
    }
    DriverFigures Figures() const;

private:
    struct ModelRecord {
        Kind mKind;
        int mTarget;  // a listener's number, or a channel for a station
        std::uint64_t mRegistration;
    };
    struct Channel {
        Vorn::Broadcaster* mBroadcaster = nullptr;
        Vorn::Station* mStation = nullptr;  // null for the plain broadcaster
        hesk::utility::ImmutableString mStationID;
        std::deque<ModelRecord> mRecords;  // newest first; main-thread listeners only
        bool mBroadcasting = true;
        bool mListening = true;  // the station's own listen flag
        int mParent = -1;        // the channel that relays to this station
    };
    struct MainListener {
        bool mAlive = true;
        bool mSafe = false;
        bool mListening = true;
        boost::shared_ptr<ProbeListener> mListener;
        Vorn::InterfaceRef<Vorn::ISafeListener> mHost;
    };
    enum class Origin { kExplicit, kPosted, kRelay };
    struct ActiveBroadcast {
        int mChannel;
        std::uint64_t mSerial;
        const Vorn::Message* mMessage;  // null for posted copies
        Origin mOrigin;
        std::deque<ModelRecord> mPending;
        bool mHasCurrent = false;
        ModelRecord mCurrent{Kind::kRaw, -1, 0};
    };
    enum class Reach { kPass, kDrop, kDeliver, kRelay };
    struct PostedRecord {
        int mChannel;
        int mStarts;
    };

    // Model.
    Reach Evaluate(const ModelRecord& inRecord, int inChannel) const;
    bool IsPresent(int inChannel, std::uint64_t inRegistration) const;
    void RemoveModelRecord(int inChannel, std::uint64_t inRegistration);
    int FindModelRecord(int inChannel, Kind inKind, int inTarget) const;
    void PushBroadcast(int inChannel, std::uint64_t inSerial, const Vorn::Message* inMessage,
                       Origin inOrigin);
    void FinalizeTop();
    void FinalizeRecords(int inChannel, std::deque<ModelRecord> inPending);
    void FinishLazyBroadcasts();
    void Match(int inListener, std::uint64_t inSerial, const Vorn::Message& inMessage);
    bool TryStartPosted(std::uint64_t inSerial);
    bool InDeliveryAnywhere(int inListener, bool inExceptTop) const;

    // Main-thread operations.
    void Step();
    void React(int inListener);
    void OpBroadcast();
    void OpAddListener();
    void OpRemoveListener();
    bool OpDestroyListener(int inListener);
    void OpToggleListening();
    void OpToggleBroadcasting();
    void OpToggleStationListening();
    void OpChangeRelay();
    void OpPostFromMain();
    void OpFlush();
    void OpQuery();
    void OpHelperThread();
    int CreateMainListener();
    int PickLiveListener();
    int PickChannel() { return static_cast<int>(mChoices.Below(kChannels)); }
    std::uint64_t NextSerial() { return mNextSerial.fetch_add(1) + 1; }
    void Trace(const char* inFormat, ...) __attribute__((format(printf, 2, 3)));
    void RecordPost(std::uint64_t inSerial, int inChannel);
    void OnQueuedCall(std::uint64_t inSerial);

    // Workers.
    void ListenerWorker(unsigned inIndex);
    void PostWorker(unsigned inIndex);

    Choices& mChoices;
    DriverOptions mOptions;
    std::thread::id mMainThread;

    Channel mChannels[kChannels];
    std::unique_ptr<Vorn::Broadcaster> mPlainBroadcaster;
    std::map<int, MainListener> mListeners;
    std::vector<int> mLive;  // main-thread listeners that are alive
    boost::shared_ptr<ProbeListener> mWitnesses[kPostStations];
    int mNextListener = 0;
    std::uint64_t mNextRegistration = 0;
    std::atomic<std::uint64_t> mNextSerial{0};

    std::vector<ActiveBroadcast> mStack;
    unsigned mDepth = 0;    // main-thread deliveries in progress
    unsigned mNesting = 0;  // broadcasts made from inside listeners
    bool mFlushing = false;
    bool mDraining = false;

    std::mutex mPostedMutex;
    std::unordered_map<std::uint64_t, PostedRecord> mPosted;
    std::unordered_map<std::uint64_t, int> mCalls;
    std::atomic<std::int64_t> mOutstandingPosts{0};

    std::atomic<bool> mStop{false};
    std::vector<std::thread> mWorkers;

    std::atomic<bool> mFailed{false};
    mutable std::mutex mFailureMutex;
    std::string mFailure;

    char mTrace[48][112] = {};
    unsigned mNextTrace = 0;

    std::atomic<std::uint64_t> mMainOperations{0};
    std::atomic<std::uint64_t> mWorkerOperations{0};
    std::atomic<std::uint64_t> mBroadcasts{0};
    std::atomic<std::uint64_t> mCheckedDeliveries{0};
    std::atomic<std::uint64_t> mPostedMessages{0};
    std::atomic<std::uint64_t> mQueuedCalls{0};
};

// A Listener that reports every delivery to the driver. Main-thread listeners
// may react (add, remove, destroy, broadcast); worker listeners only check.
class ProbeListener final : public Vorn::Listener {
public:
    ProbeListener(Driver::Impl& inDriver, int inNumber, bool inMainOnly)
        : mDriver(inDriver), mNumber(inNumber), mMainOnly(inMainOnly)
    {
    }
    ~ProbeListener() override { mMagic.store(kDeadMagic); }

    void ListenToMessage(const Vorn::Message& inMessage) override
    {
        // The reaction may destroy this listener: nothing of it is used after.
        mDriver.OnDelivery(mNumber, mMainOnly, mMainOnly ? nullptr : &mWorkerState, mMagic.load(),
                           inMessage, mMayReact);
    }

    bool mMayReact = true;
    WorkerProbeState mWorkerState;

private:
    Driver::Impl& mDriver;
    int mNumber;
    bool mMainOnly;
    std::atomic<std::uint32_t> mMagic{kAliveMagic};
};

// A host object listening through ISafeListener, keeping its count in its
// weak-reference block and making every lock fail before it dies.
class ProbeHost final : public Vorn::ISafeListener, public Vorn::IWeakReferenceCapable {
public:
    static Vorn::InterfaceRef<Vorn::ISafeListener> Create(Driver::Impl& inDriver, int inNumber,
                                                          bool inMainOnly, ProbeHost** outHost)
    {
        auto* host = new ProbeHost(inDriver, inNumber, inMainOnly);
        if (outHost != nullptr) {
            *outHost = host;
        }
        return Vorn::InterfaceRef<Vorn::ISafeListener>::Adopt(host);
    }

    std::int32_t AddRef() override { return mWeakReference.GetBlock()->mRefCount.fetch_add(1) + 1; }
    std::int32_t Release() override
    {
        const std::int32_t left = VornTest::ReleaseBlockReference(*mWeakReference.GetBlock());
        if (left == 0) {
            delete this;
        }
        return left;
    }
    std::int32_t QueryInterface(const hesk::utility::Guid& inIID, void** outInterface) override
    {
        if (inIID == Vorn::ISafeListener::kInterfaceID) {
            *outInterface = static_cast<Vorn::ISafeListener*>(this);
            return 0;
        }
        if (inIID == Vorn::IWeakReferenceCapable::kInterfaceID) {
            *outInterface = static_cast<Vorn::IWeakReferenceCapable*>(this);
            return 0;
        }
        return -1;
    }
    void ReceiveMessage(const Vorn::Message& inMessage) override
    {
        mDriver.OnDelivery(mNumber, mMainOnly, mMainOnly ? nullptr : &mWorkerState, mMagic.load(),
                           inMessage, true);
    }
    Vorn::WeakReference GetWeakReference() override { return mWeakReference; }

    WorkerProbeState mWorkerState;

private:
    ProbeHost(Driver::Impl& inDriver, int inNumber, bool inMainOnly)
        : mDriver(inDriver),
          mNumber(inNumber),
          mMainOnly(inMainOnly),
          mWeakReference(Vorn::WeakReference::Create(static_cast<Vorn::ISafeListener*>(this), 1))
    {
        if (mWeakReference.empty()) {
            std::abort();  // out of memory in a test: nothing sensible to do
        }
    }
    ~ProbeHost() { mMagic.store(kDeadMagic); }

    Driver::Impl& mDriver;
    int mNumber;
    bool mMainOnly;
    std::atomic<std::uint32_t> mMagic{kAliveMagic};
    Vorn::WeakReference mWeakReference;
};

// ---------------------------------------------------------------------------

Driver::Impl::Impl(Choices& inChoices, const DriverOptions& inOptions)
    : mChoices(inChoices), mOptions(inOptions), mMainThread(std::this_thread::get_id())
{
    Vorn::Messaging::Initialize();
    for (int channel = 0; channel < kStations; ++channel) {
        Channel& station = mChannels[channel];
        station.mStationID = Vorn::StationRegistry::RegisterUniqueStation();
        station.mStation = Vorn::StationRegistry::FindStation(station.mStationID);
        station.mBroadcaster = station.mStation;
    }
    mPlainBroadcaster.reset(new Vorn::Broadcaster());
    mChannels[kStations].mBroadcaster = mPlainBroadcaster.get();

    for (int channel = 0; channel < kPostStations; ++channel) {
        const int number = mNextListener++;
        mWitnesses[channel].reset(new ProbeListener(*this, number, true));
        mWitnesses[channel]->mMayReact = false;
        MainListener witness;
        witness.mListener = mWitnesses[channel];
        mListeners[number] = witness;
        mChannels[channel].mBroadcaster->AddListener(mWitnesses[channel].get());
        mChannels[channel].mRecords.push_front(
            ModelRecord{Kind::kRaw, number, ++mNextRegistration});
    }

    for (unsigned index = 0; index < mOptions.mListenerWorkers; ++index) {
        mWorkers.emplace_back([this, index] { ListenerWorker(index); });
    }
    for (unsigned index = 0; index < mOptions.mPostWorkers; ++index) {
        mWorkers.emplace_back([this, index] { PostWorker(index); });
    }
}

Driver::Impl::~Impl()
{
    mStop.store(true);
    for (std::thread& worker : mWorkers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    mStack.clear();
    mLive.clear();
    mListeners.clear();
    for (auto& witness : mWitnesses) {
        witness.reset();
    }
    mPlainBroadcaster.reset();
    Vorn::Messaging::Terminate();
}

void Driver::Impl::Trace(const char* inFormat, ...)
{
    va_list arguments;
    va_start(arguments, inFormat);
    std::vsnprintf(mTrace[mNextTrace % 48], sizeof(mTrace[0]), inFormat, arguments);
    va_end(arguments);
    ++mNextTrace;
}

void Driver::Impl::Fault(const std::string& inWhat)
{
    std::lock_guard<std::mutex> lock(mFailureMutex);
    if (mFailed.load()) {
        return;
    }
    mFailure = inWhat;
    if (std::this_thread::get_id() == mMainThread) {
        mFailure += "\nLast main-thread operations, oldest first:";
        const unsigned count = std::min(mNextTrace, 48u);
        for (unsigned index = mNextTrace - count; index != mNextTrace; ++index) {
            mFailure += "\n  ";
            mFailure += mTrace[index % 48];
        }
    }
    mFailed.store(true);
}

DriverFigures Driver::Impl::Figures() const
{
    DriverFigures figures;
    figures.mMainOperations = mMainOperations.load();
    figures.mWorkerOperations = mWorkerOperations.load();
    figures.mBroadcasts = mBroadcasts.load();
    figures.mCheckedDeliveries = mCheckedDeliveries.load();
    figures.mPostedMessages = mPostedMessages.load();
    figures.mQueuedCalls = mQueuedCalls.load();
    return figures;
}

// ---------------------------------------------------------------------------
// The model.

bool Driver::Impl::IsPresent(int inChannel, std::uint64_t inRegistration) const
{
    for (const ModelRecord& record : mChannels[inChannel].mRecords) {
        if (record.mRegistration == inRegistration) {
            return true;
        }
    }
    return false;
}

void Driver::Impl::RemoveModelRecord(int inChannel, std::uint64_t inRegistration)
{
    auto& records = mChannels[inChannel].mRecords;
    for (auto record = records.begin(); record != records.end(); ++record) {
        if (record->mRegistration == inRegistration) {
            records.erase(record);
            return;
        }
    }
}

int Driver::Impl::FindModelRecord(int inChannel, Kind inKind, int inTarget) const
{
    const auto& records = mChannels[inChannel].mRecords;
    for (std::size_t index = 0; index < records.size(); ++index) {
        if (records[index].mKind == inKind && records[index].mTarget == inTarget) {
            return static_cast<int>(index);
        }
    }
    return -1;
}

// What a broadcast does when it comes to inRecord of inChannel now.
Driver::Impl::Reach Driver::Impl::Evaluate(const ModelRecord& inRecord, int inChannel) const
{
    if (!IsPresent(inChannel, inRecord.mRegistration)) {
        return Reach::kPass;  // removed before the broadcast came to it
    }
    if (inRecord.mKind == Kind::kStation) {
        return mChannels[inRecord.mTarget].mListening ? Reach::kRelay : Reach::kPass;
    }
    const MainListener& listener = mListeners.at(inRecord.mTarget);
    switch (inRecord.mKind) {
    case Kind::kRaw:
        return listener.mListening ? Reach::kDeliver : Reach::kPass;
    case Kind::kWeak:
    case Kind::kSafe:
        return listener.mAlive ? Reach::kDeliver : Reach::kDrop;
    case Kind::kStation:
        break;
    }
    return Reach::kPass;
}

void Driver::Impl::PushBroadcast(int inChannel, std::uint64_t inSerial,
                                 const Vorn::Message* inMessage, Origin inOrigin)
{
    ActiveBroadcast broadcast;
    broadcast.mChannel = inChannel;
    broadcast.mSerial = inSerial;
    broadcast.mMessage = inMessage;
    broadcast.mOrigin = inOrigin;
    broadcast.mPending = mChannels[inChannel].mRecords;
    mStack.push_back(std::move(broadcast));
}

// The rest of a broadcast that has ended must have held nothing to deliver.
void Driver::Impl::FinalizeRecords(int inChannel, std::deque<ModelRecord> inPending)
{
    for (const ModelRecord& record : inPending) {
        switch (Evaluate(record, inChannel)) {
        case Reach::kPass:
            break;
        case Reach::kDrop:
            RemoveModelRecord(inChannel, record.mRegistration);
            break;
        case Reach::kRelay:
            if (mChannels[record.mTarget].mBroadcasting) {
                FinalizeRecords(record.mTarget, mChannels[record.mTarget].mRecords);
            }
            break;
        case Reach::kDeliver: {
            char text[160];
            std::snprintf(text, sizeof(text),
                          "listener %d (%s record on channel %d) missed a broadcast that ended "
                          "without reaching it",
                          record.mTarget, KindName(record.mKind), inChannel);
            Fault(text);
            return;
        }
        }
    }
}

void Driver::Impl::FinalizeTop()
{
    ActiveBroadcast broadcast = std::move(mStack.back());
    mStack.pop_back();
    FinalizeRecords(broadcast.mChannel, std::move(broadcast.mPending));
}

// Posted broadcasts and relays are entered when their first delivery is seen;
// once the main thread is back outside every delivery, they have all ended.
void Driver::Impl::FinishLazyBroadcasts()
{
    while (!mStack.empty()) {
        if (mStack.back().mOrigin == Origin::kExplicit) {
            Fault("model: an explicit broadcast was still open outside every delivery");
            return;
        }
        FinalizeTop();
    }
}

bool Driver::Impl::TryStartPosted(std::uint64_t inSerial)
{
    if (!mFlushing) {
        return false;
    }
    int channel = -1;
    {
        std::lock_guard<std::mutex> lock(mPostedMutex);
        auto posted = mPosted.find(inSerial);
        if (posted == mPosted.end()) {
            return false;
        }
        if (++posted->second.mStarts > 1) {
            char text[96];
            std::snprintf(text, sizeof(text), "posted message %llu was delivered twice",
                          static_cast<unsigned long long>(inSerial));
            Fault(text);
            return false;
        }
        channel = posted->second.mChannel;
    }
    mOutstandingPosts.fetch_sub(1);
    PushBroadcast(channel, inSerial, nullptr, Origin::kPosted);
    return true;
}

bool Driver::Impl::InDeliveryAnywhere(int inListener, bool inExceptTop) const
{
    for (std::size_t index = 0; index < mStack.size(); ++index) {
        const ActiveBroadcast& broadcast = mStack[index];
        if (inExceptTop && index + 1 == mStack.size()) {
            continue;
        }
        if (broadcast.mHasCurrent && broadcast.mCurrent.mKind != Kind::kStation &&
            broadcast.mCurrent.mTarget == inListener) {
            return true;
        }
    }
    return false;
}

void Driver::Impl::Match(int inListener, std::uint64_t inSerial, const Vorn::Message& inMessage)
{
    char text[200];
    for (;;) {
        if (mStack.empty()) {
            if (TryStartPosted(inSerial)) {
                continue;
            }
            if (!Failed()) {
                std::snprintf(text, sizeof(text),
                              "listener %d received message %llu while no broadcast of it was "
                              "in progress",
                              inListener, static_cast<unsigned long long>(inSerial));
                Fault(text);
            }
            return;
        }
        ActiveBroadcast& top = mStack.back();
        if (top.mSerial != inSerial) {
            if (top.mOrigin != Origin::kExplicit && mDepth == 0) {
                FinalizeTop();  // a posted broadcast that has ended; another one runs
                if (Failed()) {
                    return;
                }
                continue;
            }
            std::snprintf(text, sizeof(text),
                          "listener %d received message %llu during the broadcast of %llu on "
                          "channel %d",
                          inListener, static_cast<unsigned long long>(inSerial),
                          static_cast<unsigned long long>(top.mSerial), top.mChannel);
            Fault(text);
            return;
        }
        if (top.mMessage != nullptr && top.mMessage != &inMessage) {
            Fault("a listener received another object than the message broadcast");
            return;
        }
        if (top.mPending.empty()) {
            if (top.mOrigin == Origin::kExplicit) {
                std::snprintf(text, sizeof(text),
                              "listener %d received message %llu on channel %d after every "
                              "record the broadcast may reach had been served",
                              inListener, static_cast<unsigned long long>(inSerial), top.mChannel);
                Fault(text);
                return;
            }
            mStack.pop_back();
            continue;
        }
        const ModelRecord record = top.mPending.front();
        top.mPending.pop_front();
        const int channel = top.mChannel;
        switch (Evaluate(record, channel)) {
        case Reach::kPass:
            continue;
        case Reach::kDrop:
            RemoveModelRecord(channel, record.mRegistration);
            continue;
        case Reach::kRelay: {
            top.mHasCurrent = true;
            top.mCurrent = record;
            const Vorn::Message* message = top.mMessage;
            if (mChannels[record.mTarget].mBroadcasting) {
                PushBroadcast(record.mTarget, inSerial, message, Origin::kRelay);
            }
            continue;
        }
        case Reach::kDeliver:
            top.mHasCurrent = true;
            top.mCurrent = record;
            if (record.mTarget == inListener) {
                return;
            }
            std::snprintf(text, sizeof(text),
                          "broadcast of %llu on channel %d: expected listener %d (%s record) "
                          "next, but listener %d received it",
                          static_cast<unsigned long long>(inSerial), channel, record.mTarget,
                          KindName(record.mKind), inListener);
            Fault(text);
            return;
        }
    }
}

void Driver::Impl::OnDelivery(int inListener, bool inMainOnly, WorkerProbeState* inWorkerState,
                              std::uint32_t inMagic, const Vorn::Message& inMessage,
                              bool inMayReact)
{
    if (Failed()) {
        return;
    }
    if (std::this_thread::get_id() != mMainThread) {
        Fault("a listener received a message on a thread other than the main thread");
        return;
    }
    if (inMagic != kAliveMagic) {
        Fault("a destroyed listener received a message");
        return;
    }
    if (inMessage.GetMessageID() != StressMessage::GetClassMessageID()) {
        Fault("a listener received a message of another class");
        return;
    }
    const std::uint64_t serial = static_cast<const StressMessage&>(inMessage).mSerial;
    if ((serial & kOffMainThreadBit) != 0) {
        Fault("a message broadcast on a worker thread was delivered");
        return;
    }
    mCheckedDeliveries.fetch_add(1, std::memory_order_relaxed);

    if (!inMainOnly) {
        WorkerProbeState& state = *inWorkerState;
        if (!state.mMayBeRegistered.load()) {
            Fault("a worker's listener received a message after its removal had returned");
            return;
        }
        for (std::uint64_t heard : state.mHeard) {
            if (heard == serial) {
                Fault("a worker's listener received the same message twice");
                return;
            }
        }
        state.mHeard[state.mNextHeard++ % 16] = serial;
        return;
    }

    Match(inListener, serial, inMessage);
    if (Failed() || !inMayReact) {
        return;
    }
    ++mDepth;
    React(inListener);
    --mDepth;
}

// ---------------------------------------------------------------------------
// Main-thread operations.

int Driver::Impl::CreateMainListener()
{
    const int number = mNextListener++;
    MainListener listener;
    listener.mSafe = mChoices.Below(3) == 0;
    if (listener.mSafe) {
        listener.mHost = ProbeHost::Create(*this, number, true, nullptr);
    } else {
        listener.mListener.reset(new ProbeListener(*this, number, true));
    }
    mListeners[number] = listener;
    mLive.push_back(number);
    Trace("create listener %d (%s)", number, listener.mSafe ? "host object" : "Listener");
    return number;
}

int Driver::Impl::PickLiveListener()
{
    if (mLive.size() < 6 || (mLive.size() < kMaxMainListeners && mChoices.Below(8) == 0)) {
        return CreateMainListener();
    }
    return mLive[mChoices.Below(static_cast<unsigned>(mLive.size()))];
}

void Driver::Impl::OpBroadcast()
{
    const int channel = PickChannel();
    Channel& target = mChannels[channel];
    const unsigned path = target.mStation != nullptr ? mChoices.Below(3) : 0;
    if (mDepth == 0) {
        FinishLazyBroadcasts();
        if (Failed()) {
            return;
        }
    }
    const std::uint64_t serial = NextSerial();
    const StressMessage message(serial);
    const bool expected = target.mBroadcasting;
    Trace("%sbroadcast %llu on channel %d (path %u)%s", mDepth > 0 ? "nested " : "",
          static_cast<unsigned long long>(serial), channel, path, expected ? "" : " while stopped");
    const std::size_t level = mStack.size();
    if (expected) {
        PushBroadcast(channel, serial, &message, Origin::kExplicit);
    }
    mBroadcasts.fetch_add(1, std::memory_order_relaxed);
    if (mDepth > 0) {
        ++mNesting;
    }
    switch (path) {
    case 0:
        target.mBroadcaster->BroadcastMessage(message);
        break;
    case 1:
        Vorn::StationUtils::BroadcastMessage(target.mStationID, message);
        break;
    default:
        Vorn::StationUtils::PostMessageToUIThread(target.mStationID, message, false);
        break;
    }
    if (mDepth > 0) {
        --mNesting;
    }
    if (Failed()) {
        return;
    }
    while (mStack.size() > level) {
        FinalizeTop();
        if (Failed()) {
            return;
        }
    }
}

void Driver::Impl::OpAddListener()
{
    const int number = PickLiveListener();
    const int channel = PickChannel();
    Channel& target = mChannels[channel];
    MainListener& listener = mListeners.at(number);
    const bool viaUtilities = target.mStation != nullptr && mChoices.Below(2) == 0;
    Kind kind = Kind::kSafe;
    if (!listener.mSafe) {
        kind = mChoices.Below(3) == 0 ? Kind::kWeak : Kind::kRaw;
    }
    Trace("add listener %d as %s to channel %d%s", number, KindName(kind), channel,
          viaUtilities ? " by identifier" : "");
    switch (kind) {
    case Kind::kRaw:
        if (viaUtilities) {
            Vorn::StationUtils::AddListener(target.mStationID, listener.mListener.get());
        } else {
            target.mBroadcaster->AddListener(listener.mListener.get());
        }
        break;
    case Kind::kWeak: {
        const boost::weak_ptr<Vorn::Listener> weak(listener.mListener);
        if (viaUtilities) {
            Vorn::StationUtils::AddListener(target.mStationID, weak);
        } else {
            target.mBroadcaster->AddListener(weak);
        }
        break;
    }
    case Kind::kSafe:
    case Kind::kStation:
        if (viaUtilities) {
            Vorn::StationUtils::AddListener(target.mStationID, listener.mHost);
        } else {
            target.mBroadcaster->AddListener(listener.mHost);
        }
        break;
    }
    // A second registration of the same kind is refused and changes nothing.
    if (FindModelRecord(channel, kind, number) < 0) {
        target.mRecords.push_front(ModelRecord{kind, number, ++mNextRegistration});
    }
}

void Driver::Impl::OpRemoveListener()
{
    const int channel = PickChannel();
    Channel& target = mChannels[channel];
    // Usually a record that is held; sometimes any live listener, held or not.
    int number = -1;
    Kind kind = Kind::kRaw;
    std::vector<ModelRecord> candidates;
    for (const ModelRecord& record : target.mRecords) {
        // Listeners 0 and 1 are the post stations' witnesses: never removed.
        if (record.mKind != Kind::kStation && record.mTarget >= kPostStations &&
            mListeners.at(record.mTarget).mAlive) {
            candidates.push_back(record);
        }
    }
    if (!candidates.empty() && mChoices.Below(4) != 0) {
        const ModelRecord& record =
            candidates[mChoices.Below(static_cast<unsigned>(candidates.size()))];
        number = record.mTarget;
        kind = record.mKind;
    } else if (!mLive.empty()) {
        number = mLive[mChoices.Below(static_cast<unsigned>(mLive.size()))];
        kind = mListeners.at(number).mSafe ? Kind::kSafe
                                           : (mChoices.Below(2) == 0 ? Kind::kWeak : Kind::kRaw);
    } else {
        return;
    }
    MainListener& listener = mListeners.at(number);
    const bool viaUtilities = target.mStation != nullptr && mChoices.Below(2) == 0;
    Trace("remove listener %d as %s from channel %d%s", number, KindName(kind), channel,
          viaUtilities ? " by identifier" : "");
    switch (kind) {
    case Kind::kRaw:
        if (viaUtilities) {
            Vorn::StationUtils::RemoveListener(target.mStationID, listener.mListener.get());
        } else {
            target.mBroadcaster->RemoveListener(listener.mListener.get(), true);
        }
        break;
    case Kind::kWeak: {
        const boost::weak_ptr<Vorn::Listener> weak(listener.mListener);
        if (viaUtilities) {
            Vorn::StationUtils::RemoveListener(target.mStationID, weak);
        } else {
            target.mBroadcaster->RemoveListener(weak);
        }
        break;
    }
    case Kind::kSafe:
    case Kind::kStation:
        if (viaUtilities) {
            Vorn::StationUtils::RemoveListener(target.mStationID, listener.mHost);
        } else {
            target.mBroadcaster->RemoveListener(listener.mHost);
        }
        break;
    }
    const int index = FindModelRecord(channel, kind, number);
    if (index >= 0) {
        target.mRecords.erase(target.mRecords.begin() + index);
    }
}

// Destroys a main-thread listener by letting go of the driver's reference.
// Returns false when the listener may not be destroyed now: a delivery to it
// further up the stack would keep it alive past the model's notion of death.
bool Driver::Impl::OpDestroyListener(int inListener)
{
    const bool self = !mStack.empty() && mStack.back().mHasCurrent &&
                      mStack.back().mCurrent.mKind != Kind::kStation &&
                      mStack.back().mCurrent.mTarget == inListener && mDepth > 0;
    if (InDeliveryAnywhere(inListener, self)) {
        return false;
    }
    Trace("destroy listener %d%s", inListener, self ? " (itself, inside its delivery)" : "");
    MainListener& listener = mListeners.at(inListener);
    listener.mAlive = false;
    mLive.erase(std::find(mLive.begin(), mLive.end(), inListener));
    // A destroyed Listener takes itself out of every raw registration.
    for (Channel& channel : mChannels) {
        auto& records = channel.mRecords;
        records.erase(std::remove_if(records.begin(), records.end(),
                                     [inListener](const ModelRecord& inRecord) {
                                         return inRecord.mKind == Kind::kRaw &&
                                                inRecord.mTarget == inListener;
                                     }),
                      records.end());
    }
    listener.mListener.reset();
    listener.mHost = nullptr;
    return true;
}

void Driver::Impl::OpToggleListening()
{
    const int number = PickLiveListener();
    MainListener& listener = mListeners.at(number);
    if (listener.mSafe) {
        return;
    }
    // Stopping is rarer than starting, so that most listeners listen.
    if (listener.mListening && mChoices.Below(3) != 0) {
        return;
    }
    listener.mListening = !listener.mListening;
    Trace("listener %d %s listening", number, listener.mListening ? "starts" : "stops");
    if (listener.mListening) {
        listener.mListener->StartListening();
    } else {
        listener.mListener->StopListening();
    }
}

void Driver::Impl::OpToggleBroadcasting()
{
    const int channel = kPostStations + static_cast<int>(mChoices.Below(kChannels - kPostStations));
    Channel& target = mChannels[channel];
    if (target.mBroadcasting && mChoices.Below(3) != 0) {
        return;
    }
    target.mBroadcasting = !target.mBroadcasting;
    const bool viaUtilities = target.mStation != nullptr && mChoices.Below(2) == 0;
    Trace("channel %d %s broadcasting", channel, target.mBroadcasting ? "starts" : "stops");
    if (target.mBroadcasting) {
        if (viaUtilities) {
            Vorn::StationUtils::StartBroadcasting(target.mStationID);
        } else {
            target.mBroadcaster->StartBroadcasting();
        }
    } else {
        if (viaUtilities) {
            Vorn::StationUtils::StopBroadcasting(target.mStationID);
        } else {
            target.mBroadcaster->StopBroadcasting();
        }
    }
}

void Driver::Impl::OpToggleStationListening()
{
    const int channel = static_cast<int>(mChoices.Below(kStations));
    Channel& station = mChannels[channel];
    if (station.mListening && mChoices.Below(3) != 0) {
        return;
    }
    station.mListening = !station.mListening;
    Trace("station %d %s listening", channel, station.mListening ? "starts" : "stops");
    if (station.mListening) {
        station.mStation->StartListening();
    } else {
        station.mStation->StopListening();
    }
}

// Chains stations into a forest: a station relays to at most one parent, and
// no chain loops. Changed only while no broadcast is in progress, so that a
// message reaches each station at most once per broadcast.
void Driver::Impl::OpChangeRelay()
{
    const int child = static_cast<int>(mChoices.Below(kStations));
    Channel& station = mChannels[child];
    Vorn::Listener* asListener = station.mStation;
    if (station.mParent >= 0) {
        Channel& parent = mChannels[station.mParent];
        Trace("unchain station %d from channel %d", child, station.mParent);
        if (parent.mStation != nullptr && mChoices.Below(2) == 0) {
            Vorn::StationUtils::RemoveListener(parent.mStationID, asListener);
        } else {
            parent.mBroadcaster->RemoveListener(asListener, true);
        }
        const int index = FindModelRecord(station.mParent, Kind::kStation, child);
        if (index >= 0) {
            parent.mRecords.erase(parent.mRecords.begin() + index);
        }
        station.mParent = -1;
        return;
    }
    const int parentChannel = PickChannel();
    for (int ancestor = parentChannel; ancestor >= 0; ancestor = mChannels[ancestor].mParent) {
        if (ancestor == child) {
            return;  // it would loop
        }
    }
    Channel& parent = mChannels[parentChannel];
    Trace("chain station %d to channel %d", child, parentChannel);
    if (parent.mStation != nullptr && mChoices.Below(2) == 0) {
        Vorn::StationUtils::AddListener(parent.mStationID, asListener);
    } else {
        parent.mBroadcaster->AddListener(asListener);
    }
    parent.mRecords.push_front(ModelRecord{Kind::kStation, child, ++mNextRegistration});
    station.mParent = parentChannel;
}

void Driver::Impl::RecordPost(std::uint64_t inSerial, int inChannel)
{
    std::lock_guard<std::mutex> lock(mPostedMutex);
    mPosted[inSerial] = PostedRecord{inChannel, 0};
}

void Driver::Impl::OpPostFromMain()
{
    if (mDraining) {
        return;
    }
    const int channel = static_cast<int>(mChoices.Below(kPostStations));
    const std::uint64_t serial = NextSerial();
    Trace("post %llu to station %d from the main thread", static_cast<unsigned long long>(serial),
          channel);
    RecordPost(serial, channel);
    mPostedMessages.fetch_add(1, std::memory_order_relaxed);
    mOutstandingPosts.fetch_add(1);
    const StressMessage message(serial);
    Vorn::StationUtils::PostMessageToUIThread(mChannels[channel].mStationID, message, true);
}

void Driver::Impl::OnQueuedCall(std::uint64_t inSerial)
{
    if (std::this_thread::get_id() != mMainThread) {
        Fault("a queued call ran on a thread other than the main thread");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mPostedMutex);
        auto call = mCalls.find(inSerial);
        if (call == mCalls.end() || ++call->second > 1) {
            Fault("a queued call ran twice or was never queued");
            return;
        }
    }
    mOutstandingPosts.fetch_sub(1);
    if (!mDraining && !Failed() && mChoices.Below(4) == 0) {
        OpBroadcast();
    }
}

void Driver::Impl::OpFlush()
{
    FinishLazyBroadcasts();
    Trace("flush the posted messages");
    mFlushing = true;
    Vorn::StationUtils::FlushPostedMessagesOnUIThread();
    mFlushing = false;
    if (!Failed()) {
        FinishLazyBroadcasts();
    }
}

void Driver::Impl::OpQuery()
{
    const int number = PickLiveListener();
    const MainListener& listener = mListeners.at(number);
    if (listener.mSafe) {
        return;
    }
    const int channel = PickChannel();
    const bool expected = FindModelRecord(channel, Kind::kRaw, number) >= 0;
    Trace("query listener %d on channel %d", number, channel);
    Vorn::Broadcaster* broadcaster = mChannels[channel].mBroadcaster;
    if (broadcaster->HasListener(listener.mListener.get()) != expected) {
        Fault("HasListener disagrees with the registrations made");
    } else if (listener.mListener->HasBroadcaster(broadcaster) != expected) {
        Fault("HasBroadcaster disagrees with the registrations made");
    } else if (!mChannels[channel].mRecords.empty() && !broadcaster->HasListeners()) {
        Fault("HasListeners is false for a broadcaster that holds listeners");
    }
}

// Short jobs on a helper thread while the main thread waits: they neither wait
// for the main thread nor deliver anything.
void Driver::Impl::OpHelperThread()
{
    const unsigned job = mChoices.Below(3);
    const int channel = static_cast<int>(mChoices.Below(kStations));
    const std::uint64_t serial = NextSerial();
    if (job != 1 && mDraining) {
        return;
    }
    Trace("helper thread job %u on station %d, serial %llu", job, channel,
          static_cast<unsigned long long>(serial));
    if (job == 0) {
        RecordPost(serial, channel % kPostStations);
        mPostedMessages.fetch_add(1, std::memory_order_relaxed);
        mOutstandingPosts.fetch_add(1);
    } else if (job == 2) {
        std::lock_guard<std::mutex> lock(mPostedMutex);
        mCalls[serial] = 0;
        mQueuedCalls.fetch_add(1, std::memory_order_relaxed);
        mOutstandingPosts.fetch_add(1);
    }
    const hesk::utility::ImmutableString postStation =
        mChannels[channel % kPostStations].mStationID;
    const hesk::utility::ImmutableString anyStation = mChannels[channel].mStationID;
    std::thread helper([this, job, serial, postStation, anyStation] {
        if (job == 0) {
            Vorn::StationUtils::PostMessageToUIThread(postStation, StressMessage(serial), false);
        } else if (job == 1) {
            Vorn::StationUtils::BroadcastMessage(anyStation,
                                                 StressMessage(serial | kOffMainThreadBit));
        } else {
            Vorn::AsyncCallFromMainThread([this, serial] { OnQueuedCall(serial); });
        }
    });
    helper.join();
}

void Driver::Impl::React(int inListener)
{
    if (mChoices.Below(3) != 0) {
        return;
    }
    const unsigned actions = 1 + mChoices.Below(2);
    for (unsigned action = 0; action < actions && !Failed(); ++action) {
        switch (mChoices.Below(16)) {
        case 0:
        case 1:
        case 2:
            if (mNesting < mOptions.mMaxNesting) {
                OpBroadcast();
            }
            break;
        case 3:
        case 4:
        case 5:
        case 6:
            OpAddListener();
            break;
        case 7:
        case 8:
        case 9:
            OpRemoveListener();
            break;
        case 10:
            // Destroying itself ends what this listener does in its delivery.
            if (mListeners.at(inListener).mAlive && OpDestroyListener(inListener)) {
                return;
            }
            break;
        case 11:
            if (!mLive.empty()) {
                const int other = mLive[mChoices.Below(static_cast<unsigned>(mLive.size()))];
                if (other != inListener) {
                    OpDestroyListener(other);
                }
            }
            break;
        case 12:
        case 13:
            switch (mChoices.Below(3)) {
            case 0:
                OpToggleListening();
                break;
            case 1:
                OpToggleBroadcasting();
                break;
            default:
                OpToggleStationListening();
                break;
            }
            break;
        default:
            OpPostFromMain();
            break;
        }
    }
}

void Driver::Impl::Step()
{
    mMainOperations.fetch_add(1, std::memory_order_relaxed);
    switch (mChoices.Below(20)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
        OpBroadcast();
        break;
    case 5:
    case 6:
    case 7:
    case 8:
        OpAddListener();
        break;
    case 9:
    case 10:
        OpRemoveListener();
        break;
    case 11:
        if (!mLive.empty()) {
            OpDestroyListener(mLive[mChoices.Below(static_cast<unsigned>(mLive.size()))]);
        }
        break;
    case 12:
        OpToggleListening();
        break;
    case 13:
        OpToggleBroadcasting();
        break;
    case 14:
        OpToggleStationListening();
        break;
    case 15:
        OpChangeRelay();
        break;
    case 16:
        OpPostFromMain();
        break;
    case 17:
        OpFlush();
        break;
    case 18:
        OpQuery();
        break;
    default:
        if (mOptions.mHelperThreadOperations) {
            OpHelperThread();
        } else {
            OpBroadcast();
        }
        break;
    }
}

void Driver::Impl::Run(const std::function<bool()>& inKeepGoing)
{
    while (!Failed() && mChoices.More() && inKeepGoing()) {
        Step();
    }
    mStop.store(true);
    for (std::thread& worker : mWorkers) {
        worker.join();
    }
    mWorkers.clear();
    if (Failed()) {
        return;
    }
    mDraining = true;
    // A call run by a flush may have queued another; two rounds settle it.
    OpFlush();
    OpFlush();
    if (Failed()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mPostedMutex);
    for (const auto& posted : mPosted) {
        if (posted.second.mStarts != 1) {
            char text[96];
            std::snprintf(text, sizeof(text), "posted message %llu was delivered %d times",
                          static_cast<unsigned long long>(posted.first), posted.second.mStarts);
            Fault(text);
            return;
        }
    }
    for (const auto& call : mCalls) {
        if (call.second != 1) {
            char text[96];
            std::snprintf(text, sizeof(text), "queued call %llu ran %d times",
                          static_cast<unsigned long long>(call.first), call.second);
            Fault(text);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Workers.

namespace {

struct WorkerListener {
    Kind mKind = Kind::kRaw;
    int mChannel = 0;
    boost::shared_ptr<ProbeListener> mListener;
    Vorn::InterfaceRef<Vorn::ISafeListener> mHost;
    ProbeHost* mHostObject = nullptr;

    WorkerProbeState& State()
    {
        return mHostObject != nullptr ? mHostObject->mWorkerState : mListener->mWorkerState;
    }
};

}  // namespace

void Driver::Impl::ListenerWorker(unsigned inIndex)
{
    std::mt19937_64 engine(mOptions.mWorkerSeed * 7919 + inIndex);
    auto below = [&engine](unsigned inBound) { return static_cast<unsigned>(engine() % inBound); };
    WorkerListener listeners[kWorkerListeners];
    int number = -1000 * static_cast<int>(inIndex + 1);

    auto create = [&](WorkerListener& ioListener) {
        ioListener = WorkerListener();
        ioListener.mKind = static_cast<Kind>(below(3));
        ioListener.mChannel = static_cast<int>(below(kChannels));
        if (ioListener.mKind == Kind::kSafe) {
            ioListener.mHost = ProbeHost::Create(*this, --number, false, &ioListener.mHostObject);
        } else {
            ioListener.mListener.reset(new ProbeListener(*this, --number, false));
        }
    };
    auto add = [&](WorkerListener& ioListener) {
        Channel& channel = mChannels[ioListener.mChannel];
        const bool viaUtilities = channel.mStation != nullptr && below(2) == 0;
        ioListener.State().mMayBeRegistered.store(true);
        switch (ioListener.mKind) {
        case Kind::kRaw:
            if (viaUtilities) {
                Vorn::StationUtils::AddListener(channel.mStationID, ioListener.mListener.get());
            } else {
                channel.mBroadcaster->AddListener(ioListener.mListener.get());
            }
            break;
        case Kind::kWeak: {
            const boost::weak_ptr<Vorn::Listener> weak(ioListener.mListener);
            if (viaUtilities) {
                Vorn::StationUtils::AddListener(channel.mStationID, weak);
            } else {
                channel.mBroadcaster->AddListener(weak);
            }
            break;
        }
        default:
            if (viaUtilities) {
                Vorn::StationUtils::AddListener(channel.mStationID, ioListener.mHost);
            } else {
                channel.mBroadcaster->AddListener(ioListener.mHost);
            }
            break;
        }
    };
    auto remove = [&](WorkerListener& ioListener) {
        Channel& channel = mChannels[ioListener.mChannel];
        const bool viaUtilities = channel.mStation != nullptr && below(2) == 0;
        switch (ioListener.mKind) {
        case Kind::kRaw:
            if (viaUtilities) {
                Vorn::StationUtils::RemoveListener(channel.mStationID, ioListener.mListener.get());
            } else {
                channel.mBroadcaster->RemoveListener(ioListener.mListener.get(), true);
            }
            break;
        case Kind::kWeak: {
            const boost::weak_ptr<Vorn::Listener> weak(ioListener.mListener);
            if (viaUtilities) {
                Vorn::StationUtils::RemoveListener(channel.mStationID, weak);
            } else {
                channel.mBroadcaster->RemoveListener(weak);
            }
            break;
        }
        default:
            if (viaUtilities) {
                Vorn::StationUtils::RemoveListener(channel.mStationID, ioListener.mHost);
            } else {
                channel.mBroadcaster->RemoveListener(ioListener.mHost);
            }
            break;
        }
        // From here on nothing may reach it through this registration.
        ioListener.State().mMayBeRegistered.store(false);
    };
    auto destroy = [&](WorkerListener& ioListener) {
        // A Listener's own destructor would wait only after the derived part
        // had gone; a careful owner removes it first, then lets it go.
        if (ioListener.mKind == Kind::kRaw) {
            remove(ioListener);
        }
        ioListener.mListener.reset();
        ioListener.mHost = nullptr;
        ioListener.mHostObject = nullptr;
    };

    for (WorkerListener& listener : listeners) {
        create(listener);
    }
    while (!mStop.load() && !Failed()) {
        WorkerListener& listener = listeners[below(kWorkerListeners)];
        switch (below(8)) {
        case 0:
        case 1:
        case 2:
            add(listener);
            break;
        case 3:
        case 4:
            remove(listener);
            break;
        case 5:
            destroy(listener);
            create(listener);
            break;
        case 6: {
            const Channel& channel = mChannels[below(kStations)];
            Vorn::StationUtils::HasListeners(channel.mStationID);
            break;
        }
        default: {
            const Channel& channel = mChannels[below(kChannels)];
            const StressMessage message(NextSerial() | kOffMainThreadBit);
            channel.mBroadcaster->BroadcastMessage(message);
            break;
        }
        }
        mWorkerOperations.fetch_add(1, std::memory_order_relaxed);
    }
    for (WorkerListener& listener : listeners) {
        destroy(listener);
    }
}

void Driver::Impl::PostWorker(unsigned inIndex)
{
    std::mt19937_64 engine(mOptions.mWorkerSeed * 104729 + inIndex);
    while (!mStop.load() && !Failed()) {
        if (mOutstandingPosts.load() > kMaxOutstandingPosts) {
            // The main thread drains the queue at its own pace.
            std::this_thread::yield();
            continue;
        }
        const std::uint64_t serial = NextSerial();
        if (engine() % 3 == 0) {
            {
                std::lock_guard<std::mutex> lock(mPostedMutex);
                mCalls[serial] = 0;
            }
            mQueuedCalls.fetch_add(1, std::memory_order_relaxed);
            mOutstandingPosts.fetch_add(1);
            Vorn::AsyncCallFromMainThread([this, serial] { OnQueuedCall(serial); });
        } else {
            const int channel = static_cast<int>(engine() % kPostStations);
            RecordPost(serial, channel);
            mPostedMessages.fetch_add(1, std::memory_order_relaxed);
            mOutstandingPosts.fetch_add(1);
            const StressMessage message(serial);
            Vorn::StationUtils::PostMessageToUIThread(mChannels[channel].mStationID, message,
                                                      engine() % 2 == 0);
        }
        mWorkerOperations.fetch_add(1, std::memory_order_relaxed);
    }
}

// ---------------------------------------------------------------------------

Driver::Driver(Choices& inChoices, const DriverOptions& inOptions)
    : mImpl(new Impl(inChoices, inOptions))
{
}

Driver::~Driver() = default;

void Driver::Run(const std::function<bool()>& inKeepGoing)
{
    mImpl->Run(inKeepGoing);
}

bool Driver::Failed() const
{
    return mImpl->Failed();
}

std::string Driver::Failure() const
{
    return mImpl->Failure();
}

DriverFigures Driver::Figures() const
{
    return mImpl->Figures();
}

}  // namespace VornStress
