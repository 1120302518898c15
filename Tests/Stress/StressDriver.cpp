#include "StressDriver.h"
#include "TypedRaces.h"
#include "Support/HostObject.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "VornMessaging.h"
#include "hesk/TestHooks.h"
#include "hesk/threads/MainThread.h"

namespace VornStress {

const OperationName kOperationNames[11] = {
    {"relay", kOperationRelay},
    {"cycles", kOperationCycles},
    {"dispose", kOperationDispose},
    {"retain", kOperationRetain},
    {"workerstations", kOperationWorkerStations},
    {"hosts", kOperationHosts},
    {"switch", kOperationSwitch},
    {"terminate", kOperationTerminate},
    {"restart", kOperationRestart},
    {"factory", kOperationFactory},
    {"typed", kOperationTyped},
};

bool ParseOperations(const char* inText, unsigned& outOperations, std::string& outError)
{
    outOperations = kAllOperations;
    if (inText == nullptr || *inText == '\0') {
        return true;
    }
    const std::string text(inText);
    bool first = true;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find(',', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string word = text.substr(begin, end - begin);
        begin = end + 1;
        if (word.empty()) {
            continue;
        }
        const bool off = word[0] == '-';
        if (off) {
            word.erase(0, 1);
        }
        if (first && !off) {
            outOperations = 0;  // a list of names to switch on starts from none
        }
        first = false;
        unsigned bits = 0;
        if (word == "all") {
            bits = kAllOperations;
        } else if (word != "none") {
            for (const OperationName& name : kOperationNames) {
                if (word == name.mName) {
                    bits = name.mOperation;
                }
            }
            if (bits == 0) {
                outError = word;
                return false;
            }
        }
        outOperations = off ? (outOperations & ~bits) : (outOperations | bits);
    }
    return true;
}

std::string OperationsText(unsigned inOperations)
{
    std::string text;
    for (const OperationName& name : kOperationNames) {
        if ((inOperations & name.mOperation) != 0) {
            text += text.empty() ? "" : ",";
            text += name.mName;
        }
    }
    return text.empty() ? "none" : text;
}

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
// Stations that the driver makes and disposes of, and listeners on them.
constexpr std::size_t kMaxTransients = 8;
constexpr std::size_t kMaxLooseListeners = 10;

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

// What a probe is for, and so how its deliveries are checked.
enum class Role : std::uint8_t {
    kModel,       // a main-thread listener of the exact model
    kWorker,      // a worker's listener: checked for what still holds
    kLoose,       // the main thread's, on stations the model does not follow
    kHandoff,     // re-registers itself in its delivery; deleted on another thread
    kFiller,      // stands before a handoff listener; only checked
    kTerminator,  // ends the library from inside its delivery
};

// What a listener without an exact model checks by itself.
struct WorkerProbeState {
    std::atomic<bool> mMayBeRegistered{false};
    // Serials heard lately; touched only by deliveries, hence the main thread.
    std::uint64_t mHeard[16] = {};
    unsigned mNextHeard = 0;
};

// Outlives its listener: deliveries in progress, and whether its destruction
// has begun.
struct ListenerLife {
    std::atomic<int> mInside{0};
    std::atomic<bool> mDying{false};
};

// The thread that started the library; set before any other thread runs.
std::thread::id sMainThread;
// The driver that probes report to; null between drivers.
std::atomic<Driver::Impl*> sActiveDriver{nullptr};
// Non-zero while the driver stops the library: stations then go on any thread.
std::atomic<int> sTerminating{0};
// Contract reports made on this thread, counted by the driver's hook.
thread_local std::uint64_t tContractReports = 0;

bool OnMainThread()
{
    return std::this_thread::get_id() == sMainThread;
}

void ProbeFault(const std::string& inWhat);

// The first base of ProbeListener, so that it goes after Listener's own
// destructor, whose wait has then ended: the memory goes right after it.
class LifeMark {
protected:
    LifeMark() : mLife(std::make_shared<ListenerLife>()) {}
    ~LifeMark()
    {
        // On the main thread a listener may destroy one whose delivery is
        // further up the stack; another thread must wait every delivery out.
        if (mLife->mInside.load() != 0 && !OnMainThread()) {
            ProbeFault(
                "a listener's memory was freed on another thread while a delivery to it "
                "was running");
        }
    }
    LifeMark(const LifeMark&) = delete;
    LifeMark& operator=(const LifeMark&) = delete;

    std::shared_ptr<ListenerLife> mLife;
};

// A station that knows when a broadcast on it or a relay through it runs, and
// checks at its destruction that none does and that the thread is right. Its
// own overrides are such uses too: a host's station class may well do more
// after the base call returns.
class ProbeStation final : public Vorn::Station {
public:
    explicit ProbeStation(const hesk::utility::ImmutableString& inStationID)
        : Vorn::Station(inStationID), mUses(std::make_shared<std::atomic<int>>(0))
    {
    }
    ~ProbeStation() override
    {
        if (mUses->load() != 0) {
            ProbeFault(
                "a station was destroyed while a broadcast on it or a relay through it "
                "was running");
        } else if (!OnMainThread() && sTerminating.load() == 0 && sActiveDriver.load() != nullptr) {
            ProbeFault(
                "a station was destroyed on a thread other than the main thread while "
                "the library was running");
        }
    }
    void BroadcastMessage(const Vorn::Message& inMessage) override
    {
        Use use(mUses);
        Vorn::Station::BroadcastMessage(inMessage);
    }

protected:
    void DispatchMessage(const Vorn::Message& inMessage) override
    {
        Use use(mUses);
        Vorn::Station::DispatchMessage(inMessage);
    }

private:
    // The count outlives the station, so a use that ends after a wrong
    // destruction touches nothing freed.
    struct Use {
        explicit Use(const std::shared_ptr<std::atomic<int>>& inUses) : mUses(inUses)
        {
            mUses->fetch_add(1);
        }
        ~Use() { mUses->fetch_sub(1); }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        std::shared_ptr<std::atomic<int>> mUses;
    };
    std::shared_ptr<std::atomic<int>> mUses;
};

Vorn::Station* CreateProbeStation(const hesk::utility::ImmutableString& inStationID)
{
    return new ProbeStation(inStationID);
}

// A factory that breaks its contract: the station it returns carries the
// identifier in sMisnamedTarget, not the one it was asked for.
std::mutex sMisnamedMutex;
hesk::utility::ImmutableString sMisnamedTarget;

Vorn::Station* CreateMisnamedStation(const hesk::utility::ImmutableString&)
{
    std::lock_guard<std::mutex> lock(sMisnamedMutex);
    return new ProbeStation(sMisnamedTarget);
}

// A registration on a channel, made either by its station's identifier or on
// the broadcaster itself; a raw-pointer removal also edits the back-list.
template <class AnyListener>
void AddThrough(bool inViaUtilities, const hesk::utility::ImmutableString& inStationID,
                Vorn::Broadcaster& ioBroadcaster, const AnyListener& inListener)
{
    if (inViaUtilities) {
        Vorn::StationUtils::AddListener(inStationID, inListener);
    } else {
        ioBroadcaster.AddListener(inListener);
    }
}

template <class AnyListener>
void RemoveThrough(bool inViaUtilities, const hesk::utility::ImmutableString& inStationID,
                   Vorn::Broadcaster& ioBroadcaster, const AnyListener& inListener)
{
    if (inViaUtilities) {
        Vorn::StationUtils::RemoveListener(inStationID, inListener);
    } else if constexpr (std::is_pointer<AnyListener>::value) {
        ioBroadcaster.RemoveListener(inListener, true);
    } else {
        ioBroadcaster.RemoveListener(inListener);
    }
}

}  // namespace

class ProbeListener;
class ProbeHost;

class Driver::Impl {
public:
    Impl(Choices& inChoices, const DriverOptions& inOptions);
    ~Impl();

    void Run(const std::function<bool()>& inKeepGoing);
    void OnDelivery(ProbeListener* inSelf, int inListener, Role inRole,
                    WorkerProbeState* inWorkerState, std::uint32_t inMagic,
                    const Vorn::Message& inMessage, bool inMayReact);
    void OnHostileHostDeath(int inChannel);
    void OnHostArmed(ProbeHost* inHost, bool inArmed);
    bool MayArmHost();
    void OnContractReport() { mContractReports.fetch_add(1, std::memory_order_relaxed); }
    void Fault(const std::string& inWhat);
    void AppendTrace();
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
        unsigned mEpoch;
    };
    struct QueuedCallRecord {
        int mRuns;
        unsigned mEpoch;
    };
    // A station the driver made (not one of the fixed channels). Its
    // destruction is not foreseeable (a worker may dispose of it, a retain on
    // another thread may outlast a disposal), so nothing of the exact model
    // reaches it: only loose listeners, and stations of its own kind.
    struct Transient {
        hesk::utility::ImmutableString mStationID;
        int mParentChannel = -1;    // the fixed channel that relays to it
        int mParentTransient = -1;  // the transient station that relays to it
        bool mGone = false;         // disposed of (the station may still live)
        int mHelperRetains = 0;     // retains taken on helper threads
    };
    struct LooseListener {
        boost::shared_ptr<ProbeListener> mListener;
        int mChannel = -1;    // the fixed station it is on, or
        int mTransient = -1;  // the transient station it is on
        bool mSide = false;   // also held by the side broadcaster
    };
    // A listener that re-registers itself inside its delivery and is then
    // removed and deleted, or only deleted, on another thread.
    struct Handoff {
        enum class Action { kSwitchSame, kSwitchOther, kRemoveAndAdd } mAction;
        bool mRemoveFirst = true;
        hesk::utility::ImmutableString mStation;
        hesk::utility::ImmutableString mOther;
        ProbeListener* mListener = nullptr;
        bool mStarted = false;
        std::thread mDeleter;
        std::mutex mMutex;
        std::condition_variable mChanged;
        bool mDeleted = false;
    };
    struct Terminator {
        bool mFromHelper = false;
        int mNested = 0;
        int mChannel = 0;
        bool mFired = false;
        std::thread mHelper;
        std::mutex mMutex;
        std::condition_variable mChanged;
        bool mDone = false;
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
    bool CheckUnmodelled(int inListener, WorkerProbeState& ioState, std::uint64_t inSerial);

    // Main-thread operations.
    void Step();
    void React(int inListener);
    void OpBroadcast() { BroadcastOn(PickChannel()); }
    void BroadcastOn(int inChannel);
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
    void RecordCall(std::uint64_t inSerial);
    void OnQueuedCall(std::uint64_t inSerial);

    // Lifetime operations, main thread.
    void SetUpFixedStations();
    void StepLifetime();
    void LooseReact(int inListener);
    void OpTransientCreate();
    void OpTransientChain();
    void OpTransientUnchain();
    void OpTransientDispose();
    void OpBroadcastTransient();
    void OpLooseAdd();
    void OpLooseRemove();
    void OpLooseDestroy();
    void OpLooseSide();
    void OpLooseReRegister(int inListener);
    void OpCycle();
    void OpHelperDispose();
    void OpHelperRetain();
    void OpHelperRelease();
    void OpHostileHost();
    void OpHandoff();
    void HandoffDelivery(ProbeListener* inListener);
    void OpTerminateInDelivery();
    void TerminatorDelivery();
    void OpRestart();
    void OpMisnamedFactory();
    void OpTypedRace();
    void OpDisposeOwnStation();
    void StopLibrary(bool inOnHelper);
    void StartLibrary();
    void ParkWorkers();
    void UnparkWorkers();
    void TakeWorkerDisposals();
    int PickTransient(bool inUsableOnly);
    bool InSubtree(int inTransient, int inRoot) const;
    void ReleaseArmedHosts();
    void JoinLockChecks();

    // Workers.
    void ListenerWorker(unsigned inIndex);
    void PostWorker(unsigned inIndex);
    void WaitWhileParked();
    bool PickPoolStation(std::uint64_t inRandom, bool inRemove,
                         hesk::utility::ImmutableString& outStationID);

    Choices& mChoices;
    DriverOptions mOptions;
    std::thread::id mMainThread;
    std::chrono::steady_clock::time_point mStart = std::chrono::steady_clock::now();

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
    std::unordered_map<std::uint64_t, QueuedCallRecord> mCalls;
    std::atomic<std::int64_t> mOutstandingPosts{0};

    // Lifetime operations.
    std::vector<void (Impl::*)()> mLifetimeSteps;
    std::map<int, Transient> mTransients;
    int mNextTransient = 0;
    std::map<int, LooseListener> mLoose;
    std::unique_ptr<Vorn::Broadcaster> mSideBroadcaster;  // never broadcasts
    // The transient stations that workers may use, and those they disposed of.
    std::mutex mPoolMutex;
    std::vector<std::pair<int, hesk::utility::ImmutableString>> mPool;
    std::vector<int> mWorkerDisposals;
    Handoff* mHandoff = nullptr;
    Terminator* mTerminator = nullptr;
    // Odd while the library is stopped or stopping; posts and calls recorded in
    // an epoch that has ended may have been dropped.
    std::atomic<unsigned> mEpoch{0};
    bool mRunning = false;
    // After the final Terminate inside a delivery: deliveries are only
    // checked, nothing reacts, until the stack has unwound and the library
    // has started again.
    bool mSuspended = false;
    std::mutex mArmedMutex;
    std::vector<ProbeHost*> mArmedHosts;
    std::mutex mLockCheckMutex;
    std::vector<std::thread> mLockChecks;
    hesk::testing::ContractReportHook mPreviousReportHook;

    std::mutex mParkMutex;
    std::condition_variable mParkChanged;
    bool mParkRequested = false;
    unsigned mParked = 0;
    unsigned mParkable = 0;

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
    std::atomic<std::uint64_t> mLifetimeOperations{0};
    std::atomic<std::uint64_t> mContractReports{0};
    std::atomic<std::uint64_t> mRestarts{0};
};

namespace {

void ProbeFault(const std::string& inWhat)
{
    if (Driver::Impl* driver = sActiveDriver.load()) {
        driver->Fault(inWhat);
    }
}

}  // namespace

// A Listener that reports every delivery to the driver. Main-thread listeners
// may react (add, remove, destroy, broadcast); worker listeners only check.
class ProbeListener final : private LifeMark, public Vorn::Listener {
public:
    ProbeListener(Driver::Impl& inDriver, int inNumber, Role inRole)
        : mDriver(inDriver), mNumber(inNumber), mRole(inRole)
    {
    }
    ~ProbeListener() override
    {
        // From here on, until Listener's destructor has waited out the
        // deliveries in progress, no delivery may begin.
        mLife->mDying.store(true);
        mMagic.store(kDeadMagic);
    }

    void ListenToMessage(const Vorn::Message& inMessage) override
    {
        // The reaction may destroy this listener: nothing of it is used after,
        // only the life record, which outlives it.
        const std::shared_ptr<ListenerLife> life = mLife;
        life->mInside.fetch_add(1);
        if (life->mDying.load()) {
            ProbeFault("a listener received a message after its destruction had begun");
        } else {
            mDriver.OnDelivery(this, mNumber, mRole, &mWorkerState, mMagic.load(), inMessage,
                               mMayReact);
        }
        life->mInside.fetch_sub(1);
    }

    const std::shared_ptr<ListenerLife>& Life() const { return mLife; }

    bool mMayReact = true;
    WorkerProbeState mWorkerState;

private:
    Driver::Impl& mDriver;
    int mNumber;
    Role mRole;
    std::atomic<std::uint32_t> mMagic{kAliveMagic};
};

// A host object listening through ISafeListener, keeping its count in its
// weak-reference block and making every lock fail before it dies.
//
// A hostile one calls the library from its destructor, and may be armed: its
// owner hands it the owner's reference, which another thread releases as soon
// as the main thread next locks the object's weak reference, so the main
// thread's own reference is the last.
class ProbeHost final : public Vorn::ISafeListener, public Vorn::IWeakReferenceCapable {
public:
    static Vorn::InterfaceRef<Vorn::ISafeListener> Create(Driver::Impl& inDriver, int inNumber,
                                                          Role inRole, ProbeHost** outHost,
                                                          int inHostileChannel = -1)
    {
        auto* host = new ProbeHost(inDriver, inNumber, inRole, inHostileChannel);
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
        if (OnMainThread()) {
            FireArmed();
        }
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
        mDriver.OnDelivery(nullptr, mNumber, mRole, &mWorkerState, mMagic.load(), inMessage, false);
    }
    Vorn::WeakReference GetWeakReference() override { return mWeakReference; }

    // Takes over inOwner's reference (inOwner is left null).
    void Arm(Vorn::InterfaceRef<Vorn::ISafeListener>& ioOwner)
    {
        mDriver.OnHostArmed(this, true);
        AddRef();
        mHandedOver.store(ioOwner.get());
        ioOwner = nullptr;
    }
    // Releases the handed-over reference now, on this thread, if it is still
    // held. Only while no main-thread lock of this object can run.
    void Disarm()
    {
        if (Vorn::ISafeListener* reference = mHandedOver.exchange(nullptr)) {
            reference->Release();
        }
    }

    WorkerProbeState mWorkerState;

private:
    ProbeHost(Driver::Impl& inDriver, int inNumber, Role inRole, int inHostileChannel)
        : mDriver(inDriver),
          mNumber(inNumber),
          mRole(inRole),
          mHostileChannel(inHostileChannel),
          mWeakReference(Vorn::WeakReference::Create(static_cast<Vorn::ISafeListener*>(this), 1))
    {
        if (mWeakReference.empty()) {
            std::abort();  // out of memory in a test: nothing sensible to do
        }
    }
    ~ProbeHost()
    {
        mMagic.store(kDeadMagic);
        if (mHostileChannel >= 0) {
            mDriver.OnHostArmed(this, false);
            mDriver.OnHostileHostDeath(mHostileChannel);
        }
    }

    // The lock in progress holds a reference of its own, so this one is not
    // the last.
    void FireArmed()
    {
        if (Vorn::ISafeListener* reference = mHandedOver.exchange(nullptr)) {
            std::thread([reference] { reference->Release(); }).join();
        }
    }

    Driver::Impl& mDriver;
    int mNumber;
    Role mRole;
    int mHostileChannel;
    std::atomic<std::uint32_t> mMagic{kAliveMagic};
    std::atomic<Vorn::ISafeListener*> mHandedOver{nullptr};
    Vorn::WeakReference mWeakReference;
};

// ---------------------------------------------------------------------------

Driver::Impl::Impl(Choices& inChoices, const DriverOptions& inOptions)
    : mChoices(inChoices), mOptions(inOptions), mMainThread(std::this_thread::get_id())
{
    sMainThread = mMainThread;
    sActiveDriver.store(this);
    // Refused relay cycles and misnamed factories are reported; the operations
    // that cause them count the reports made on their own thread.
    mPreviousReportHook =
        hesk::testing::SetContractReportHook([](const hesk::testing::ContractReport&) {
            ++tContractReports;
            if (Driver::Impl* driver = sActiveDriver.load()) {
                driver->OnContractReport();
            }
        });
    Vorn::Messaging::Initialize();
    mRunning = true;
    for (int channel = 0; channel < kStations; ++channel) {
        mChannels[channel].mStationID = Vorn::StationRegistry::UniqueStationID();
    }
    mPlainBroadcaster.reset(new Vorn::Broadcaster());
    mChannels[kStations].mBroadcaster = mPlainBroadcaster.get();
    mSideBroadcaster.reset(new Vorn::Broadcaster());

    for (int channel = 0; channel < kPostStations; ++channel) {
        const int number = mNextListener++;
        mWitnesses[channel].reset(new ProbeListener(*this, number, Role::kModel));
        mWitnesses[channel]->mMayReact = false;
        MainListener witness;
        witness.mListener = mWitnesses[channel];
        mListeners[number] = witness;
    }
    SetUpFixedStations();

    // The lifetime operations, each as often as it appears here.
    const unsigned operations = mOptions.mOperations;
    auto add = [this](unsigned inTimes, void (Impl::*inStep)()) {
        for (unsigned time = 0; time < inTimes; ++time) {
            mLifetimeSteps.push_back(inStep);
        }
    };
    if ((operations & (kOperationRelay | kOperationCycles | kOperationDispose | kOperationRetain |
                       kOperationTerminate | kOperationFactory)) != 0) {
        add(2, &Impl::OpTransientCreate);
        add(3, &Impl::OpLooseAdd);
        add(1, &Impl::OpLooseRemove);
        add(1, &Impl::OpLooseDestroy);
        add(3, &Impl::OpBroadcastTransient);
    }
    if ((operations & kOperationRelay) != 0) {
        add(2, &Impl::OpTransientChain);
        add(1, &Impl::OpTransientUnchain);
    }
    if ((operations & kOperationCycles) != 0) {
        add(1, &Impl::OpCycle);
    }
    if ((operations & kOperationDispose) != 0) {
        add(1, &Impl::OpTransientDispose);
        add(1, &Impl::OpHelperDispose);
    }
    if ((operations & kOperationRetain) != 0) {
        add(1, &Impl::OpHelperRetain);
        add(1, &Impl::OpHelperRelease);
        add(2, &Impl::OpLooseSide);
    }
    if ((operations & kOperationHosts) != 0) {
        add(1, &Impl::OpHostileHost);
    }
    if ((operations & kOperationWorkerStations) != 0) {
        add(2, &Impl::OpDisposeOwnStation);
    }
    if ((operations & kOperationSwitch) != 0) {
        add(1, &Impl::OpHandoff);
    }
    if ((operations & kOperationTerminate) != 0) {
        add(1, &Impl::OpTerminateInDelivery);
    }
    if ((operations & kOperationRestart) != 0) {
        add(1, &Impl::OpRestart);
    }
    if ((operations & kOperationFactory) != 0) {
        add(1, &Impl::OpMisnamedFactory);
    }
    if ((operations & kOperationTyped) != 0) {
        add(2, &Impl::OpTypedRace);
    }

    mParkable = mOptions.mListenerWorkers;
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
    {
        std::lock_guard<std::mutex> lock(mParkMutex);
        mParkRequested = false;
    }
    mParkChanged.notify_all();
    for (std::thread& worker : mWorkers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    if (mTerminator != nullptr) {
        if (mTerminator->mHelper.joinable()) {
            mTerminator->mHelper.join();
        }
        delete mTerminator;
        mTerminator = nullptr;
    }
    JoinLockChecks();
    ReleaseArmedHosts();
    JoinLockChecks();
    mStack.clear();
    mLive.clear();
    mListeners.clear();
    mLoose.clear();
    for (auto& witness : mWitnesses) {
        witness.reset();
    }
    mPlainBroadcaster.reset();
    mSideBroadcaster.reset();
    if (mRunning) {
        sTerminating.fetch_add(1);
        Vorn::Messaging::Terminate();
        sTerminating.fetch_sub(1);
    }
    hesk::testing::SetContractReportHook(mPreviousReportHook);
    sActiveDriver.store(nullptr);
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
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - mStart).count();
    char when[48];
    std::snprintf(when, sizeof(when), " (after %.3f s)", seconds);
    mFailure = inWhat + when;
    if (std::this_thread::get_id() == mMainThread) {
        AppendTrace();
    }
    // At once: what follows a fault may crash before the run can report it.
    std::fprintf(stderr, "stress fault: %s\n", mFailure.c_str());
    mFailed.store(true);
}

// The caller holds mFailureMutex and runs on the main thread, which alone
// writes the trace.
void Driver::Impl::AppendTrace()
{
    mFailure += "\nLast main-thread operations, oldest first:";
    const unsigned count = std::min(mNextTrace, 48u);
    for (unsigned index = mNextTrace - count; index != mNextTrace; ++index) {
        mFailure += "\n  ";
        mFailure += mTrace[index % 48];
    }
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
    figures.mLifetimeOperations = mLifetimeOperations.load();
    figures.mContractReports = mContractReports.load();
    figures.mRestarts = mRestarts.load();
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

// The checks of a listener without an exact model; false after a fault.
bool Driver::Impl::CheckUnmodelled(int inListener, WorkerProbeState& ioState,
                                   std::uint64_t inSerial)
{
    char text[160];
    if (!ioState.mMayBeRegistered.load()) {
        std::snprintf(text, sizeof(text),
                      "listener %d received message %llu after its removal had returned",
                      inListener, static_cast<unsigned long long>(inSerial));
        Fault(text);
        return false;
    }
    for (std::uint64_t heard : ioState.mHeard) {
        if (heard == inSerial) {
            std::snprintf(text, sizeof(text),
                          "listener %d (without an exact model) received message %llu twice",
                          inListener, static_cast<unsigned long long>(inSerial));
            Fault(text);
            return false;
        }
    }
    ioState.mHeard[ioState.mNextHeard++ % 16] = inSerial;
    return true;
}

void Driver::Impl::OnDelivery(ProbeListener* inSelf, int inListener, Role inRole,
                              WorkerProbeState* inWorkerState, std::uint32_t inMagic,
                              const Vorn::Message& inMessage, bool inMayReact)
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

    if (inRole == Role::kTerminator) {
        if (!mSuspended) {
            ++mDepth;
            TerminatorDelivery();
            --mDepth;
        }
        return;
    }
    if (inRole != Role::kModel) {
        if (!CheckUnmodelled(inListener, *inWorkerState, serial) || mSuspended) {
            return;
        }
        if (inRole == Role::kHandoff) {
            HandoffDelivery(inSelf);
        } else if (inRole == Role::kLoose && inMayReact) {
            ++mDepth;
            LooseReact(inListener);
            --mDepth;
        }
        return;
    }
    if (mSuspended) {
        return;  // the library stopped under this broadcast: no model holds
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
        listener.mHost = ProbeHost::Create(*this, number, Role::kModel, nullptr);
    } else {
        listener.mListener.reset(new ProbeListener(*this, number, Role::kModel));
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

void Driver::Impl::BroadcastOn(int inChannel)
{
    const int channel = inChannel;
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
    if (Failed() || mSuspended) {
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
        AddThrough(viaUtilities, target.mStationID, *target.mBroadcaster,
                   static_cast<Vorn::Listener*>(listener.mListener.get()));
        break;
    case Kind::kWeak:
        AddThrough(viaUtilities, target.mStationID, *target.mBroadcaster,
                   boost::weak_ptr<Vorn::Listener>(listener.mListener));
        break;
    case Kind::kSafe:
    case Kind::kStation:
        AddThrough(viaUtilities, target.mStationID, *target.mBroadcaster, listener.mHost);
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
        RemoveThrough(viaUtilities, target.mStationID, *target.mBroadcaster,
                      static_cast<Vorn::Listener*>(listener.mListener.get()));
        break;
    case Kind::kWeak:
        RemoveThrough(viaUtilities, target.mStationID, *target.mBroadcaster,
                      boost::weak_ptr<Vorn::Listener>(listener.mListener));
        break;
    case Kind::kSafe:
    case Kind::kStation:
        RemoveThrough(viaUtilities, target.mStationID, *target.mBroadcaster, listener.mHost);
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
    mPosted[inSerial] = PostedRecord{inChannel, 0, mEpoch.load()};
}

void Driver::Impl::RecordCall(std::uint64_t inSerial)
{
    std::lock_guard<std::mutex> lock(mPostedMutex);
    mCalls[inSerial] = QueuedCallRecord{0, mEpoch.load()};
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
        if (call == mCalls.end() || ++call->second.mRuns > 1) {
            Fault("a queued call ran twice or was never queued");
            return;
        }
    }
    mOutstandingPosts.fetch_sub(1);
    if (!mDraining && !mSuspended && !Failed() && mChoices.Below(4) == 0) {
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
        RecordCall(serial);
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
    // An action may stop the library (a nested broadcast reaching the
    // terminating listener): the stations it held pointers to are gone then.
    for (unsigned action = 0; action < actions && !Failed() && !mSuspended; ++action) {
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
    // Lifetime operations take a share of the steps when any is switched on.
    const unsigned lifetimeShare = mLifetimeSteps.empty() ? 0 : 8;
    switch (mChoices.Below(20 + lifetimeShare)) {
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
    case 19:
        if (mOptions.mHelperThreadOperations) {
            OpHelperThread();
        } else {
            OpBroadcast();
        }
        break;
    default:
        StepLifetime();
        break;
    }
}

void Driver::Impl::Run(const std::function<bool()>& inKeepGoing)
{
    while (!Failed() && mChoices.More() && inKeepGoing()) {
        Step();
    }
    mStop.store(true);
    mParkChanged.notify_all();
    for (std::thread& worker : mWorkers) {
        worker.join();
    }
    mWorkers.clear();
    JoinLockChecks();
    if (Failed()) {
        // A fault found on another thread: what the main thread was doing.
        std::lock_guard<std::mutex> lock(mFailureMutex);
        if (mFailure.find("\nLast main-thread operations") == std::string::npos) {
            AppendTrace();
        }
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
    const unsigned finalEpoch = mEpoch.load();
    // A stop after a post (or one in progress while it was made) may drop it.
    auto mayBeDropped = [finalEpoch](unsigned inEpoch) {
        return (inEpoch % 2) != 0 || inEpoch != finalEpoch;
    };
    for (const auto& posted : mPosted) {
        if (posted.second.mStarts == 0 && mayBeDropped(posted.second.mEpoch)) {
            continue;
        }
        if (posted.second.mStarts != 1) {
            char text[96];
            std::snprintf(text, sizeof(text), "posted message %llu was delivered %d times",
                          static_cast<unsigned long long>(posted.first), posted.second.mStarts);
            Fault(text);
            return;
        }
    }
    for (const auto& call : mCalls) {
        if (call.second.mRuns == 0 && mayBeDropped(call.second.mEpoch)) {
            continue;
        }
        if (call.second.mRuns != 1) {
            char text[96];
            std::snprintf(text, sizeof(text), "queued call %llu ran %d times",
                          static_cast<unsigned long long>(call.first), call.second.mRuns);
            Fault(text);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Lifetime operations.

// Registers the fixed stations (again, after a restart: the identifiers stay,
// so posts made across a restart still find them) and puts the witnesses back.
void Driver::Impl::SetUpFixedStations()
{
    for (int channel = 0; channel < kStations; ++channel) {
        Channel& station = mChannels[channel];
        Vorn::StationRegistry::RegisterStation(station.mStationID, &CreateProbeStation);
        station.mStation = Vorn::StationRegistry::FindStation(station.mStationID);
        station.mBroadcaster = station.mStation;
        station.mRecords.clear();
        station.mBroadcasting = true;
        station.mListening = true;
        station.mParent = -1;
    }
    // Stations that relayed from the plain broadcaster went with the rest. A
    // broadcast on it that the stop interrupted left the model behind: it may
    // have dropped the records of dead weak and host-object listeners, so the
    // model keeps none of those (it never expects a delivery to them).
    auto& plain = mChannels[kStations].mRecords;
    plain.erase(std::remove_if(plain.begin(), plain.end(),
                               [this](const ModelRecord& inRecord) {
                                   return inRecord.mKind == Kind::kStation ||
                                          (inRecord.mKind != Kind::kRaw &&
                                           !mListeners.at(inRecord.mTarget).mAlive);
                               }),
                plain.end());
    for (int channel = 0; channel < kPostStations; ++channel) {
        mChannels[channel].mBroadcaster->AddListener(mWitnesses[channel].get());
        mChannels[channel].mRecords.push_front(
            ModelRecord{Kind::kRaw, channel, ++mNextRegistration});
    }
}

void Driver::Impl::StepLifetime()
{
    mLifetimeOperations.fetch_add(1, std::memory_order_relaxed);
    (this->*mLifetimeSteps[mChoices.Below(static_cast<unsigned>(mLifetimeSteps.size()))])();
}

void Driver::Impl::TakeWorkerDisposals()
{
    std::vector<int> disposed;
    {
        std::lock_guard<std::mutex> lock(mPoolMutex);
        disposed.swap(mWorkerDisposals);
    }
    for (int number : disposed) {
        auto transient = mTransients.find(number);
        if (transient != mTransients.end()) {
            transient->second.mGone = true;
        }
    }
}

// A transient station, by number: one not disposed of yet, or (inUsableOnly
// false) any; -1 when there is none.
int Driver::Impl::PickTransient(bool inUsableOnly)
{
    TakeWorkerDisposals();
    std::vector<int> candidates;
    for (const auto& transient : mTransients) {
        if (!inUsableOnly || !transient.second.mGone) {
            candidates.push_back(transient.first);
        }
    }
    if (candidates.empty()) {
        return -1;
    }
    return candidates[mChoices.Below(static_cast<unsigned>(candidates.size()))];
}

// Whether inRoot relays, through transient stations, to inTransient (or is
// it). Disposed stations count: they may still relay until they are destroyed.
bool Driver::Impl::InSubtree(int inTransient, int inRoot) const
{
    for (int node = inTransient; node >= 0;) {
        if (node == inRoot) {
            return true;
        }
        auto transient = mTransients.find(node);
        if (transient == mTransients.end()) {
            return false;
        }
        node = transient->second.mParentTransient;
    }
    return false;
}

void Driver::Impl::OpTransientCreate()
{
    TakeWorkerDisposals();
    std::size_t usable = 0;
    for (const auto& transient : mTransients) {
        usable += transient.second.mGone ? 0 : 1;
    }
    if (usable >= kMaxTransients) {
        return;
    }
    const int number = mNextTransient++;
    Transient& transient = mTransients[number];
    transient.mStationID = Vorn::StationRegistry::UniqueStationID();
    Vorn::StationRegistry::RegisterStation(transient.mStationID, &CreateProbeStation);
    {
        std::lock_guard<std::mutex> lock(mPoolMutex);
        mPool.emplace_back(number, transient.mStationID);
    }
    Trace("create transient station %d", number);
    if ((mOptions.mOperations & kOperationRelay) != 0 && mChoices.Below(2) == 0) {
        OpTransientChain();
    }
}

// Chains a transient station without a parent under a fixed channel or under
// a transient station outside its own subtree, so the relays stay a forest.
void Driver::Impl::OpTransientChain()
{
    const int child = PickTransient(true);
    if (child < 0) {
        return;
    }
    Transient& station = mTransients[child];
    if (station.mParentChannel >= 0 || station.mParentTransient >= 0) {
        return;
    }
    const int parent = mChoices.Below(3) == 0 ? PickTransient(true) : -1;
    const int channel = parent < 0 ? PickChannel() : -1;
    if (parent >= 0 && InSubtree(parent, child)) {
        return;
    }
    // Retains hold both stations alive while their pointers are used.
    Vorn::Station* childStation = Vorn::StationRegistry::RetainStation(station.mStationID);
    if (childStation == nullptr) {
        return;
    }
    if (parent >= 0) {
        const hesk::utility::ImmutableString parentID = mTransients[parent].mStationID;
        if (Vorn::Station* parentStation = Vorn::StationRegistry::RetainStation(parentID)) {
            Trace("chain transient %d under transient %d", child, parent);
            parentStation->AddListener(childStation);
            mTransients[child].mParentTransient = parent;
            Vorn::StationRegistry::ReleaseStation(parentID);
        }
    } else {
        Trace("chain transient %d under channel %d", child, channel);
        Channel& target = mChannels[channel];
        if (target.mStation != nullptr && mChoices.Below(2) == 0) {
            Vorn::StationUtils::AddListener(target.mStationID, childStation);
        } else {
            target.mBroadcaster->AddListener(childStation);
        }
        mTransients[child].mParentChannel = channel;
    }
    Vorn::StationRegistry::ReleaseStation(mTransients[child].mStationID);
}

void Driver::Impl::OpTransientUnchain()
{
    const int child = PickTransient(true);
    if (child < 0) {
        return;
    }
    const Transient station = mTransients[child];
    if (station.mParentChannel < 0 && station.mParentTransient < 0) {
        return;
    }
    Vorn::Station* childStation = Vorn::StationRegistry::RetainStation(station.mStationID);
    if (childStation == nullptr) {
        return;
    }
    if (station.mParentChannel >= 0) {
        Trace("unchain transient %d from channel %d", child, station.mParentChannel);
        mChannels[station.mParentChannel].mBroadcaster->RemoveListener(childStation, true);
        mTransients[child].mParentChannel = -1;
    } else {
        // A parent that can no longer be retained may still relay (a disposal
        // defers its destruction): the chain stays as it is then.
        const hesk::utility::ImmutableString parentID =
            mTransients[station.mParentTransient].mStationID;
        if (Vorn::Station* parentStation = Vorn::StationRegistry::RetainStation(parentID)) {
            Trace("unchain transient %d from transient %d", child, station.mParentTransient);
            parentStation->RemoveListener(childStation, true);
            mTransients[child].mParentTransient = -1;
            Vorn::StationRegistry::ReleaseStation(parentID);
        }
    }
    Vorn::StationRegistry::ReleaseStation(station.mStationID);
}

void Driver::Impl::OpTransientDispose()
{
    const int number = PickTransient(true);
    if (number < 0) {
        return;
    }
    Transient& transient = mTransients[number];
    transient.mGone = true;
    {
        std::lock_guard<std::mutex> lock(mPoolMutex);
        mPool.erase(
            std::remove_if(mPool.begin(), mPool.end(),
                           [number](const std::pair<int, hesk::utility::ImmutableString>& inEntry) {
                               return inEntry.first == number;
                           }),
            mPool.end());
    }
    Trace("dispose of transient %d on the main thread%s", number,
          mDepth > 0 ? ", inside a delivery" : "");
    const hesk::utility::ImmutableString stationID = transient.mStationID;
    Vorn::StationRegistry::DisposeStation(stationID);
}

void Driver::Impl::OpBroadcastTransient()
{
    const int number = PickTransient(false);
    if (number < 0 || mNesting >= mOptions.mMaxNesting) {
        return;
    }
    if (mDepth == 0) {
        FinishLazyBroadcasts();
        if (Failed()) {
            return;
        }
    }
    const hesk::utility::ImmutableString stationID = mTransients[number].mStationID;
    const std::uint64_t serial = NextSerial();
    const StressMessage message(serial);
    if (mChoices.Below(3) == 0) {
        Trace("post %llu to transient %d", static_cast<unsigned long long>(serial), number);
        Vorn::StationUtils::PostMessageToUIThread(stationID, message, true);
        return;
    }
    Trace("%sbroadcast %llu on transient %d", mDepth > 0 ? "nested " : "",
          static_cast<unsigned long long>(serial), number);
    mBroadcasts.fetch_add(1, std::memory_order_relaxed);
    if (mDepth > 0) {
        ++mNesting;
    }
    Vorn::StationUtils::BroadcastMessage(stationID, message);
    if (mDepth > 0) {
        --mNesting;
    }
}

void Driver::Impl::OpLooseAdd()
{
    std::vector<int> free;
    for (const auto& loose : mLoose) {
        if (loose.second.mChannel < 0 && loose.second.mTransient < 0) {
            free.push_back(loose.first);
        }
    }
    // Inside a delivery only a new listener: one moved from another station
    // may rightly hear the message in progress again there.
    if (mDepth > 0) {
        free.clear();
    }
    int number = -1;
    if (!free.empty() && (mLoose.size() >= kMaxLooseListeners || mChoices.Below(2) == 0)) {
        number = free[mChoices.Below(static_cast<unsigned>(free.size()))];
    } else if (mLoose.size() < kMaxLooseListeners) {
        number = mNextListener++;
        mLoose[number].mListener.reset(new ProbeListener(*this, number, Role::kLoose));
    } else {
        return;
    }
    LooseListener& loose = mLoose[number];
    ProbeListener* listener = loose.mListener.get();
    const int transient = mChoices.Below(3) != 0 ? PickTransient(true) : -1;
    listener->mWorkerState.mMayBeRegistered.store(true);
    if (transient >= 0) {
        Trace("add loose listener %d to transient %d", number, transient);
        Vorn::StationUtils::AddListener(mTransients[transient].mStationID, listener);
        loose.mTransient = transient;
    } else {
        const int channel = static_cast<int>(mChoices.Below(kStations));
        Trace("add loose listener %d to channel %d", number, channel);
        if (mChoices.Below(2) == 0) {
            Vorn::StationUtils::AddListener(mChannels[channel].mStationID, listener);
        } else {
            mChannels[channel].mBroadcaster->AddListener(listener);
        }
        loose.mChannel = channel;
    }
}

void Driver::Impl::OpLooseRemove()
{
    std::vector<int> held;
    for (const auto& loose : mLoose) {
        if (loose.second.mChannel >= 0 || loose.second.mTransient >= 0) {
            held.push_back(loose.first);
        }
    }
    if (held.empty()) {
        return;
    }
    const int number = held[mChoices.Below(static_cast<unsigned>(held.size()))];
    LooseListener& loose = mLoose[number];
    ProbeListener* listener = loose.mListener.get();
    if (loose.mChannel >= 0) {
        Trace("remove loose listener %d from channel %d", number, loose.mChannel);
        if (mChoices.Below(2) == 0) {
            Vorn::StationUtils::RemoveListener(mChannels[loose.mChannel].mStationID, listener);
        } else {
            mChannels[loose.mChannel].mBroadcaster->RemoveListener(listener, true);
        }
        loose.mChannel = -1;
    } else {
        // A disposed station may live on (and relay) until it is destroyed;
        // only a retained one is surely the one to remove the listener from.
        const hesk::utility::ImmutableString stationID = mTransients[loose.mTransient].mStationID;
        Vorn::Station* station = Vorn::StationRegistry::RetainStation(stationID);
        if (station == nullptr) {
            return;
        }
        Trace("remove loose listener %d from transient %d", number, loose.mTransient);
        station->RemoveListener(listener, true);
        Vorn::StationRegistry::ReleaseStation(stationID);
        loose.mTransient = -1;
    }
    listener->mWorkerState.mMayBeRegistered.store(false);
}

void Driver::Impl::OpLooseDestroy()
{
    std::vector<int> idle;
    for (const auto& loose : mLoose) {
        if (loose.second.mListener->Life()->mInside.load() == 0) {
            idle.push_back(loose.first);
        }
    }
    if (idle.empty()) {
        return;
    }
    const int number = idle[mChoices.Below(static_cast<unsigned>(idle.size()))];
    Trace("destroy loose listener %d", number);
    mLoose.erase(number);
}

// A broadcaster that never broadcasts: registering loose listeners there and
// back edits their back-lists on the main thread while other threads may end
// stations that hold them.
void Driver::Impl::OpLooseSide()
{
    if (mLoose.empty()) {
        return;
    }
    auto loose = mLoose.begin();
    std::advance(loose, mChoices.Below(static_cast<unsigned>(mLoose.size())));
    ProbeListener* listener = loose->second.mListener.get();
    Trace("loose listener %d %s the side broadcaster", loose->first,
          loose->second.mSide ? "leaves" : "joins");
    if (loose->second.mSide) {
        mSideBroadcaster->RemoveListener(listener, true);
    } else {
        mSideBroadcaster->AddListener(listener);
    }
    loose->second.mSide = !loose->second.mSide;
}

// Inside its own delivery: the listener leaves its station and joins it again
// (as its newest listener), which the broadcast in progress must not notice.
void Driver::Impl::OpLooseReRegister(int inListener)
{
    auto found = mLoose.find(inListener);
    if (found == mLoose.end()) {
        return;
    }
    LooseListener& loose = found->second;
    ProbeListener* listener = loose.mListener.get();
    hesk::utility::ImmutableString stationID;
    if (loose.mChannel >= 0) {
        stationID = mChannels[loose.mChannel].mStationID;
    } else if (loose.mTransient >= 0) {
        stationID = mTransients[loose.mTransient].mStationID;
    } else {
        return;
    }
    Vorn::Station* station = Vorn::StationRegistry::RetainStation(stationID);
    if (station == nullptr) {
        return;
    }
    Trace("loose listener %d registers itself again inside its delivery", inListener);
    if (mChoices.Below(2) == 0) {
        Vorn::StationUtils::SwitchStation(stationID, stationID, listener);
    } else {
        Vorn::StationUtils::RemoveListener(stationID, listener);
        Vorn::StationUtils::AddListener(stationID, listener);
    }
    Vorn::StationRegistry::ReleaseStation(stationID);
}

// Nothing here changes what the model knows: a loose listener may hear a
// posted broadcast or a relay before the model has seen it begin, so it must
// not, say, broadcast on a fixed channel whose listeners then react.
void Driver::Impl::LooseReact(int inListener)
{
    if (mChoices.Below(3) != 0) {
        return;
    }
    const unsigned operations = mOptions.mOperations;
    switch (mChoices.Below(9)) {
    case 0:
    case 1:
        if (mNesting < mOptions.mMaxNesting) {
            OpBroadcastTransient();
        }
        break;
    case 2:
        // Destroys a station on the main thread, which also destroys those
        // disposed of elsewhere: one of them may be relaying to this listener.
        if ((operations & kOperationDispose) != 0) {
            OpTransientDispose();
        }
        break;
    case 3:
        if ((operations & kOperationRelay) != 0) {
            OpTransientCreate();
        }
        break;
    case 4:
        if ((operations & kOperationSwitch) != 0) {
            OpLooseReRegister(inListener);
        }
        break;
    case 5:
        if ((operations & kOperationRetain) != 0) {
            OpLooseSide();
        }
        break;
    case 6:
        OpLooseAdd();
        break;
    case 7:
        OpLooseRemove();
        break;
    default:
        OpLooseDestroy();
        break;
    }
}

// Relay cycles: a station under itself, or under a station it relays to.
void Driver::Impl::OpCycle()
{
    if (mDepth > 0) {
        return;
    }
    const std::uint64_t reportsBefore = tContractReports;
    char text[160];
    if (mChoices.Below(3) != 0) {
        const int child = static_cast<int>(mChoices.Below(kStations));
        std::vector<int> closing;
        for (int candidate = 0; candidate < kStations; ++candidate) {
            for (int node = candidate; node >= 0; node = mChannels[node].mParent) {
                if (node == child) {
                    closing.push_back(candidate);
                    break;
                }
            }
        }
        const int parent = closing[mChoices.Below(static_cast<unsigned>(closing.size()))];
        Channel& target = mChannels[parent];
        Vorn::Station* station = mChannels[child].mStation;
        Trace("try to chain station %d under channel %d, which closes a cycle", child, parent);
        if (mChoices.Below(2) == 0) {
            Vorn::StationUtils::AddListener(target.mStationID, station);
        } else {
            target.mBroadcaster->AddListener(station);
        }
        if (target.mBroadcaster->HasListener(station)) {
            std::snprintf(text, sizeof(text),
                          "a relay that closes a cycle was accepted: station %d under channel %d",
                          child, parent);
            Fault(text);
        } else if (tContractReports == reportsBefore) {
            Fault("a relay that would close a cycle was refused without a contract report");
        }
        return;
    }
    const int number = PickTransient(true);
    if (number < 0) {
        return;
    }
    const Transient child = mTransients[number];
    Vorn::Station* childStation = Vorn::StationRegistry::RetainStation(child.mStationID);
    if (childStation == nullptr) {
        return;
    }
    // Under its own parent (both retained, so that relay surely stands), or
    // under itself.
    hesk::utility::ImmutableString parentID = child.mStationID;
    Vorn::Station* parentStation = childStation;
    if (child.mParentTransient >= 0 && mChoices.Below(2) == 0) {
        parentID = mTransients[child.mParentTransient].mStationID;
        parentStation = Vorn::StationRegistry::RetainStation(parentID);
    }
    if (parentStation != nullptr) {
        Trace("try to chain transient %d under %s", child.mParentTransient,
              parentStation == childStation ? "itself" : "its own child");
        Vorn::StationUtils::AddListener(child.mStationID, parentStation);
        if (childStation->HasListener(parentStation)) {
            Fault("a relay that closes a cycle of transient stations was accepted");
        } else if (tContractReports == reportsBefore) {
            Fault("a relay that would close a cycle was refused without a contract report");
        }
        if (parentStation != childStation) {
            Vorn::StationRegistry::ReleaseStation(parentID);
        }
    }
    Vorn::StationRegistry::ReleaseStation(child.mStationID);
}

// Helper-thread jobs on transient stations, while the main thread waits:
// the same claims and disposals that workers make, in a replayable order.
void Driver::Impl::OpHelperDispose()
{
    const int number = PickTransient(true);
    if (number < 0) {
        return;
    }
    mTransients[number].mGone = true;
    {
        std::lock_guard<std::mutex> lock(mPoolMutex);
        mPool.erase(
            std::remove_if(mPool.begin(), mPool.end(),
                           [number](const std::pair<int, hesk::utility::ImmutableString>& inEntry) {
                               return inEntry.first == number;
                           }),
            mPool.end());
    }
    Trace("dispose of transient %d on a helper thread", number);
    const hesk::utility::ImmutableString stationID = mTransients[number].mStationID;
    std::thread([stationID] { Vorn::StationRegistry::DisposeStation(stationID); }).join();
}

void Driver::Impl::OpHelperRetain()
{
    const int number = PickTransient(true);
    if (number < 0) {
        return;
    }
    Trace("retain transient %d on a helper thread", number);
    ++mTransients[number].mHelperRetains;
    const hesk::utility::ImmutableString stationID = mTransients[number].mStationID;
    std::thread([stationID] { Vorn::StationUtils::RetainStation(stationID); }).join();
}

void Driver::Impl::OpHelperRelease()
{
    std::vector<int> retained;
    for (const auto& transient : mTransients) {
        if (transient.second.mHelperRetains > 0) {
            retained.push_back(transient.first);
        }
    }
    if (retained.empty()) {
        return;
    }
    const int number = retained[mChoices.Below(static_cast<unsigned>(retained.size()))];
    Trace("release transient %d on a helper thread", number);
    --mTransients[number].mHelperRetains;
    const hesk::utility::ImmutableString stationID = mTransients[number].mStationID;
    std::thread([stationID] { Vorn::StationUtils::ReleaseStation(stationID); }).join();
}

// A host object on a fixed station whose owner's reference goes on another
// thread the next time the main thread locks it, typically while it tests
// the record during a broadcast.
// Each armed host costs the main thread two short threads when it goes;
// a few at a time are enough.
bool Driver::Impl::MayArmHost()
{
    std::lock_guard<std::mutex> lock(mArmedMutex);
    return mArmedHosts.size() < 6;
}

void Driver::Impl::OpHostileHost()
{
    if (!MayArmHost()) {
        return;
    }
    const int channel = static_cast<int>(mChoices.Below(kStations));
    const int number = mNextListener++;
    ProbeHost* host = nullptr;
    Vorn::InterfaceRef<Vorn::ISafeListener> reference =
        ProbeHost::Create(*this, number, Role::kLoose, &host, channel);
    host->mWorkerState.mMayBeRegistered.store(true);
    Trace("hostile host %d on channel %d", number, channel);
    Vorn::StationUtils::AddListener(mChannels[channel].mStationID, reference);
    host->Arm(reference);
}

void Driver::Impl::OnHostArmed(ProbeHost* inHost, bool inArmed)
{
    std::lock_guard<std::mutex> lock(mArmedMutex);
    if (inArmed) {
        mArmedHosts.push_back(inHost);
    } else {
        mArmedHosts.erase(std::remove(mArmedHosts.begin(), mArmedHosts.end(), inHost),
                          mArmedHosts.end());
    }
}

// Hosts armed on stations that no broadcast reaches any more; only at rest
// on the main thread, when no lock of them runs.
void Driver::Impl::ReleaseArmedHosts()
{
    std::vector<ProbeHost*> armed;
    {
        std::lock_guard<std::mutex> lock(mArmedMutex);
        armed = mArmedHosts;
    }
    for (ProbeHost* host : armed) {
        host->Disarm();
    }
}

// A hostile host object's destructor calls the library, as a host's may on
// any thread. On the main thread it also finds out whether it runs under
// the lock of the broadcaster it listened to, where such calls can deadlock
// against another thread: a helper takes that lock, which it gets at once
// unless this thread holds it.
void Driver::Impl::OnHostileHostDeath(int inChannel)
{
    const hesk::utility::ImmutableString stationID = mChannels[inChannel].mStationID;
    Vorn::StationRegistry::FindStation(stationID);
    Vorn::StationUtils::HasListeners(stationID);
    if (!OnMainThread()) {
        return;
    }
    struct Done {
        std::mutex mMutex;
        std::condition_variable mChanged;
        bool mDone = false;
    };
    auto done = std::make_shared<Done>();
    std::thread checker([stationID, done] {
        Vorn::StationUtils::HasListeners(stationID);
        std::lock_guard<std::mutex> lock(done->mMutex);
        done->mDone = true;
        done->mChanged.notify_all();
    });
    bool finished = false;
    {
        std::unique_lock<std::mutex> lock(done->mMutex);
        finished =
            done->mChanged.wait_for(lock, std::chrono::seconds(2), [&done] { return done->mDone; });
    }
    if (finished) {
        checker.join();
        return;
    }
    Fault(
        "a host object was destroyed under the lock of the broadcaster that tested it; its "
        "destructor's calls into the library can deadlock there");
    std::lock_guard<std::mutex> lock(mLockCheckMutex);
    mLockChecks.push_back(std::move(checker));
}

void Driver::Impl::JoinLockChecks()
{
    std::vector<std::thread> checks;
    {
        std::lock_guard<std::mutex> lock(mLockCheckMutex);
        checks.swap(mLockChecks);
    }
    for (std::thread& check : checks) {
        check.join();
    }
}

// A listener on a station of its own, after one to three others, registers
// itself again in its delivery (SwitchStation onto the same station or onto
// another, or a removal and an addition); then another thread removes and
// deletes it, or only deletes it, while the delivery may still run.
void Driver::Impl::OpHandoff()
{
    if (mDepth > 0 || mHandoff != nullptr) {
        return;
    }
    Handoff handoff;
    handoff.mAction = static_cast<Handoff::Action>(mChoices.Below(3));
    handoff.mRemoveFirst = mChoices.Below(2) == 0;
    handoff.mStation = Vorn::StationRegistry::UniqueStationID();
    Vorn::StationRegistry::RegisterStation(handoff.mStation, &CreateProbeStation);
    if (handoff.mAction == Handoff::Action::kSwitchOther) {
        handoff.mOther = Vorn::StationRegistry::UniqueStationID();
        Vorn::StationRegistry::RegisterStation(handoff.mOther, &CreateProbeStation);
    }
    const int number = mNextListener++;
    handoff.mListener = new ProbeListener(*this, number, Role::kHandoff);
    handoff.mListener->mWorkerState.mMayBeRegistered.store(true);
    Vorn::StationUtils::AddListener(handoff.mStation, handoff.mListener);
    std::vector<boost::shared_ptr<ProbeListener>> fillers(1 + mChoices.Below(3));
    for (auto& filler : fillers) {
        filler.reset(new ProbeListener(*this, mNextListener++, Role::kFiller));
        filler->mWorkerState.mMayBeRegistered.store(true);
        Vorn::StationUtils::AddListener(handoff.mStation, filler.get());
    }
    static const char* const kActions[] = {"switches onto its own station",
                                           "switches to another station",
                                           "leaves and rejoins its station"};
    Trace("handoff listener %d %s, then %s on a helper thread", number,
          kActions[static_cast<int>(handoff.mAction)],
          handoff.mRemoveFirst ? "is removed and deleted" : "is deleted");
    mHandoff = &handoff;
    mBroadcasts.fetch_add(1, std::memory_order_relaxed);
    Vorn::StationUtils::BroadcastMessage(handoff.mStation, StressMessage(NextSerial()));
    mHandoff = nullptr;
    if (handoff.mDeleter.joinable()) {
        handoff.mDeleter.join();
    } else {
        Vorn::StationUtils::RemoveListener(handoff.mStation, handoff.mListener);
        delete handoff.mListener;
    }
    for (auto& filler : fillers) {
        Vorn::StationUtils::RemoveListener(handoff.mStation, filler.get());
        filler->mWorkerState.mMayBeRegistered.store(false);
    }
    fillers.clear();
    Vorn::StationRegistry::DisposeStation(handoff.mStation);
    if (handoff.mAction == Handoff::Action::kSwitchOther) {
        Vorn::StationRegistry::DisposeStation(handoff.mOther);
    }
}

void Driver::Impl::HandoffDelivery(ProbeListener* inListener)
{
    Handoff* handoff = mHandoff;
    if (handoff == nullptr || handoff->mStarted || handoff->mListener != inListener) {
        return;
    }
    handoff->mStarted = true;
    switch (handoff->mAction) {
    case Handoff::Action::kSwitchSame:
        Vorn::StationUtils::SwitchStation(handoff->mStation, handoff->mStation, inListener);
        break;
    case Handoff::Action::kSwitchOther:
        Vorn::StationUtils::SwitchStation(handoff->mStation, handoff->mOther, inListener);
        break;
    case Handoff::Action::kRemoveAndAdd:
        Vorn::StationUtils::RemoveListener(handoff->mStation, inListener);
        Vorn::StationUtils::AddListener(handoff->mStation, inListener);
        break;
    }
    const std::shared_ptr<ListenerLife> life = inListener->Life();
    handoff->mDeleter = std::thread([this, handoff, inListener, life] {
        if (handoff->mRemoveFirst) {
            Vorn::StationUtils::RemoveListener(handoff->mStation, inListener);
            if (handoff->mAction == Handoff::Action::kSwitchOther) {
                Vorn::StationUtils::RemoveListener(handoff->mOther, inListener);
            }
            // Only a listener that the delivering station holds again makes
            // its removal wait; one moved elsewhere is waited for by its
            // delete.
            if (handoff->mAction != Handoff::Action::kSwitchOther && life->mInside.load() != 0) {
                Fault(
                    "a removal on another thread returned while the main thread was still "
                    "delivering to the listener");
            }
            inListener->mWorkerState.mMayBeRegistered.store(false);
        }
        delete inListener;
        std::lock_guard<std::mutex> lock(handoff->mMutex);
        handoff->mDeleted = true;
        handoff->mChanged.notify_all();
    });
    // The delivery goes on a moment: a removal or delete that wrongly returns
    // at once shows itself meanwhile, and a right one simply waits longer.
    std::unique_lock<std::mutex> lock(handoff->mMutex);
    handoff->mChanged.wait_for(lock, std::chrono::milliseconds(2),
                               [handoff] { return handoff->mDeleted; });
}

// A disposal on the main thread of a station nobody else knows, which also
// destroys the stations that workers disposed of meanwhile.
void Driver::Impl::OpDisposeOwnStation()
{
    const hesk::utility::ImmutableString stationID = Vorn::StationRegistry::UniqueStationID();
    Vorn::StationRegistry::RegisterStation(stationID, &CreateProbeStation);
    Vorn::StationRegistry::FindStation(stationID);
    Trace("dispose of a station of the main thread's own");
    Vorn::StationRegistry::DisposeStation(stationID);
}

void Driver::Impl::ParkWorkers()
{
    std::unique_lock<std::mutex> lock(mParkMutex);
    mParkRequested = true;
    mParkChanged.wait(lock, [this] { return mParked >= mParkable; });
}

void Driver::Impl::UnparkWorkers()
{
    {
        std::lock_guard<std::mutex> lock(mParkMutex);
        mParkRequested = false;
    }
    mParkChanged.notify_all();
}

// Listener workers wait here while the main thread stops and restarts the
// library: a Terminate may not run while other threads use the stations.
// Post workers go on posting.
void Driver::Impl::WaitWhileParked()
{
    std::unique_lock<std::mutex> lock(mParkMutex);
    if (!mParkRequested) {
        return;
    }
    ++mParked;
    mParkChanged.notify_all();
    mParkChanged.wait(lock, [this] { return !mParkRequested || mStop.load(); });
    --mParked;
}

bool Driver::Impl::PickPoolStation(std::uint64_t inRandom, bool inRemove,
                                   hesk::utility::ImmutableString& outStationID)
{
    std::lock_guard<std::mutex> lock(mPoolMutex);
    if (mPool.empty()) {
        return false;
    }
    const std::size_t index = static_cast<std::size_t>(inRandom % mPool.size());
    outStationID = mPool[index].second;
    if (inRemove) {
        mWorkerDisposals.push_back(mPool[index].first);
        mPool.erase(mPool.begin() + static_cast<std::ptrdiff_t>(index));
    }
    return true;
}

void Driver::Impl::StopLibrary(bool inOnHelper)
{
    Trace("final Terminate at rest%s", inOnHelper ? ", on a helper thread" : "");
    mEpoch.fetch_add(1);
    mRunning = false;
    mSuspended = true;
    sTerminating.fetch_add(1);
    if (inOnHelper) {
        std::thread([] { Vorn::Messaging::Terminate(); }).join();
    } else {
        Vorn::Messaging::Terminate();
    }
    sTerminating.fetch_sub(1);
}

void Driver::Impl::StartLibrary()
{
    Trace("Initialize again");
    Vorn::Messaging::Initialize();
    mRunning = true;
    mEpoch.fetch_add(1);
    mStack.clear();
    mSuspended = false;
    SetUpFixedStations();
    // Every transient station went with the registry; those waiting for a
    // disposal on the main thread relay from nothing any more.
    mTransients.clear();
    {
        std::lock_guard<std::mutex> lock(mPoolMutex);
        mPool.clear();
        mWorkerDisposals.clear();
    }
    for (auto& loose : mLoose) {
        loose.second.mChannel = -1;
        loose.second.mTransient = -1;
        loose.second.mListener->mWorkerState.mMayBeRegistered.store(false);
    }
    ReleaseArmedHosts();
    // Posts dropped by the stop never come back to lower the count.
    mOutstandingPosts.store(0);
    mRestarts.fetch_add(1, std::memory_order_relaxed);
}

// The final Terminate from inside a delivery on a fixed station, possibly
// nested in relays and in broadcasts of its own, made by the listener or by
// another thread while the delivery waits a moment; then a restart.
void Driver::Impl::OpTerminateInDelivery()
{
    if (mDepth > 0 || mTerminator != nullptr || mChoices.Below(2) != 0) {
        return;
    }
    ParkWorkers();
    FinishLazyBroadcasts();
    auto* terminator = new Terminator();
    terminator->mFromHelper = mChoices.Below(2) == 0;
    terminator->mNested = static_cast<int>(mChoices.Below(3));
    terminator->mChannel = static_cast<int>(mChoices.Below(kStations));
    const int channel = terminator->mChannel;
    boost::shared_ptr<ProbeListener> listener(
        new ProbeListener(*this, mNextListener++, Role::kTerminator));
    Vorn::StationUtils::AddListener(mChannels[channel].mStationID, listener.get());
    int root = channel;
    while (mChannels[root].mParent >= 0) {
        root = mChannels[root].mParent;
    }
    Trace("terminate %s inside a delivery on channel %d (broadcast on %d, %d nested)",
          terminator->mFromHelper ? "from a helper thread" : "from the listener", channel, root,
          terminator->mNested);
    mTerminator = terminator;
    BroadcastOn(root);
    if (!terminator->mFired && !Failed()) {
        BroadcastOn(channel);
    }
    if (!terminator->mFired) {
        StopLibrary(false);  // broadcasting was stopped on its way
    }
    if (terminator->mHelper.joinable()) {
        terminator->mHelper.join();
    }
    mTerminator = nullptr;
    delete terminator;
    if (!Failed()) {
        StartLibrary();
    }
    listener.reset();
    UnparkWorkers();
}

void Driver::Impl::TerminatorDelivery()
{
    Terminator* terminator = mTerminator;
    if (terminator == nullptr || terminator->mFired) {
        return;
    }
    if (terminator->mNested > 0) {
        --terminator->mNested;
        BroadcastOn(terminator->mChannel);
        if (terminator->mFired || Failed()) {
            return;
        }
    }
    terminator->mFired = true;
    mEpoch.fetch_add(1);
    mRunning = false;
    mSuspended = true;
    sTerminating.fetch_add(1);
    if (!terminator->mFromHelper) {
        Vorn::Messaging::Terminate();
        sTerminating.fetch_sub(1);
        return;
    }
    terminator->mHelper = std::thread([terminator] {
        Vorn::Messaging::Terminate();
        sTerminating.fetch_sub(1);
        std::lock_guard<std::mutex> lock(terminator->mMutex);
        terminator->mDone = true;
        terminator->mChanged.notify_all();
    });
    // The delivery waits a moment for the other thread's Terminate, which
    // may itself wait for this delivery to end.
    std::unique_lock<std::mutex> lock(terminator->mMutex);
    terminator->mChanged.wait_for(lock, std::chrono::milliseconds(20),
                                  [terminator] { return terminator->mDone; });
}

// Stops and starts at rest, on the main thread or another one, or an inner
// Initialize/Terminate pair that only counts.
void Driver::Impl::OpRestart()
{
    if (mDepth > 0 || mChoices.Below(3) != 0) {
        return;
    }
    if (mChoices.Below(2) == 0) {
        Trace("inner Initialize and Terminate");
        Vorn::Messaging::Initialize();
        Vorn::Messaging::Terminate();
        return;
    }
    ParkWorkers();
    FinishLazyBroadcasts();
    StopLibrary(mChoices.Below(2) == 0);
    StartLibrary();
    UnparkWorkers();
}

// A factory that makes a station of another identifier (that of a transient
// station): the registry must report it and keep nothing under the
// identifier, and the stray station's release must not reach the other one.
void Driver::Impl::OpMisnamedFactory()
{
    const int number = PickTransient(true);
    if (number < 0 || mDepth > 0) {
        return;
    }
    const hesk::utility::ImmutableString stationID = Vorn::StationRegistry::UniqueStationID();
    {
        std::lock_guard<std::mutex> lock(sMisnamedMutex);
        sMisnamedTarget = mTransients[number].mStationID;
    }
    Trace("misnamed factory: makes transient %d's identifier", number);
    Vorn::StationRegistry::RegisterStation(stationID, &CreateMisnamedStation);
    const std::uint64_t reportsBefore = tContractReports;
    switch (mChoices.Below(3)) {
    case 0:
        Vorn::StationUtils::HasListeners(stationID);
        break;
    case 1:
        Vorn::StationUtils::BroadcastMessage(stationID, StressMessage(NextSerial()));
        break;
    default:
        Vorn::StationUtils::StartBroadcasting(stationID);
        break;
    }
    Vorn::Station* stored = Vorn::StationRegistry::FindStation(stationID);
    if (stored != nullptr && stored->GetStationID() != stationID) {
        Fault(
            "the registry keeps, under an identifier, a station that its factory made with "
            "another identifier");
    } else if (tContractReports == reportsBefore) {
        Fault(
            "a station factory that returned a station of another identifier went "
            "unreported");
    }
    Vorn::StationRegistry::DisposeStation(stationID);
}

void Driver::Impl::OpTypedRace()
{
    if (!mRunning || mDepth > 0) {
        return;
    }
    TypedRaceHooks hooks;
    hooks.mBelow = [this](unsigned inBound) { return mChoices.Below(inBound); };
    hooks.mFault = [](const std::string& inWhat) { ProbeFault(inWhat); };
    hooks.mTrace = [this](const std::string& inWhat) { Trace("%s", inWhat.c_str()); };
    RunTypedRace(hooks);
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
            ioListener.mHost =
                ProbeHost::Create(*this, --number, Role::kWorker, &ioListener.mHostObject);
        } else {
            ioListener.mListener.reset(new ProbeListener(*this, --number, Role::kWorker));
        }
    };
    auto add = [&](WorkerListener& ioListener) {
        Channel& channel = mChannels[ioListener.mChannel];
        const bool viaUtilities = channel.mStation != nullptr && below(2) == 0;
        ioListener.State().mMayBeRegistered.store(true);
        switch (ioListener.mKind) {
        case Kind::kRaw:
            AddThrough(viaUtilities, channel.mStationID, *channel.mBroadcaster,
                       static_cast<Vorn::Listener*>(ioListener.mListener.get()));
            break;
        case Kind::kWeak:
            AddThrough(viaUtilities, channel.mStationID, *channel.mBroadcaster,
                       boost::weak_ptr<Vorn::Listener>(ioListener.mListener));
            break;
        default:
            AddThrough(viaUtilities, channel.mStationID, *channel.mBroadcaster, ioListener.mHost);
            break;
        }
    };
    auto remove = [&](WorkerListener& ioListener) {
        Channel& channel = mChannels[ioListener.mChannel];
        const bool viaUtilities = channel.mStation != nullptr && below(2) == 0;
        switch (ioListener.mKind) {
        case Kind::kRaw:
            RemoveThrough(viaUtilities, channel.mStationID, *channel.mBroadcaster,
                          static_cast<Vorn::Listener*>(ioListener.mListener.get()));
            break;
        case Kind::kWeak:
            RemoveThrough(viaUtilities, channel.mStationID, *channel.mBroadcaster,
                          boost::weak_ptr<Vorn::Listener>(ioListener.mListener));
            break;
        default:
            RemoveThrough(viaUtilities, channel.mStationID, *channel.mBroadcaster,
                          ioListener.mHost);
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

    // The lifetime operations of a worker, each as often as it appears here.
    std::vector<int> lifetimeSteps;
    const unsigned operations = mOptions.mOperations;
    if ((operations & kOperationRetain) != 0) {
        lifetimeSteps.insert(lifetimeSteps.end(), {0, 0, 1});
    }
    if ((operations & kOperationDispose) != 0) {
        lifetimeSteps.push_back(2);
    }
    if ((operations & kOperationWorkerStations) != 0) {
        lifetimeSteps.push_back(3);
    }
    if ((operations & kOperationHosts) != 0) {
        lifetimeSteps.insert(lifetimeSteps.end(), {4, 5});
    }
    if ((operations & kOperationRestart) != 0) {
        lifetimeSteps.push_back(6);
    }
    if ((operations & kOperationTyped) != 0) {
        lifetimeSteps.push_back(7);
    }
    std::vector<std::pair<Vorn::InterfaceRef<Vorn::ISafeListener>, ProbeHost*>> hostileHosts;

    auto lifetimeStep = [&]() {
        hesk::utility::ImmutableString stationID;
        switch (lifetimeSteps[below(static_cast<unsigned>(lifetimeSteps.size()))]) {
        case 0:
            // A retain that may outlast a disposal on the main thread, so that
            // the release here is the last claim on the station.
            if (PickPoolStation(engine(), false, stationID)) {
                Vorn::StationUtils::RetainStation(stationID);
                const unsigned actions = 1 + below(3);
                for (unsigned action = 0; action < actions; ++action) {
                    switch (below(3)) {
                    case 0:
                        Vorn::StationUtils::HasListeners(stationID);
                        break;
                    case 1:
                        Vorn::StationUtils::BroadcastMessage(
                            stationID, StressMessage(NextSerial() | kOffMainThreadBit));
                        break;
                    default:
                        Vorn::StationUtils::PostMessageToUIThread(
                            stationID, StressMessage(NextSerial()), false);
                        break;
                    }
                    std::this_thread::yield();
                }
                Vorn::StationUtils::ReleaseStation(stationID);
            }
            break;
        case 1:
            if (PickPoolStation(engine(), false, stationID)) {
                if (below(2) == 0) {
                    Vorn::StationUtils::HasListeners(stationID);
                } else {
                    Vorn::StationUtils::BroadcastMessage(
                        stationID, StressMessage(NextSerial() | kOffMainThreadBit));
                }
            }
            break;
        case 2:
            if (PickPoolStation(engine(), true, stationID)) {
                Vorn::StationRegistry::DisposeStation(stationID);
            }
            break;
        case 3: {
            // This worker's raw listener goes on a station of its own, which
            // the worker disposes of at once and the library destroys later;
            // the listener goes on being registered elsewhere from here.
            WorkerListener* own = nullptr;
            for (WorkerListener& candidate : listeners) {
                if (candidate.mKind == Kind::kRaw) {
                    own = &candidate;
                }
            }
            if (own != nullptr) {
                stationID = Vorn::StationRegistry::UniqueStationID();
                Vorn::StationRegistry::RegisterStation(stationID, &CreateProbeStation);
                Vorn::StationUtils::AddListener(stationID, own->mListener.get());
                Vorn::StationRegistry::DisposeStation(stationID);
            }
            break;
        }
        case 4:
            if (hostileHosts.size() < 3) {
                const int channel = static_cast<int>(below(kStations));
                ProbeHost* host = nullptr;
                Vorn::InterfaceRef<Vorn::ISafeListener> reference =
                    ProbeHost::Create(*this, --number, Role::kLoose, &host, channel);
                host->mWorkerState.mMayBeRegistered.store(true);
                Vorn::StationUtils::AddListener(mChannels[channel].mStationID, reference);
                hostileHosts.emplace_back(std::move(reference), host);
            }
            break;
        case 5:
            if (!hostileHosts.empty()) {
                // No removal first: a dead host object's record goes by itself.
                const std::size_t index = below(static_cast<unsigned>(hostileHosts.size()));
                auto hostile = std::move(hostileHosts[index]);
                hostileHosts.erase(hostileHosts.begin() + static_cast<std::ptrdiff_t>(index));
                if (below(2) == 0 && MayArmHost()) {
                    hostile.second->Arm(hostile.first);
                } else {
                    hostile.first = nullptr;
                }
            }
            break;
        case 6:
            Vorn::Messaging::Initialize();
            Vorn::Messaging::Terminate();
            break;
        default:
            // A subscription made and ended here while the main thread may
            // broadcast on its station, dispose of it or relay through it.
            if (PickPoolStation(engine(), false, stationID)) {
                RunWorkerSubscription(
                    engine, stationID,
                    [](const hesk::utility::ImmutableString& inStationID,
                       std::function<void()> inHeard) {
                        return Vorn::Subscribe(inStationID,
                                               [inHeard](const StressMessage&) { inHeard(); });
                    },
                    [this](const std::string& inWhat) { Fault(inWhat); });
            }
            break;
        }
    };

    for (WorkerListener& listener : listeners) {
        create(listener);
    }
    const unsigned lifetimeShare = lifetimeSteps.empty() ? 0 : 4;
    while (!mStop.load() && !Failed()) {
        WaitWhileParked();
        if (mStop.load() || Failed()) {
            break;
        }
        WorkerListener& listener = listeners[below(kWorkerListeners)];
        switch (below(8 + lifetimeShare)) {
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
        case 7: {
            const Channel& channel = mChannels[below(kChannels)];
            const StressMessage message(NextSerial() | kOffMainThreadBit);
            channel.mBroadcaster->BroadcastMessage(message);
            break;
        }
        default:
            lifetimeStep();
            mLifetimeOperations.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        mWorkerOperations.fetch_add(1, std::memory_order_relaxed);
    }
    {
        std::lock_guard<std::mutex> lock(mParkMutex);
        --mParkable;
    }
    mParkChanged.notify_all();
    for (WorkerListener& listener : listeners) {
        destroy(listener);
    }
    hostileHosts.clear();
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
            RecordCall(serial);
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
