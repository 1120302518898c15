// The messages and the import work of the demonstrations' media application,
// shared by the terminal host (MediaHost) and the desktop one (MediaHostQt).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "VornMessaging.h"

namespace MediaDemo {

// A worker's progress with one clip, posted to kStation_StatusBar.
class ImportProgressMessage : public Vorn::MessageImpl<ImportProgressMessage> {
public:
    ImportProgressMessage(unsigned inClip, unsigned inPercent) : mClip(inClip), mPercent(inPercent)
    {
    }
    unsigned Clip() const { return mClip; }
    unsigned Percent() const { return mPercent; }

private:
    unsigned mClip;
    unsigned mPercent;
};

// Asks the views to show a clip: broadcast on kStation_LocateClip and relayed
// by the stations that listen to it.
class LocateClipMessage : public Vorn::MessageImpl<LocateClipMessage> {
public:
    explicit LocateClipMessage(unsigned inClip) : mClip(inClip) {}
    unsigned Clip() const { return mClip; }

private:
    unsigned mClip;
};

// Forwarded from the idle countdown timer to kStation_PanicSave.
class AutosaveRequestMessage : public Vorn::MessageImpl<AutosaveRequestMessage> {
public:
    explicit AutosaveRequestMessage(unsigned inCookie) : mCookie(inCookie) {}
    unsigned Cookie() const { return mCookie; }

private:
    unsigned mCookie;
};

inline std::string ClipName(unsigned inClip)
{
    static const char* const kKinds[] = {"interview", "b-roll", "drone", "timelapse", "voiceover"};
    char name[64];
    std::snprintf(name, sizeof name, "%s_%02u.mov", kKinds[inClip % 5], inClip + 1);
    return name;
}

// The relay chain of the locate requests: inTimelineID listens to
// kStation_LocateClip and inInspectorID to inTimelineID, each a plain station.
inline void ChainLocateStations(const hesk::utility::ImmutableString& inTimelineID,
                                const hesk::utility::ImmutableString& inInspectorID)
{
    Vorn::StationRegistry::RegisterStation(inTimelineID, nullptr);
    Vorn::StationRegistry::RegisterStation(inInspectorID, nullptr);
    Vorn::StationUtils::AddListener(Vorn::kStation_LocateClip,
                                    Vorn::StationRegistry::FindStation(inTimelineID));
    Vorn::StationUtils::AddListener(inTimelineID,
                                    Vorn::StationRegistry::FindStation(inInspectorID));
}

// What the import threads do.
struct ImportPlan {
    unsigned mClips;
    unsigned mThreads;
    unsigned mStepsPerClip;
    std::chrono::milliseconds mStepTime;
    // Set by the host to have the threads stop after the step in progress.
    const std::atomic<bool>* mStop = nullptr;
};

// The work of import thread inThread (0 to mThreads - 1): every mThreads-th
// clip from inThread on, each decoded in mStepsPerClip steps with a progress
// message posted to kStation_StatusBar after each, then inImported(clip) run on
// the main thread. ioPosts and ioCalls count what it posted and queued.
template <class Imported>
void ImportClips(const ImportPlan& inPlan, unsigned inThread, std::atomic<unsigned>& ioPosts,
                 std::atomic<unsigned>& ioCalls, const Imported& inImported)
{
    for (unsigned clip = inThread; clip < inPlan.mClips; clip += inPlan.mThreads) {
        for (unsigned step = 1; step <= inPlan.mStepsPerClip; ++step) {
            if (inPlan.mStop != nullptr && inPlan.mStop->load()) {
                return;
            }
            // The simulated decoding of one stretch of the clip.
            std::this_thread::sleep_for(inPlan.mStepTime);
            Vorn::StationUtils::PostMessageToUIThread(
                Vorn::kStation_StatusBar,
                ImportProgressMessage(clip, step * 100 / inPlan.mStepsPerClip), false);
            ++ioPosts;
        }
        ++ioCalls;
        Vorn::AsyncCallFromMainThread([inImported, clip] { inImported(clip); });
    }
}

}  // namespace MediaDemo
