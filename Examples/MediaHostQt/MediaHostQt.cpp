// MediaHostQt: the media application of MediaHost as a Qt Widgets program.
//
// The main thread runs QApplication's loop, connected to the library's main
// thread queue by Vorn::QtMainThreadQueue, with idle broadcasts on. Pressing
// "Import clips" starts the import threads, which post each clip's progress
// to kStation_StatusBar: the clip's progress bar, the overall bar and the
// status bar follow it. Once every clip is in, the media browser asks for the
// first clip to be located, a request that kStation_LocateClip relays to the
// timeline and the timeline to the inspector; then the user is idle, the
// autosave timer (an IdleCountdownTimer) fires at the first idle moment after
// its delay, and the project saver answers the request it forwards to
// kStation_PanicSave. A panel shows the library's counters as they change, and
// another the station graph (rendered by Graphviz's dot when it is installed).
//
// With --autorun the program presses its own Import button once its window is
// up; with --quit it checks its own state when the scenario has ended (every
// clip's bar at 100 %, each counter of the library against what the program
// did), prints the result, saves a screenshot of the window (--screenshot
// FILE) and exits 0 only if everything adds up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCommandLineParser>
#include <QFont>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QPixmap>
#include <QProcess>
#include <QProgressBar>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTime>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidget>

#include "MediaScenario.h"
#include "VornMessaging.h"
#include "VornMessagingQt/QtMainThreadQueue.h"

namespace {

using MediaDemo::AutosaveRequestMessage;
using MediaDemo::ClipName;
using MediaDemo::ImportProgressMessage;
using MediaDemo::LocateClipMessage;

// Every field but mCloseAfter is overwritten by ParseOptions, whose parser carries its own
// defaults "8" and "3", so a changed default has to be changed in both places.
struct Options {
    unsigned mClips = 8;
    unsigned mThreads = 3;
    bool mAutorun = false;
    bool mQuit = false;
    int mCloseAfter = -1;  // milliseconds after the window is up; -1: never
    QString mScreenshot;
};

constexpr unsigned kStepsPerClip = 10;
constexpr std::chrono::milliseconds kStepTime{40};
// Counted from ArmTimer, which ClipImported calls after the last clip.
constexpr unsigned kAutosaveAfterMilliSeconds = 400;
// Travels in the timer's message and is copied into the autosave request; the handler on
// kStation_PanicSave does not look at it.
constexpr unsigned kAutosaveCookie = 7;
// Handed to the main thread queue in main. The autosave waits for an idle broadcast, so this
// interval adds to its 400 ms.
constexpr std::chrono::milliseconds kIdleInterval{50};

QString Text(const std::string& inText)
{
    return QString::fromStdString(inText);
}

// The library's counters that the panel shows, with what the program itself
// expects of some of them.
struct CounterRow {
    const char* mName;
    // A pointer to member lets one table drive the form rows, their refresh and the final check,
    // each applying it to its own snapshot of the counters.
    std::uint64_t Vorn::Diagnostics::Counters::*mCounter;
};

// The order matters: BuildPanels makes one value label per row and RefreshCounters pairs them
// again by index. CheckOutcome expects each row except the first four counters to have grown by 0,
// so a new row falls under that rule unless it is excluded there.
const CounterRow kCounterRows[] = {
    {"Broadcasts", &Vorn::Diagnostics::Counters::mBroadcasts},
    {"Deliveries", &Vorn::Diagnostics::Counters::mDeliveries},
    {"Messages posted", &Vorn::Diagnostics::Counters::mMessagesPosted},
    {"Calls queued", &Vorn::Diagnostics::Counters::mCallsQueued},
    {"Dropped off the main thread", &Vorn::Diagnostics::Counters::mBroadcastsOffMainThread},
    {"Dropped, not broadcasting", &Vorn::Diagnostics::Counters::mBroadcastsNotBroadcasting},
    {"Dropped, no station", &Vorn::Diagnostics::Counters::mStationNotRegistered},
    {"Posted while stopped", &Vorn::Diagnostics::Counters::mPostedWhileStopped},
    {"Listener failures", &Vorn::Diagnostics::Counters::mListenerFailures},
};

// Widgets and plain counts belong to the main thread. The import threads share with it the two
// atomic counts, the stop flag and the constant options, and reach the widgets through posted
// messages and queued calls.
class MainWindow : public QMainWindow {
public:
    // The order of the steps counts: the subscriptions' handlers write to widgets that BuildPanels
    // creates, and the graph is drawn once the stations are connected and its label exists. mStart
    // is taken before any of this, so that CheckOutcome can subtract what the process had counted
    // earlier.
    explicit MainWindow(const Options& inOptions)
        : mOptions(inOptions),
          mStart(Vorn::Diagnostics::GetCounters()),
          mTimelineID(Vorn::StationId("vorn.demo.timeline")),
          mInspectorID(Vorn::StationId("vorn.demo.inspector")),
          mOverallPercent(inOptions.mClips, 0)
    {
        setWindowTitle("Vorn Media Importer");
        resize(1200, 860);
        BuildMenusAndToolBar();
        BuildPanels();
        ConnectStations();
        RenderStationGraph();

        // The library's counters are polled ten times a second; nothing notifies the panel of a
        // change.
        mCounterRefresh.setInterval(100);
        connect(&mCounterRefresh, &QTimer::timeout, this, [this] { RefreshCounters(); });
        mCounterRefresh.start();
        RefreshCounters();
        statusBar()->showMessage("Ready: " + QString::number(mOptions.mClips) + " clips to import");
    }

    // The import threads first: they post to what the rest of the window
    // holds. Then what they queued runs while the window still exists.
    ~MainWindow() override
    {
        // Set before the join, because the workers were given this flag's address and the join
        // blocks until they have returned.
        mStopImport = true;
        JoinWorkers();
        // The queued calls use this window and its widgets. In the destructor's body all of them
        // still exist; once the members are gone such a call would reach into destroyed objects.
        Vorn::StationUtils::FlushPostedMessagesOnUIThread();
        // After CheckOutcome the result has already been printed, so this line reports just the
        // runs that ended without a check.
        if (!mChecked) {
            std::printf("MediaHostQt: closed with %u of %u clips imported\n", mClipsImported,
                        mOptions.mClips);
        }
    }

    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Goes through the tool button, so an automatic start takes the same path as a user's click:
    // the action is triggered and StartImportThreads runs. A disabled button ignores the click.
    void StartImport() { mImportButton->click(); }

    // The exit status of the scenario: 0 when every clip reached 100 % and
    // each count adds up, 1 otherwise.
    int CheckOutcome()
    {
        mChecked = true;
        // With the workers ended, the two atomic counts can no longer change while they are
        // compared below.
        JoinWorkers();
        const Vorn::Diagnostics::Counters now = Vorn::Diagnostics::GetCounters();
        // Growth since the window was built: a counter that stood at 5 in mStart and is at 85 now
        // gives 80.
        const auto since = [&now, this](std::uint64_t Vorn::Diagnostics::Counters::*inCounter) {
            return now.*inCounter - mStart.*inCounter;
        };
        // Faults are collected, not returned at the first one, so that a single run shows
        // everything that is off.
        std::vector<std::string> faults;
        for (unsigned clip = 0; clip < mClipBars.size(); ++clip) {
            if (mClipBars[clip]->value() != 100) {
                faults.push_back(ClipName(clip) + " is at " +
                                 std::to_string(mClipBars[clip]->value()) + " %");
            }
        }
        // Adds a line such as "autosaves: 2, expected 1" on a difference and nothing on a match.
        const auto expect = [&faults](const char* inWhat, std::uint64_t inSeen,
                                      std::uint64_t inExpected) {
            if (inSeen != inExpected) {
                faults.push_back(std::string(inWhat) + ": " + std::to_string(inSeen) +
                                 ", expected " + std::to_string(inExpected));
            }
        };
        expect("overall progress", static_cast<unsigned>(mOverallBar->value()), 100);
        // Holds as long as nothing else in the process posts messages through the library while
        // the window lives; another poster would have to be added to the expected number.
        expect("progress messages posted", since(&Vorn::Diagnostics::Counters::mMessagesPosted),
               mProgressPosts.load());
        expect("progress messages shown", mProgressShown, mProgressPosts.load());
        expect("calls queued", since(&Vorn::Diagnostics::Counters::mCallsQueued),
               mCallsQueued.load());
        // ClipImported raises mClipsImported once per call, so it doubles as the number of queued
        // calls that have run.
        expect("calls run", mClipsImported, mCallsQueued.load());
        expect("locate requests at the inspector", mInspectorHeard, 1);
        expect("autosaves", mAutosaves, 1);
        // The four counters skipped here grow in a normal run. The others count drops and
        // failures, and must not have moved since the window was built.
        for (const CounterRow& row : kCounterRows) {
            if (row.mCounter != &Vorn::Diagnostics::Counters::mBroadcasts &&
                row.mCounter != &Vorn::Diagnostics::Counters::mDeliveries &&
                row.mCounter != &Vorn::Diagnostics::Counters::mMessagesPosted &&
                row.mCounter != &Vorn::Diagnostics::Counters::mCallsQueued) {
                expect(row.mName, since(row.mCounter), 0);
            }
        }
        // Each progress message was one broadcast on the status bar station
        // with two listeners (the clip list and the status bar).
        if (since(&Vorn::Diagnostics::Counters::mDeliveries) < 2 * mProgressPosts.load()) {
            faults.push_back("fewer deliveries than the progress messages needed");
        }

        std::printf(
            "MediaHostQt: %u clips on %u threads; %u progress messages posted and shown; "
            "%u calls run; 1 locate request relayed to the inspector; %u autosave\n",
            mOptions.mClips, mOptions.mThreads, mProgressPosts.load(), mClipsImported, mAutosaves);
        for (const std::string& fault : faults) {
            std::printf("  MISMATCH: %s\n", fault.c_str());
        }
        std::printf("%s\n", faults.empty() ? "All clips at 100 %; the counters add up."
                                           : "THE SCENARIO DID NOT ADD UP.");
        // Brings the result out before the event loop ends and the window and queue are taken
        // down, also when stdout is a buffered pipe.
        std::fflush(stdout);
        return faults.empty() ? 0 : 1;
    }

    // Called on the main thread once the scenario has ended.
    void SetOnFinished(std::function<void()> inOnFinished)
    {
        // May be left empty; Finish tests it before it schedules the call.
        mOnFinished = std::move(inOnFinished);
    }

private:
    void BuildMenusAndToolBar()
    {
        QAction* const import =
            new QAction(style()->standardIcon(QStyle::SP_DialogOpenButton), "&Import Clips", this);
        QAction* const quit =
            new QAction(style()->standardIcon(QStyle::SP_DialogCloseButton), "&Quit", this);
        // Closing the last window ends QApplication's loop by default, so Quit leaves through the
        // same teardown in main as the window's own close button.
        connect(quit, &QAction::triggered, this, &QWidget::close);
        connect(import, &QAction::triggered, this, [this] { StartImportThreads(); });
        QMenu* const file = menuBar()->addMenu("&File");
        file->addAction(import);
        file->addSeparator();
        file->addAction(quit);
        menuBar()->addMenu("&Edit");
        menuBar()->addMenu("&View");
        menuBar()->addMenu("&Help");
        QToolBar* const tools = addToolBar("Main");
        tools->setMovable(false);
        tools->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        tools->addAction(import);
        mImportAction = import;
        // The tool bar creates the button when the action is added, so it can be looked up only
        // after addAction. The tool bar owns it.
        mImportButton = qobject_cast<QAbstractButton*>(tools->widgetForAction(import));
    }

    // The widgets are created without a parent and get one from the layout, scroll area or
    // splitter they are put into. setCentralWidget ties the whole tree to the window, which
    // deletes it; the raw pointers kept in members are never deleted by hand.
    void BuildPanels()
    {
        QWidget* const left = new QWidget;
        QVBoxLayout* const leftLayout = new QVBoxLayout(left);

        QGroupBox* const media = new QGroupBox("Media browser");
        QGridLayout* const grid = new QGridLayout(media);
        // Clip numbers are the index into all three vectors and the grid row, so the pushes below
        // must stay together, one of each per clip.
        for (unsigned clip = 0; clip < mOptions.mClips; ++clip) {
            QLabel* const name = new QLabel(Text(ClipName(clip)));
            QProgressBar* const bar = new QProgressBar;
            bar->setRange(0, 100);
            bar->setValue(0);
            QLabel* const state = new QLabel("waiting");
            state->setMinimumWidth(90);
            grid->addWidget(name, static_cast<int>(clip), 0);
            grid->addWidget(bar, static_cast<int>(clip), 1);
            grid->addWidget(state, static_cast<int>(clip), 2);
            mClipNames.push_back(name);
            mClipBars.push_back(bar);
            mClipStates.push_back(state);
        }
        grid->setColumnStretch(1, 1);
        // The empty row after the last clip takes the spare height and keeps the others together
        // at the top: with 8 clips in rows 0 to 7, row 8 stretches.
        grid->setRowStretch(static_cast<int>(mOptions.mClips), 1);
        QScrollArea* const clips = new QScrollArea;
        clips->setWidget(media);
        clips->setWidgetResizable(true);
        clips->setFrameShape(QFrame::NoFrame);

        QGroupBox* const inspector = new QGroupBox("Inspector");
        QVBoxLayout* const inspectorLayout = new QVBoxLayout(inspector);
        mInspectorLabel = new QLabel("No clip selected");
        inspectorLayout->addWidget(mInspectorLabel);

        QGroupBox* const activity = new QGroupBox("Activity");
        QVBoxLayout* const activityLayout = new QVBoxLayout(activity);
        mActivity = new QListWidget;
        activityLayout->addWidget(mActivity);

        leftLayout->addWidget(clips, 1);
        leftLayout->addWidget(inspector);

        QWidget* const right = new QWidget;
        QVBoxLayout* const rightLayout = new QVBoxLayout(right);
        QGroupBox* const counters = new QGroupBox("Library counters (Vorn::Diagnostics)");
        QFormLayout* const form = new QFormLayout(counters);
        for (const CounterRow& row : kCounterRows) {
            QLabel* const value = new QLabel("0");
            value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            form->addRow(row.mName, value);
            // Pushed in the order of kCounterRows, which RefreshCounters relies on.
            mCounterValues.push_back(value);
        }
        mQueueLength = new QLabel("0");
        mQueueLength->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        form->addRow("Main-thread queue (now / most)", mQueueLength);
        rightLayout->addWidget(counters);
        rightLayout->addWidget(activity, 1);

        QGroupBox* const graph = new QGroupBox("Station graph");
        QVBoxLayout* const graphLayout = new QVBoxLayout(graph);
        mGraph = new QLabel;
        mGraph->setAlignment(Qt::AlignCenter);
        mGraph->setStyleSheet("background: white");
        mGraphScroll = new QScrollArea;
        mGraphScroll->setWidget(mGraph);
        mGraphScroll->setWidgetResizable(true);
        graphLayout->addWidget(mGraphScroll);

        QSplitter* const top = new QSplitter;
        top->addWidget(left);
        top->addWidget(right);
        // The two widths add up to the 1200 pixels the window is opened with; a splitter shares
        // out any difference in proportion.
        top->setSizes({620, 580});
        QSplitter* const whole = new QSplitter(Qt::Vertical);
        whole->addWidget(top);
        whole->addWidget(graph);
        whole->setSizes({470, 340});
        setCentralWidget(whole);

        mOverallBar = new QProgressBar;
        mOverallBar->setRange(0, 100);
        mOverallBar->setMaximumWidth(220);
        // A permanent widget stays visible while showMessage changes the text beside it; an
        // ordinary status bar widget could be hidden by the message.
        statusBar()->addPermanentWidget(mOverallBar);
    }

    void ConnectStations()
    {
        using Vorn::Subscribe;
        // Two views of the same progress: the clip list and the status bar.
        Keep(Subscribe(Vorn::kStation_StatusBar, &MainWindow::ShowClipProgress, this));
        // Subscribed after the clip list and therefore served before it, since a station delivers
        // to its newest registration first.
        Keep(Subscribe(Vorn::kStation_StatusBar, &MainWindow::ShowOverallProgress, this));

        // The relay chain: each station listens to the one before it.
        MediaDemo::ChainLocateStations(mTimelineID, mInspectorID);
        // Uses the clip number as an index without a test. The one request sent by this window is
        // for clip 0, which exists because ParseOptions refuses fewer than one clip.
        Keep(Subscribe(mInspectorID, [this](const LocateClipMessage& inLocate) {
            ++mInspectorHeard;
            const unsigned clip = inLocate.Clip();
            mInspectorLabel->setText("<b>" + Text(ClipName(clip)) +
                                     "</b> &mdash; 10 s, 1920&times;1080, imported");
            // A changed copy of the font has to be set again; the label does not follow changes to
            // the copy.
            QFont bold = mClipNames[clip]->font();
            bold.setBold(true);
            mClipNames[clip]->setFont(bold);
            Log("Inspector: showing " + ClipName(clip) + " (relayed by the timeline)");
        }));

        // Duration and cookie are set once here, before ClipImported arms the timer.
        mAutosaveTimer.SetDuration(kAutosaveAfterMilliSeconds);
        mAutosaveTimer.SetCookie(kAutosaveCookie);
        // Forwards the timer's message as an autosave request.
        Keep(Subscribe(
            mAutosaveTimer.GetStationID(), [](const Vorn::IdleCountdownTimerMessage& inFired) {
                Vorn::StationUtils::BroadcastMessage(Vorn::kStation_PanicSave,
                                                     AutosaveRequestMessage(inFired.GetCookie()));
            }));
        // The last step of the scenario: Finish is called from inside this delivery, which is why
        // it puts off the callback that may end the program.
        Keep(Subscribe(Vorn::kStation_PanicSave, [this](const AutosaveRequestMessage&) {
            ++mAutosaves;
            Log("Project saver: autosaved the project with " + std::to_string(mClipsImported) +
                " clips");
            statusBar()->showMessage("Project saved");
            Finish();
        }));
    }

    // ---- on the import threads

    void StartImportThreads()
    {
        // mWorkers is filled while an import runs and stays so until it is joined. After
        // CheckOutcome has joined and cleared it, the number of imported clips still prevents a
        // second import, which would upset the counts.
        if (!mWorkers.empty() || mClipsImported > 0) {
            return;
        }
        // Disables the menu entry and the tool button together, since both show the same action.
        mImportAction->setEnabled(false);
        Log("Importing " + std::to_string(mOptions.mClips) + " clips on " +
            std::to_string(mOptions.mThreads) + " threads");
        for (unsigned thread = 0; thread < mOptions.mThreads; ++thread) {
            // The thread number is captured by value, as the loop variable changes. The window is
            // captured by pointer, so it must join these threads before its members go.
            mWorkers.emplace_back([this, thread] { ImportClips(thread); });
        }
    }

    void ImportClips(unsigned inThread)
    {
        // The last argument touches widgets, so it has to run on the main thread, once for each
        // call counted in mCallsQueued; CheckOutcome compares the two.
        MediaDemo::ImportClips(
            {mOptions.mClips, mOptions.mThreads, kStepsPerClip, kStepTime, &mStopImport}, inThread,
            mProgressPosts, mCallsQueued, [this](unsigned inClip) { ClipImported(inClip); });
    }

    // Blocks the caller until every import thread has returned. Clearing the vector makes a second
    // call, from the destructor after CheckOutcome, do nothing; joining the same std::thread twice
    // would throw, and destroying one unjoined would end the process.
    void JoinWorkers()
    {
        for (std::thread& worker : mWorkers) {
            worker.join();
        }
        mWorkers.clear();
    }

    // ---- on the main thread

    void ShowClipProgress(const ImportProgressMessage& inProgress)
    {
        // Counted before the range test, so that a message for an unknown clip still counts as
        // received when CheckOutcome compares with the number posted.
        ++mProgressShown;
        const unsigned clip = inProgress.Clip();
        if (clip >= mClipBars.size()) {
            return;
        }
        // The bar does not go back: at 60, a message that says 50 leaves it at 60.
        mClipBars[clip]->setValue(
            std::max(mClipBars[clip]->value(), static_cast<int>(inProgress.Percent())));
        mClipStates[clip]->setText(inProgress.Percent() == 100 ? "decoded" : "decoding");
    }

    // The status bar keeps its own account of the clips: the newest listener
    // of a station hears first, so the clip list has not yet seen this one.
    void ShowOverallProgress(const ImportProgressMessage& inProgress)
    {
        const unsigned clip = inProgress.Clip();
        if (clip >= mOverallPercent.size()) {
            return;
        }
        // The same rule as for the clip's own bar, so that a lower percentage arriving late does
        // not pull the average down.
        mOverallPercent[clip] = std::max(mOverallPercent[clip], inProgress.Percent());
        unsigned total = 0;
        unsigned done = 0;
        for (const unsigned percent : mOverallPercent) {
            total += percent;
            done += percent == 100 ? 1 : 0;
        }
        // Rounded down, so 100 appears only when each clip is at 100: seven clips at 100 and one
        // at 90 give 790 / 8 = 98. The vector is not empty here, because the clip passed the range
        // test above.
        mOverallBar->setValue(static_cast<int>(total / mOverallPercent.size()));
        statusBar()->showMessage("Importing " + Text(ClipName(clip)) + " \u2014 " +
                                 QString::number(inProgress.Percent()) + " %   (" +
                                 QString::number(done) + " of " +
                                 QString::number(mOverallPercent.size()) + " clips)");
    }

    void ClipImported(unsigned inClip)
    {
        ++mClipsImported;
        mClipStates[inClip]->setText("\u2714 imported");
        Log("Imported " + ClipName(inClip));
        // With 8 clips the first seven calls return here; the eighth goes on to the locate request
        // and the autosave, so that part runs once per import.
        if (mClipsImported < mOptions.mClips) {
            return;
        }
        statusBar()->showMessage("All " + QString::number(mOptions.mClips) + " clips imported");
        Vorn::StationUtils::BroadcastMessage(Vorn::kStation_LocateClip, LocateClipMessage(0));
        Log("User idle: autosave armed for " + std::to_string(kAutosaveAfterMilliSeconds) +
            " ms of inactivity");
        // Starts the countdown that leads through the timer's station and kStation_PanicSave to
        // Finish; without it the scenario would not end.
        mAutosaveTimer.ArmTimer();
        RenderStationGraph();
    }

    void Finish()
    {
        // Brings the panel up to date now, since the next tick may be up to 100 ms away and the
        // screenshot should show the final numbers.
        RefreshCounters();
        RenderStationGraph();
        if (mOnFinished) {
            // After this delivery, once the window has been painted as it is now.
            QTimer::singleShot(200, this, [this] { mOnFinished(); });
        }
    }

    void RefreshCounters()
    {
        // One snapshot serves all rows, so they belong to the same reading. The panel shows the
        // totals themselves, not the growth since mStart.
        const Vorn::Diagnostics::Counters now = Vorn::Diagnostics::GetCounters();
        for (std::size_t i = 0; i < mCounterValues.size(); ++i) {
            mCounterValues[i]->setText(
                QString::number(static_cast<qulonglong>(now.*kCounterRows[i].mCounter)));
        }
        mQueueLength->setText(QString::number(static_cast<qulonglong>(now.mQueueLength)) + " / " +
                              QString::number(static_cast<qulonglong>(now.mHighestQueueLength)));
    }

    // The stations as they stand, drawn by dot, or as dot text without it.
    void RenderStationGraph()
    {
        Vorn::Diagnostics::StationGraphOptions options;
        options.mLeaveOutUncreated = true;
        options.mTopToBottom = true;
        // Readable labels for the three stations that this window names or creates, in place of
        // their identifiers.
        options.mNames = {{mTimelineID.c_str(), "timeline"},
                          {mInspectorID.c_str(), "inspector"},
                          {mAutosaveTimer.GetStationID().c_str(), "autosave timer"}};
        std::ostringstream graph;
        Vorn::Diagnostics::WriteStationGraph(graph, options);
        QProcess dot;
        dot.start("dot", {"-Tpng"});
        QPixmap picture;
        // Fails when dot is not installed; the picture then stays null and the text is shown. This
        // wait and the one for the end block the main thread while dot works.
        if (dot.waitForStarted()) {
            dot.write(graph.str().c_str());
            // dot reads its input to the end, so without closing the channel it would go on
            // waiting and the picture would not be finished.
            dot.closeWriteChannel();
            if (dot.waitForFinished() && dot.exitCode() == 0) {
                picture.loadFromData(dot.readAllStandardOutput(), "PNG");
            }
        }
        // Reached with a null picture after any failed step: no start, no end in time, an exit
        // code other than 0 or data that is not a PNG.
        if (picture.isNull()) {
            // Escaped because the label reads this as rich text, where the arrows and angle
            // brackets of the dot text could be taken for markup.
            mGraph->setText("<pre>" + Text(graph.str()).toHtmlEscaped() +
                            "</pre>(install Graphviz to see it drawn)");
        } else {
            // Shrunk to the panel, so that the whole graph is seen at once.
            const QSize room = mGraphScroll->viewport()->size() - QSize(8, 8);
            // Shrinks but does not enlarge. In a room of 600 by 300 a picture of 1200 by 400
            // becomes 600 by 200, its proportions kept.
            if (picture.width() > room.width() || picture.height() > room.height()) {
                picture = picture.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            }
            mGraph->setPixmap(picture);
        }
    }

    void Log(const std::string& inLine)
    {
        mActivity->addItem(QTime::currentTime().toString("hh:mm:ss.zzz") + "  " + Text(inLine));
        mActivity->scrollToBottom();
    }

    // A subscription lasts as long as its Subscription object. One returned by Subscribe and not
    // kept would end with the statement that made it.
    void Keep(Vorn::Subscription inSubscription)
    {
        mSubscriptions.push_back(std::move(inSubscription));
    }

    // A copy that does not change after construction, so the import threads can read it without a
    // lock.
    const Options mOptions;
    const Vorn::Diagnostics::Counters mStart;
    const hesk::utility::ImmutableString mTimelineID;
    const hesk::utility::ImmutableString mInspectorID;

    // Widgets, owned by the window.
    QAction* mImportAction = nullptr;
    QAbstractButton* mImportButton = nullptr;
    std::vector<QLabel*> mClipNames;
    std::vector<QProgressBar*> mClipBars;
    std::vector<QLabel*> mClipStates;
    QLabel* mInspectorLabel = nullptr;
    QListWidget* mActivity = nullptr;
    std::vector<QLabel*> mCounterValues;
    QLabel* mQueueLength = nullptr;
    QLabel* mGraph = nullptr;
    QScrollArea* mGraphScroll = nullptr;
    QProgressBar* mOverallBar = nullptr;
    // The highest percentage heard for each clip, 0 to 100, kept by ShowOverallProgress apart from
    // the bars.
    std::vector<unsigned> mOverallPercent;
    QTimer mCounterRefresh;

    std::vector<std::thread> mWorkers;
    // Atomic because the main thread sets it while import threads may be reading it.
    std::atomic<bool> mStopImport{false};
    // Written by the import threads.
    std::atomic<unsigned> mProgressPosts{0};
    std::atomic<unsigned> mCallsQueued{0};
    // The main thread's own.
    unsigned mProgressShown = 0;
    unsigned mClipsImported = 0;
    unsigned mInspectorHeard = 0;
    unsigned mAutosaves = 0;
    bool mChecked = false;

    std::function<void()> mOnFinished;
    Vorn::IdleCountdownTimer mAutosaveTimer;
    // Last, so that they end first, before anything that their handlers use.
    std::vector<Vorn::Subscription> mSubscriptions;
};

// False means that a message has gone to stderr and main should leave with status 2. Help and
// unknown options do not get that far: process handles them and ends the program itself.
bool ParseOptions(const QApplication& inApplication, Options& outOptions)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "A media application built on VornMessaging: import threads post progress to the clips' "
        "progress bars and the status bar, stations relay a request, and an idle countdown timer "
        "autosaves the project.");
    parser.addHelpOption();
    const QCommandLineOption clips("clips", "Clips to import (1-40, default 8).", "N", "8");
    const QCommandLineOption threads("threads", "Import threads (1-16, default 3).", "N", "3");
    const QCommandLineOption autorun("autorun", "Press Import as soon as the window is up.");
    const QCommandLineOption quit(
        "quit",
        "When the scenario has ended, check it, print the result and exit (0: it adds up).");
    const QCommandLineOption screenshot("screenshot", "Save the window as a PNG file at the end.",
                                        "FILE");
    const QCommandLineOption closeAfter(
        "close-after", "Close the window after MS milliseconds, as File > Quit does.", "MS");
    parser.addOptions({clips, threads, autorun, quit, screenshot, closeAfter});
    parser.process(inApplication);
    bool clipsValid = false;
    bool threadsValid = false;
    // toUInt gives 0 and clears the flag for text such as "abc" or "-3", so both the flag and the
    // range are tested below.
    outOptions.mClips = parser.value(clips).toUInt(&clipsValid);
    outOptions.mThreads = parser.value(threads).toUInt(&threadsValid);
    outOptions.mAutorun = parser.isSet(autorun);
    outOptions.mQuit = parser.isSet(quit);
    outOptions.mScreenshot = parser.value(screenshot);
    bool closeAfterValid = true;
    if (parser.isSet(closeAfter)) {
        outOptions.mCloseAfter = parser.value(closeAfter).toInt(&closeAfterValid);
    }
    // A negative number given by the user is refused, which leaves -1 to mean that the option was
    // absent.
    if (!closeAfterValid || (parser.isSet(closeAfter) && outOptions.mCloseAfter < 0)) {
        std::fprintf(stderr, "MediaHostQt: --close-after takes milliseconds\n");
        return false;
    }
    // The lower limit of one clip is relied on elsewhere: the window locates clip 0 and averages
    // over the number of clips.
    if (!clipsValid || outOptions.mClips < 1 || outOptions.mClips > 40 || !threadsValid ||
        outOptions.mThreads < 1 || outOptions.mThreads > 16) {
        std::fprintf(stderr, "MediaHostQt: --clips takes 1 to 40, --threads 1 to 16\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int inArgc, char** inArgv)
{
    QApplication application(inArgc, inArgv);
    Options options;
    if (!ParseOptions(application, options)) {
        return 2;
    }
    // Started after QApplication, on its thread, and stopped after the queue
    // and the window have gone with every subscription.
    Vorn::MessagingScope messaging;
    int result = 0;
    {
        // The inner block fixes the order of the end: the window first, with its threads and
        // subscriptions, then the queue, and the messaging scope after both.
        Vorn::QtMainThreadQueue queue;
        queue.EnableIdleBroadcasts(kIdleInterval);
        MainWindow window(options);
        // The references stay valid because the window, which holds this function, is destroyed
        // before the locals it refers to or, for itself, is the object that runs it.
        window.SetOnFinished([&window, &options, &application] {
            // The picture is taken before the loop is told to end. A failed save is reported but
            // does not change the exit status.
            if (!options.mScreenshot.isEmpty() && !window.grab().save(options.mScreenshot, "PNG")) {
                std::fprintf(stderr, "MediaHostQt: could not save %s\n",
                             options.mScreenshot.toLocal8Bit().constData());
            }
            if (options.mQuit) {
                // The check's result becomes the return value of exec below, and so the program's
                // exit status.
                application.exit(window.CheckOutcome());
            }
        });
        window.show();
        if (options.mAutorun) {
            // The window is the timer's context object, so the call is dropped if the window has
            // gone before the 300 ms are over.
            QTimer::singleShot(300, &window, [&window] { window.StartImport(); });
        }
        if (options.mCloseAfter >= 0) {
            QTimer::singleShot(options.mCloseAfter, &window, [&window] { window.close(); });
        }
        // Returns when the loop ends: with the check's result after --quit, or with 0 when the
        // window was simply closed, even in the middle of an import.
        result = application.exec();
    }
    return result;
}
