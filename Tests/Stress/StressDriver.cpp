// The driver itself: the operation names, its set-up and tear-down, its
// trace and faults, the step that picks an operation and the run loop.
#include "StressDriverImpl.h"

namespace VornStress {

// Read in both directions: ParseOperations looks up the bit for a name and OperationsText the name
// for a bit. An operation missing here could be neither named nor printed.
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

// Turns a comma-separated list into operation bits, applied from left to right. No text means all
// operations. "relay,cycles" gives just those two, "-typed" gives all but typed, and "all,-typed"
// gives the same. An unknown name makes it return false with the name in outError; outOperations
// then holds what the words before it produced.
bool ParseOperations(const char* inText, unsigned& outOperations, std::string& outError)
{
    outOperations = kAllOperations;
    if (inText == nullptr || *inText == '\0') {
        return true;
    }
    const std::string text(inText);
    bool first = true;
    std::size_t begin = 0;
    // begin may equal the size after a trailing comma; the empty word found there is skipped. It
    // always moves past the comma or the end, so the loop finishes.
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
        // Only the first word decides the starting set. In "-typed,relay" it is a removal, so the
        // list starts from all operations and relay changes nothing.
        if (first && !off) {
            outOperations = 0;  // a list of names to switch on starts from none
        }
        first = false;
        // Stays 0 for "none", which is accepted without a lookup. For other words 0 after the
        // search means an unknown name.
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
        // Removing bits that are not set or adding bits that are has no effect, so repeated words
        // do no harm.
        outOperations = off ? (outOperations & ~bits) : (outOperations | bits);
    }
    return true;
}

// Lists the names in the order of the table, not in the order they were given. The result can be
// passed to ParseOperations again, including "none" for an empty set.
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

// Sets up in a fixed order: the report hook before messaging starts, the stations and witnesses
// next, then the list of lifetime steps, and the worker threads last, so that they find everything
// else in place.
Driver::Impl::Impl(Choices& inChoices, const DriverOptions& inOptions)
    : mChoices(inChoices), mOptions(inOptions), mMainThread(std::this_thread::get_id())
{
    // The static copies let code without a driver at hand, such as the hook below, find the thread
    // and the driver. They hold one driver at a time.
    sMainThread = mMainThread;
    sActiveDriver.store(this);
    // Refused relay cycles and misnamed factories are reported; the operations
    // that cause them count the reports made on their own thread.
    mPreviousReportHook =
        hesk::testing::SetContractReportHook([](const hesk::testing::ContractReport&) {
            // Counted for the reporting thread first, even when there is no active driver to tell.
            ++tContractReports;
            if (Driver::Impl* driver = sActiveDriver.load()) {
                driver->OnContractReport();
            }
        });
    Vorn::Messaging::Initialize();
    // Tells the destructor that messaging has to be terminated.
    mRunning = true;
    for (int channel = 0; channel < kStations; ++channel) {
        mChannels[channel].mStationID = Vorn::StationRegistry::UniqueStationID();
    }
    mPlainBroadcaster.reset(new Vorn::Broadcaster());
    // The slot after the last station holds a plain broadcaster, so mChannels needs at least
    // kStations + 1 entries.
    mChannels[kStations].mBroadcaster = mPlainBroadcaster.get();
    mSideBroadcaster.reset(new Vorn::Broadcaster());

    for (int channel = 0; channel < kPostStations; ++channel) {
        const int number = mNextListener++;
        mWitnesses[channel].reset(new ProbeListener(*this, number, Role::kModel));
        // A witness only listens. It is entered in mListeners under its own number, so the model
        // accounts for it like the other listeners.
        mWitnesses[channel]->mMayReact = false;
        MainListener witness;
        witness.mListener = mWitnesses[channel];
        mListeners[number] = witness;
    }
    SetUpFixedStations();

    // The lifetime operations, each as often as it appears here.
    const unsigned operations = mOptions.mOperations;
    // Puts a step into the list several times, so the number of copies is its weight.
    auto add = [this](unsigned inTimes, void (Impl::*inStep)()) {
        for (unsigned time = 0; time < inTimes; ++time) {
            mLifetimeSteps.push_back(inStep);
        }
    };
    // These steps are shared by six operations and added once, however many of them are on. With
    // relay alone the list has 10 shared entries and 3 of its own; with relay and retain it has 10
    // + 3 + 4 = 17.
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

    // Set before the first worker starts, so no worker can see an old value. Post workers are not
    // counted.
    mParkable = mOptions.mListenerWorkers;
    for (unsigned index = 0; index < mOptions.mListenerWorkers; ++index) {
        // The index is captured by value, because the loop variable changes while the thread is
        // starting.
        mWorkers.emplace_back([this, index] { ListenerWorker(index); });
    }
    for (unsigned index = 0; index < mOptions.mPostWorkers; ++index) {
        mWorkers.emplace_back([this, index] { PostWorker(index); });
    }
}

// Works after Run, which has already joined and cleared the workers, and also when Run was never
// called. The threads end first, then the listeners go, then the broadcasters, and messaging is
// terminated last.
Driver::Impl::~Impl()
{
    mStop.store(true);
    {
        // Changed under the mutex so that a worker that tests the flag under it before waiting
        // cannot miss the wake-up.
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
        // Joined before the delete, because destroying a thread that is still joinable ends the
        // program.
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
        // Raised for exactly the time that Terminate runs, so other code can tell that a
        // termination is in progress.
        sTerminating.fetch_add(1);
        Vorn::Messaging::Terminate();
        sTerminating.fetch_sub(1);
    }
    // Restored only now, so that reports made during the tear-down still reach this driver.
    hesk::testing::SetContractReportHook(mPreviousReportHook);
    sActiveDriver.store(nullptr);
}

// Writes into a ring of 48 slots, so the newest entry replaces the oldest. Text longer than a slot
// is cut. It takes no lock and is for the main thread only.
void Driver::Impl::Trace(const char* inFormat, ...)
{
    va_list arguments;
    va_start(arguments, inFormat);
    std::vsnprintf(mTrace[mNextTrace % 48], sizeof(mTrace[0]), inFormat, arguments);
    va_end(arguments);
    ++mNextTrace;
}

// Keeps the first fault and drops later ones, which are often only its consequences. It may be
// called on any thread; only the main thread adds the trace, since the trace is written without a
// lock. For a worker's fault, Run adds it later. The flag is raised last, when the text is
// complete.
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
    // With 50 entries written, count is 48 and index runs from 2 to 49, which reads slots 2 to 47
    // and then 0 and 1, oldest first. With fewer than 48 entries it starts at 0.
    const unsigned count = std::min(mNextTrace, 48u);
    for (unsigned index = mNextTrace - count; index != mNextTrace; ++index) {
        mFailure += "\n  ";
        mFailure += mTrace[index % 48];
    }
}

// Each counter is read on its own, so while workers are running the figures need not belong to one
// moment.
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

void Driver::Impl::Step()
{
    mMainOperations.fetch_add(1, std::memory_order_relaxed);
    // Lifetime operations take a share of the steps when any is switched on.
    const unsigned lifetimeShare = mLifetimeSteps.empty() ? 0 : 8;
    // The number of case labels is the weight: out of 20, five values broadcast, four add a
    // listener and two remove one.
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

// Steps until a fault, the end of the choices or the caller's wish to stop. It then joins the
// workers, flushes what is still queued and checks that each posted message and queued call was
// handled exactly once.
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
    // Cleared so that the destructor has no threads left to join.
    mWorkers.clear();
    JoinLockChecks();
    if (Failed()) {
        // A fault found on another thread: what the main thread was doing.
        std::lock_guard<std::mutex> lock(mFailureMutex);
        // A fault found on the main thread already contains this heading, so the trace is not
        // added twice.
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
    // The workers are gone and the flushes done, so the epoch no longer moves while the entries
    // are compared with it.
    const unsigned finalEpoch = mEpoch.load();
    // A stop after a post (or one in progress while it was made) may drop it.
    auto mayBeDropped = [finalEpoch](unsigned inEpoch) {
        // With a final epoch of 4, an entry made at 4 must have been handled. One made at 3,
        // during a stop, or at 2, before one, may be missing.
        return (inEpoch % 2) != 0 || inEpoch != finalEpoch;
    };
    for (const auto& posted : mPosted) {
        // Only a missing delivery is excused. A message delivered twice is a fault whatever its
        // epoch.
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

Driver::Driver(Choices& inChoices, const DriverOptions& inOptions)
    : mImpl(new Impl(inChoices, inOptions))
{
}

// Defined here, where Impl is a complete type, as destroying it requires.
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
