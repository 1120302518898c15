// Probes shared by the station tests: a message class, a station that the
// census counts, and factories for the registry.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VornMessaging.h"

namespace StationTest {

using hesk::utility::ImmutableString;

class PingMessage : public Vorn::MessageImpl<PingMessage> {
public:
    int mValue = 0;
};

// Counts the CountedStations made and records, in order, which were destroyed
// and on which thread.
class StationCensus {
public:
    static void Reset()
    {
        std::lock_guard<std::mutex> lock(sMutex);
        sCreated.clear();
        sDestroyed.clear();
        sDestroyingThreads.clear();
    }
    static void NoteCreated(const ImmutableString& inStationID)
    {
        std::lock_guard<std::mutex> lock(sMutex);
        sCreated.push_back(inStationID.c_str());
    }
    static void NoteDestroyed(const ImmutableString& inStationID)
    {
        std::lock_guard<std::mutex> lock(sMutex);
        sDestroyed.push_back(inStationID.c_str());
        sDestroyingThreads.push_back(std::this_thread::get_id());
    }
    static std::vector<std::string> Created()
    {
        std::lock_guard<std::mutex> lock(sMutex);
        return sCreated;
    }
    static std::vector<std::string> Destroyed()
    {
        std::lock_guard<std::mutex> lock(sMutex);
        return sDestroyed;
    }
    static std::vector<std::thread::id> DestroyingThreads()
    {
        std::lock_guard<std::mutex> lock(sMutex);
        return sDestroyingThreads;
    }

private:
    static inline std::mutex sMutex;
    static inline std::vector<std::string> sCreated;
    static inline std::vector<std::string> sDestroyed;
    static inline std::vector<std::thread::id> sDestroyingThreads;
};

class CountedStation : public Vorn::Station {
public:
    explicit CountedStation(const ImmutableString& inStationID) : Vorn::Station(inStationID)
    {
        StationCensus::NoteCreated(inStationID);
    }
    ~CountedStation() override { StationCensus::NoteDestroyed(GetStationID()); }
};

inline Vorn::Station* CreateCountedStation(const ImmutableString& inStationID)
{
    return new CountedStation(inStationID);
}

// Destroys what earlier disposals off the main thread left behind: a
// main-thread disposal of a registered identifier flushes the deferred list.
// Call on the main thread.
inline void FlushDeferredDisposals()
{
    Vorn::StationRegistry::DisposeStation(Vorn::StationRegistry::RegisterUniqueStation());
}

}  // namespace StationTest
