// MediaHost: a small media-application host that shows VornMessaging at work.
//
// The main thread starts the library (Vorn::MessagingScope) and runs a
// boost::asio::io_context, connected to the main thread's queue by
// Vorn::AsioMainThreadQueue. Every receiver is a typed subscription
// (Vorn::Subscribe): a lambda or a member function that gets its message class
// as it is, with no identifier compared or cast by hand. Then:
//
//   - import threads work through a handful of simulated clips and post their
//     progress to kStation_StatusBar, where the status bar draws a live
//     progress bar (plain lines when standard output is not a terminal);
//   - once every clip is in, the media browser asks for the first clip to be
//     located: the request travels kStation_LocateClip -> timeline ->
//     inspector, a chain of stations each of which relays it;
//   - the preview panel's subscription is ended by a worker thread while the
//     panel is in the middle of rendering (a delivery on the main thread): the
//     disconnect waits for the delivery to end, and the next render reaches
//     nobody;
//   - the user stops interacting, which arms an IdleCountdownTimer; the host
//     broadcasts ApplicationIdleMessage on kStation_Idle whenever its loop is
//     idle, the timer fires, its subscriber forwards an autosave request to
//     kStation_PanicSave, and the project saver (a shared object that its
//     subscription tracks) answers it.
//
// Before it tears down, the host writes its stations and their relays as a
// Graphviz graph (--graph FILE, stations.dot by default; rendered to SVG next
// to it when Graphviz's dot is installed). Then it tears down with Terminate
// and prints what each station delivered next to what was posted or broadcast
// to it, and the library's own counters (Vorn::Diagnostics); it exits 1 if any
// count differs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MediaScenario.h"
#include "VornMessaging.h"
#include "VornMessagingAsio/AsioMainThreadQueue.h"

namespace {

using hesk::utility::ImmutableString;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Options

struct Options {
    unsigned mClips = 6;
    unsigned mThreads = 3;
    std::string mGraph = "stations.dot";
};

constexpr unsigned kMaxClips = 500;
constexpr unsigned kMaxThreads = 32;

void PrintUsage(std::ostream& inStream, const char* inProgram)
{
    inStream << "Usage: " << inProgram << " [--clips N] [--threads N] [--graph FILE] [--help]\n"
             << "\n"
             << "A small media-application host built on VornMessaging: import threads post\n"
             << "progress to the status bar, a chain of stations relays a request, a worker\n"
             << "removes a listener while it is being delivered to, and an idle countdown\n"
             << "timer triggers an autosave. Finishes by itself and prints a summary.\n"
             << "\n"
             << "  --clips N     clips to import (1-" << kMaxClips << ", default 6)\n"
             << "  --threads N   import threads (1-" << kMaxThreads << ", default 3)\n"
             << "  --graph FILE  where to write the station graph (default stations.dot)\n"
             << "  --help        show this text\n";
}

bool ParseCount(const char* inText, unsigned inMax, unsigned& outValue)
{
    if (inText == nullptr || *inText == '\0') {
        return false;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(inText, &end, 10);
    if (*end != '\0' || inText[0] == '-' || value < 1 || value > inMax) {
        return false;
    }
    outValue = static_cast<unsigned>(value);
    return true;
}

// 0: run; 1: --help was shown; 2: bad arguments (reported).
int ParseOptions(int inArgc, char** inArgv, Options& outOptions)
{
    int i = 1;
    while (i < inArgc) {
        const std::string option = inArgv[i];
        if (option == "--help" || option == "-h") {
            PrintUsage(std::cout, inArgv[0]);
            return 1;
        }
        if (option == "--graph") {
            if (i + 1 >= inArgc || inArgv[i + 1][0] == '\0') {
                std::cerr << inArgv[0] << ": --graph needs a file name\n";
                return 2;
            }
            outOptions.mGraph = inArgv[i + 1];
            i += 2;
            continue;
        }
        unsigned* target = option == "--clips"     ? &outOptions.mClips
                           : option == "--threads" ? &outOptions.mThreads
                                                   : nullptr;
        const unsigned max = option == "--clips" ? kMaxClips : kMaxThreads;
        if (target == nullptr) {
            std::cerr << inArgv[0] << ": unknown option '" << option << "'\n";
            PrintUsage(std::cerr, inArgv[0]);
            return 2;
        }
        if (i + 1 >= inArgc || !ParseCount(inArgv[i + 1], max, *target)) {
            std::cerr << inArgv[0] << ": " << option << " needs a number from 1 to " << max << "\n";
            return 2;
        }
        i += 2;  // the option and its number
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Messages of the application

using MediaDemo::AutosaveRequestMessage;
using MediaDemo::ClipName;
using MediaDemo::ImportProgressMessage;
using MediaDemo::LocateClipMessage;

class RenderPreviewMessage : public Vorn::MessageImpl<RenderPreviewMessage> {};

// ---------------------------------------------------------------------------
// Console: everything the host prints goes through here, on the main thread.
// On a terminal the progress bar stays on the last line and other lines are
// written above it.

class Console {
public:
    Console() : mLive(::isatty(STDOUT_FILENO) == 1) {}

    bool IsLive() const { return mLive; }

    void Line(const std::string& inText)
    {
        if (mLive && !mBar.empty()) {
            std::cout << "\r\033[K" << inText << "\n" << mBar << std::flush;
        } else {
            std::cout << inText << "\n" << std::flush;
        }
    }

    void Bar(const std::string& inBar)
    {
        mBar = inBar;
        if (mLive) {
            std::cout << "\r\033[K" << mBar << std::flush;
        }
    }

    void EndBar()
    {
        if (mLive && !mBar.empty()) {
            std::cout << "\n" << std::flush;
        }
        mBar.clear();
    }

private:
    const bool mLive;
    std::string mBar;
};

// ---------------------------------------------------------------------------
// Receivers

// Draws the overall import progress from the clips' progress messages.
class StatusBar {
public:
    StatusBar(Console& inConsole, unsigned inClips) : mConsole(inConsole), mPercent(inClips, 0) {}

    void OnProgress(const ImportProgressMessage& inProgress)
    {
        if (inProgress.Clip() >= mPercent.size()) {
            return;
        }
        mPercent[inProgress.Clip()] = std::max(mPercent[inProgress.Clip()], inProgress.Percent());
        Draw(inProgress.Clip());
    }

private:
    void Draw(unsigned inLatestClip)
    {
        unsigned total = 0;
        unsigned done = 0;
        for (unsigned percent : mPercent) {
            total += percent;
            done += percent == 100 ? 1 : 0;
        }
        const unsigned overall = total / static_cast<unsigned>(mPercent.size());
        constexpr unsigned kWidth = 30;
        const unsigned filled = overall * kWidth / 100;
        std::ostringstream bar;
        bar << "Importing [" << std::string(filled, '#') << std::string(kWidth - filled, '.')
            << "] ";
        bar.width(3);
        bar << overall << "%  " << done << "/" << mPercent.size() << " clips  "
            << ClipName(inLatestClip) << " " << mPercent[inLatestClip] << "%";
        if (mConsole.IsLive()) {
            mConsole.Bar(bar.str());
        } else if (mPercent[inLatestClip] == 100) {
            // Without a terminal a redrawn bar would be noise: one line per clip.
            mConsole.Line(bar.str());
        }
    }

    Console& mConsole;
    std::vector<unsigned> mPercent;
};

// A one-shot signal between two threads.
class Signal {
public:
    void Raise()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRaised = true;
        mChanged.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [this] { return mRaised; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mRaised = false;
};

// The preview panel: rendering takes a while, and a worker takes the panel
// down in the middle of it.
class PreviewPanel {
public:
    static constexpr std::chrono::milliseconds kRenderTime{80};

    void OnRender(const RenderPreviewMessage&)
    {
        ++mRenders;
        mRendering.Raise();
        // The worker's disconnect starts while this delivery runs...
        mRemovalStarted.Wait();
        // ...and the rest of the render is the simulated work it must wait for.
        std::this_thread::sleep_for(kRenderTime);
        mRenderEnded = Clock::now();
    }

    unsigned Renders() const { return mRenders; }
    Signal& Rendering() { return mRendering; }
    Signal& RemovalStarted() { return mRemovalStarted; }
    Clock::time_point RenderEnded() const { return mRenderEnded; }

private:
    unsigned mRenders = 0;
    Signal mRendering;
    Signal mRemovalStarted;
    Clock::time_point mRenderEnded;
};

// ---------------------------------------------------------------------------
// The host

// What the host counted, taken before it goes and printed after Terminate.
struct Report {
    struct Row {
        std::string mStation;
        unsigned mDelivered;
        unsigned mExpected;
        std::string mNote;
    };
    std::vector<Row> mRows;
    unsigned mProgressPosts = 0;
    unsigned mCallsQueued = 0;
    unsigned mCallsRun = 0;
    unsigned mTimerFirings = 0;
    unsigned mExpectedFirings = 0;
    unsigned mAutosavesAnswered = 0;
};

// The library's counters, taken after Terminate, and the queue's highest
// length, taken before it (a stopped library has no queue).
struct LibraryCounts {
    Vorn::Diagnostics::Counters mCounters;
    std::size_t mHighestQueueLength = 0;
};

// True when every count matches and nothing was left queued.
bool PrintReport(const Report& inReport, const LibraryCounts& inLibrary, std::size_t inLeftQueued)
{
    bool match = true;
    std::printf("\nSummary\n  %-24s %9s %9s\n", "station", "delivered", "expected");
    for (const Report::Row& row : inReport.mRows) {
        const bool same = row.mDelivered == row.mExpected;
        match = match && same;
        std::printf("  %-24s %9u %9u  %s%s\n", row.mStation.c_str(), row.mDelivered, row.mExpected,
                    row.mNote.c_str(), same ? "" : "  <-- MISMATCH");
    }
    match = match && inReport.mCallsRun == inReport.mCallsQueued &&
            inReport.mTimerFirings == inReport.mExpectedFirings &&
            inReport.mAutosavesAnswered == inReport.mExpectedFirings && inLeftQueued == 0;
    std::printf("  posted to the main thread: %u messages and %u calls; %u calls run\n",
                inReport.mProgressPosts, inReport.mCallsQueued, inReport.mCallsRun);
    std::printf("  idle countdown timer firings: %u (autosaves answered: %u)\n",
                inReport.mTimerFirings, inReport.mAutosavesAnswered);
    std::printf("  left queued after Terminate: %zu\n", inLeftQueued);

    // What the library counted itself: every post arrived, nothing was
    // dropped, no listener failed.
    const Vorn::Diagnostics::Counters& c = inLibrary.mCounters;
    const auto u = [](std::uint64_t inValue) { return static_cast<unsigned long long>(inValue); };
    const std::uint64_t dropped = c.mBroadcastsOffMainThread + c.mBroadcastsNotBroadcasting +
                                  c.mStationNotRegistered + c.mPostedWhileStopped +
                                  c.mQueuedCallsDropped;
    std::printf(
        "Library counters\n  broadcasts %llu, deliveries %llu, messages posted %llu, "
        "calls queued %llu\n",
        u(c.mBroadcasts), u(c.mDeliveries), u(c.mMessagesPosted), u(c.mCallsQueued));
    std::printf(
        "  dropped: off the main thread %llu, not broadcasting %llu, no station %llu, "
        "posted while stopped %llu, left unrun by Terminate %llu\n",
        u(c.mBroadcastsOffMainThread), u(c.mBroadcastsNotBroadcasting), u(c.mStationNotRegistered),
        u(c.mPostedWhileStopped), u(c.mQueuedCallsDropped));
    std::printf("  listener failures %llu; main-thread queue at most %zu long\n",
                u(c.mListenerFailures), inLibrary.mHighestQueueLength);
    match = match && c.mMessagesPosted == inReport.mProgressPosts && dropped == 0 &&
            c.mListenerFailures == 0;
    std::printf("%s\n", match ? "All counts match." : "COUNTS DO NOT MATCH.");
    return match;
}

class MediaHost {
public:
    static constexpr unsigned kStepsPerClip = 10;
    static constexpr std::chrono::milliseconds kStepTime{12};
    static constexpr std::chrono::milliseconds kIdleTick{25};
    static constexpr unsigned kAutosaveAfterMilliSeconds = 300;
    static constexpr unsigned kAutosaveCookie = 7;

    MediaHost(boost::asio::io_context& inContext, const Options& inOptions)
        : mContext(inContext),
          mOptions(inOptions),
          mAdaptor(Vorn::Messaging::MainThreadEventLoop()),
          mQueue(inContext),
          mIdleTicker(inContext),
          mWatchdog(inContext),
          mStatusBar(mConsole, inOptions.mClips),
          mProjectSaver(std::make_shared<ProjectSaver>(*this)),
          mTimelineID(Vorn::StationId("vorn.demo.timeline")),
          mInspectorID(Vorn::StationId("vorn.demo.inspector")),
          mPreviewID(Vorn::StationId("vorn.demo.preview"))
    {
        using Vorn::Subscribe;
        Keep(Subscribe(Vorn::kStation_StatusBar, &StatusBar::OnProgress, &mStatusBar));
        Keep(Subscribe(Vorn::kStation_StatusBar,
                       [this](const ImportProgressMessage&) { ++mStatusBarCount; }));

        // The relay chain: each station listens to the one before it.
        MediaDemo::ChainLocateStations(mTimelineID, mInspectorID);
        Keep(Subscribe(Vorn::kStation_LocateClip,
                       [this](const LocateClipMessage&) { ++mLocateCount; }));
        Keep(Subscribe(mTimelineID, [this](const LocateClipMessage&) { ++mTimelineCount; }));
        // The inspector, at the end of the chain.
        Keep(Subscribe(mInspectorID, [this](const LocateClipMessage& inLocate) {
            ++mInspectorCount;
            mConsole.Line("Inspector: showing " + ClipName(inLocate.Clip()) +
                          " (request relayed locate-clip -> timeline -> inspector)");
        }));

        Vorn::StationRegistry::RegisterStation(mPreviewID, nullptr);
        mPreviewSubscription = Subscribe(mPreviewID, &PreviewPanel::OnRender, &mPreview);

        Keep(Subscribe(Vorn::kStation_Idle,
                       [this](const Vorn::ApplicationIdleMessage&) { ++mIdleCount; }));
        mAutosaveTimer.SetDuration(kAutosaveAfterMilliSeconds);
        mAutosaveTimer.SetCookie(kAutosaveCookie);
        // Forwards the timer's message as an autosave request.
        Keep(Subscribe(
            mAutosaveTimer.GetStationID(), [this](const Vorn::IdleCountdownTimerMessage& inFired) {
                ++mTimerCount;
                Vorn::StationUtils::BroadcastMessage(Vorn::kStation_PanicSave,
                                                     AutosaveRequestMessage(inFired.GetCookie()));
            }));
        // The saver is a shared object: its subscription tracks it, holds it
        // for each call and stops calling it once it is gone.
        Keep(Subscribe(Vorn::kStation_PanicSave, &ProjectSaver::OnAutosaveRequest, mProjectSaver));
        Keep(Subscribe(Vorn::kStation_PanicSave,
                       [this](const AutosaveRequestMessage&) { ++mPanicSaveCount; }));
    }
    // Runs the loop until the show is over. False if it did not end in time.
    bool Run()
    {
        mConsole.Line("MediaHost: importing " + std::to_string(mOptions.mClips) + " clips on " +
                      std::to_string(mOptions.mThreads) + " threads");
        for (unsigned thread = 0; thread < mOptions.mThreads; ++thread) {
            mWorkers.emplace_back([this, thread] { ImportClips(thread); });
        }
        ScheduleIdleTick();
        // A failure guard only: everything else ends the loop long before.
        const auto limit = std::chrono::seconds(20) +
                           mOptions.mClips * kStepsPerClip * kStepTime / mOptions.mThreads;
        mWatchdog.expires_after(limit);
        mWatchdog.async_wait([this](const boost::system::error_code& inError) {
            if (!inError) {
                mConsole.EndBar();
                mConsole.Line("MediaHost: gave up waiting; something did not arrive");
                mContext.stop();
            }
        });
        mContext.run();
        for (auto& worker : mWorkers) {
            worker.join();
        }
        mWorkers.clear();
        return mFinished;
    }

    Report MakeReport() const
    {
        Report report;
        report.mProgressPosts = mProgressPosts.load();
        report.mCallsQueued = mCallsQueued.load();
        report.mCallsRun = mCallsRun;
        report.mTimerFirings = mTimerCount;
        report.mExpectedFirings = mExpectedFirings;
        report.mAutosavesAnswered = mAutosavesAnswered;
        report.mRows = {
            {Vorn::kStation_StatusBar.c_str(), mStatusBarCount, report.mProgressPosts,
             "progress posted by the import threads"},
            {Vorn::kStation_LocateClip.c_str(), mLocateCount, mLocateBroadcasts,
             "locate requests broadcast"},
            {mTimelineID.c_str(), mTimelineCount, mLocateBroadcasts, "relayed"},
            {mInspectorID.c_str(), mInspectorCount, mLocateBroadcasts, "relayed"},
            {mPreviewID.c_str(), mPreview.Renders(), 1,
             std::to_string(mPreviewBroadcasts) +
                 " renders broadcast, the last after the disconnect"},
            {Vorn::kStation_Idle.c_str(), mIdleCount, mIdleBroadcasts,
             "idle notifications broadcast"},
            {"idle countdown timer", mTimerCount, mExpectedFirings, "timer firings"},
            {Vorn::kStation_PanicSave.c_str(), mPanicSaveCount, mTimerCount,
             "autosave requests forwarded from the timer"},
        };
        return report;
    }

    boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> Adaptor() const { return mAdaptor; }

    // What each station of the host is for, for its graph.
    Vorn::Diagnostics::StationGraphOptions GraphOptions() const
    {
        Vorn::Diagnostics::StationGraphOptions options;
        options.mNames = {{mTimelineID.c_str(), "timeline"},
                          {mInspectorID.c_str(), "inspector"},
                          {mPreviewID.c_str(), "preview panel"},
                          {mAutosaveTimer.GetStationID().c_str(), "autosave timer"}};
        return options;
    }

private:
    // ---- on the import threads

    void ImportClips(unsigned inThread)
    {
        MediaDemo::ImportClips({mOptions.mClips, mOptions.mThreads, kStepsPerClip, kStepTime},
                               inThread, mProgressPosts, mCallsQueued,
                               [this](unsigned inClip) { ClipImported(inClip); });
    }

    // ---- on the main thread

    void ClipImported(unsigned)
    {
        ++mCallsRun;
        if (++mClipsImported < mOptions.mClips) {
            return;
        }
        mConsole.EndBar();
        mConsole.Line("All " + std::to_string(mOptions.mClips) + " clips imported.");

        ++mLocateBroadcasts;
        Vorn::StationUtils::BroadcastMessage(Vorn::kStation_LocateClip, LocateClipMessage(0));

        TakeDownPreviewWhileItRenders();

        mConsole.Line("User idle: autosave armed for " +
                      std::to_string(kAutosaveAfterMilliSeconds) + " ms of inactivity");
        ++mExpectedFirings;
        mAutosaveTimer.ArmTimer();
    }

    void TakeDownPreviewWhileItRenders()
    {
        mWorkers.emplace_back([this] {
            mPreview.Rendering().Wait();
            const Clock::time_point start = Clock::now();
            mPreview.RemovalStarted().Raise();
            // Waits until the render in progress on the main thread has ended.
            mPreviewSubscription.Disconnect();
            const Clock::time_point end = Clock::now();
            Vorn::AsyncCallFromMainThread([this, start, end] { PreviewTakenDown(start, end); });
        });
        mConsole.Line("Preview: rendering; a worker takes the panel down meanwhile");
        ++mPreviewBroadcasts;
        Vorn::StationUtils::BroadcastMessage(mPreviewID, RenderPreviewMessage());
    }

    void PreviewTakenDown(Clock::time_point inStart, Clock::time_point inEnd)
    {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        const bool waited = inEnd >= mPreview.RenderEnded();
        mConsole.Line("Preview: the disconnect waited " +
                      std::to_string(duration_cast<milliseconds>(inEnd - inStart).count()) +
                      " ms, until the render in progress had ended" +
                      (waited ? "" : " (NOT: it returned before the render ended)"));
        mRemovalWaited = waited;
        // The panel is gone: this render reaches nobody.
        ++mPreviewBroadcasts;
        Vorn::StationUtils::BroadcastMessage(mPreviewID, RenderPreviewMessage());
        mPreviewDone = true;
        FinishWhenDone();
    }

    void ScheduleIdleTick()
    {
        mIdleTicker.expires_after(kIdleTick);
        mIdleTicker.async_wait([this](const boost::system::error_code& inError) {
            if (inError) {
                return;
            }
            // Idle: nothing waits in the main thread's queue.
            if (mAdaptor && mAdaptor->QueuedCallCount() == 0) {
                ++mIdleBroadcasts;
                Vorn::StationUtils::BroadcastMessage(Vorn::kStation_Idle,
                                                     Vorn::ApplicationIdleMessage());
            }
            ScheduleIdleTick();
        });
    }

    void AutosaveAnswered(unsigned inCookie)
    {
        ++mAutosavesAnswered;
        mConsole.Line("Project saver: autosaved the project with " +
                      std::to_string(mClipsImported) + " clips (request " +
                      std::to_string(inCookie) + ")");
        mAutosaveDone = true;
        FinishWhenDone();
    }

    void FinishWhenDone()
    {
        if (mAutosaveDone && mPreviewDone && !mFinished) {
            mFinished = mRemovalWaited;
            mContext.stop();
        }
    }

    void Keep(Vorn::Subscription inSubscription)
    {
        mSubscriptions.push_back(std::move(inSubscription));
    }

    // Answers autosave requests.
    class ProjectSaver {
    public:
        explicit ProjectSaver(MediaHost& inHost) : mHost(inHost) {}
        void OnAutosaveRequest(const AutosaveRequestMessage& inRequest)
        {
            mHost.AutosaveAnswered(inRequest.Cookie());
        }

    private:
        MediaHost& mHost;
    };

    boost::asio::io_context& mContext;
    const Options mOptions;
    const boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> mAdaptor;
    Vorn::AsioMainThreadQueue mQueue;
    boost::asio::steady_timer mIdleTicker;
    boost::asio::steady_timer mWatchdog;
    Console mConsole;
    std::vector<std::thread> mWorkers;

    // Written by the import threads.
    std::atomic<unsigned> mProgressPosts{0};
    std::atomic<unsigned> mCallsQueued{0};

    // The main thread's own.
    unsigned mCallsRun = 0;
    unsigned mClipsImported = 0;
    unsigned mLocateBroadcasts = 0;
    unsigned mPreviewBroadcasts = 0;
    unsigned mIdleBroadcasts = 0;
    unsigned mExpectedFirings = 0;
    unsigned mAutosavesAnswered = 0;
    bool mRemovalWaited = false;
    bool mPreviewDone = false;
    bool mAutosaveDone = false;
    bool mFinished = false;

    // What each subscription counted.
    unsigned mStatusBarCount = 0;
    unsigned mLocateCount = 0;
    unsigned mTimelineCount = 0;
    unsigned mInspectorCount = 0;
    unsigned mIdleCount = 0;
    unsigned mTimerCount = 0;
    unsigned mPanicSaveCount = 0;

    StatusBar mStatusBar;
    PreviewPanel mPreview;
    const std::shared_ptr<ProjectSaver> mProjectSaver;
    const ImmutableString mTimelineID;
    const ImmutableString mInspectorID;
    const ImmutableString mPreviewID;
    Vorn::IdleCountdownTimer mAutosaveTimer;
    // Last, so that they end first, before anything that they call goes.
    std::vector<Vorn::Subscription> mSubscriptions;
    Vorn::Subscription mPreviewSubscription;
};

// Runs a program with its arguments as they are (no shell). An empty text if
// it ran and exited 0, otherwise what went wrong.
std::string RunProgram(std::vector<std::string> inArguments)
{
    std::vector<char*> argv;
    for (std::string& argument : inArguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) {
        return inArguments[0] + ": " + std::strerror(spawned);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
        return inArguments[0] + ": lost the child process";
    }
    if (!WIFEXITED(status)) {
        return inArguments[0] + " was killed by signal " + std::to_string(WTERMSIG(status));
    }
    if (WEXITSTATUS(status) != 0) {
        return inArguments[0] + " exited with " + std::to_string(WEXITSTATUS(status));
    }
    return "";
}

// dot takes no "--": a file name that begins with a dash is made a path
// instead, so that it cannot be read as an option.
std::string AsFileArgument(const std::string& inPath)
{
    return !inPath.empty() && inPath[0] == '-' ? "./" + inPath : inPath;
}

// The stations as they stand, while they exist, as a Graphviz graph; rendered
// to SVG next to it when dot is installed.
void WriteStationGraph(const std::string& inPath,
                       const Vorn::Diagnostics::StationGraphOptions& inOptions)
{
    {
        std::ofstream graph(inPath);
        Vorn::Diagnostics::WriteStationGraph(graph, inOptions);
        if (!graph) {
            std::printf("Station graph: could not write %s\n", inPath.c_str());
            return;
        }
    }
    const std::string svg = inPath + ".svg";
    const std::string failure =
        RunProgram({"dot", "-Tsvg", "-o", AsFileArgument(svg), AsFileArgument(inPath)});
    if (failure.empty()) {
        std::printf("Station graph: %s (rendered: %s)\n", inPath.c_str(), svg.c_str());
    } else if (failure.find(std::strerror(ENOENT)) != std::string::npos) {
        std::printf("Station graph: %s (install Graphviz to render it)\n", inPath.c_str());
    } else {
        std::printf("Station graph: %s (not rendered: %s)\n", inPath.c_str(), failure.c_str());
    }
}

}  // namespace

int main(int inArgc, char** inArgv)
{
    Options options;
    const int parsed = ParseOptions(inArgc, inArgv, options);
    if (parsed != 0) {
        return parsed == 1 ? 0 : 2;
    }

    bool finished = false;
    Report report;
    LibraryCounts library;
    boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> adaptor;
    {
        // Declared first, so that Terminate comes after the host, and with it
        // the loop's connection to the queue and every subscription, has gone.
        Vorn::MessagingScope messaging;
        boost::asio::io_context context;
        MediaHost host(context, options);
        finished = host.Run();
        report = host.MakeReport();
        adaptor = host.Adaptor();
        WriteStationGraph(options.mGraph, host.GraphOptions());
        library.mHighestQueueLength = Vorn::Diagnostics::GetCounters().mHighestQueueLength;
    }
    library.mCounters = Vorn::Diagnostics::GetCounters();
    const bool match = PrintReport(report, library, adaptor ? adaptor->QueuedCallCount() : 0);
    return finished && match ? 0 : 1;
}
