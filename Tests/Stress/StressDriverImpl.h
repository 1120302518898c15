// StressDriverImpl.h: what the files of the stress driver share: its probes,
// their process-wide marks and the driver's implementation class. Each
// StressDriver*.cpp holds the operations of one part of what it models.
#pragma once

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

inline constexpr std::uint32_t kAliveMagic = 0x5AFE1157u;
inline constexpr std::uint32_t kDeadMagic = 0xDEADDEADu;
// Serials of messages broadcast on a worker thread, which must reach nobody.
inline constexpr std::uint64_t kOffMainThreadBit = std::uint64_t(1) << 62;

inline constexpr int kStations = 5;
// Stations 0 and 1 receive the posted messages; their broadcasting flag never
// changes and each holds a witness, so every posted message is seen.
inline constexpr int kPostStations = 2;
inline constexpr int kChannels = kStations + 1;  // the last one is a plain Broadcaster
inline constexpr std::size_t kMaxMainListeners = 12;
inline constexpr std::size_t kWorkerListeners = 4;
inline constexpr std::int64_t kMaxOutstandingPosts = 512;
// Stations that the driver makes and disposes of, and listeners on them.
inline constexpr std::size_t kMaxTransients = 8;
inline constexpr std::size_t kMaxLooseListeners = 10;

class StressMessage : public Vorn::MessageImpl<StressMessage> {
public:
    explicit StressMessage(std::uint64_t inSerial) : mSerial(inSerial) {}
    std::uint64_t mSerial;
};

enum class Kind : std::uint8_t { kRaw, kWeak, kSafe, kStation };

inline const char* KindName(Kind inKind)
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
inline std::thread::id sMainThread;
// The driver that probes report to; null between drivers.
inline std::atomic<Driver::Impl*> sActiveDriver{nullptr};
// Non-zero while the driver stops the library: stations then go on any thread.
inline std::atomic<int> sTerminating{0};
// Contract reports made on this thread, counted by the driver's hook.
inline thread_local std::uint64_t tContractReports = 0;

inline bool OnMainThread()
{
    return std::this_thread::get_id() == sMainThread;
}

inline void ProbeFault(const std::string& inWhat);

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

inline Vorn::Station* CreateProbeStation(const hesk::utility::ImmutableString& inStationID)
{
    return new ProbeStation(inStationID);
}

// A factory that breaks its contract: the station it returns carries the
// identifier in sMisnamedTarget, not the one it was asked for.
inline std::mutex sMisnamedMutex;
inline hesk::utility::ImmutableString sMisnamedTarget;

inline Vorn::Station* CreateMisnamedStation(const hesk::utility::ImmutableString&)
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

inline void ProbeFault(const std::string& inWhat)
{
    if (Driver::Impl* driver = sActiveDriver.load()) {
        driver->Fault(inWhat);
    }
}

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
}  // namespace VornStress
