// How long a chain of relaying stations the main thread's stack holds: a
// relay is delivered by recursion, and Station.h and the guide promise a
// depth for an optimised build.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Stations/StationProbes.h"
#include "Support/MainThreadScope.h"
#include "VornMessaging.h"

namespace {

using hesk::utility::ImmutableString;
using StationTest::PingMessage;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The promise: a chain of this many stations is delivered on the 8 MiB stack
// of a main thread, at this many bytes of stack a station at most.
constexpr std::size_t kPromisedChain = 10000;
constexpr std::size_t kMainThreadStack = std::size_t{8} << 20;
constexpr std::size_t kPromisedBytesPerStation = 600;

struct ChainRun {
    bool mDelivered = false;
    std::size_t mBytesPerStation = 0;
};

// On a thread of its own with a stack of inStackBytes, made the main thread:
// a chain of inLength stations, each relaying to the next, and a broadcast on
// the first that the last one's listener hears.
ChainRun DeliverAlongAChain(std::size_t inLength, std::size_t inStackBytes)
{
    struct Work {
        std::size_t mLength;
        ChainRun mRun;
    } shared{inLength, {}};
    const auto body = [](void* ioWork) -> void* {
        Work& work = *static_cast<Work*>(ioWork);
        const VornTest::LibraryScope library;
        std::vector<ImmutableString> chain;
        for (std::size_t i = 0; i < work.mLength; ++i) {
            chain.push_back(
                ImmutableString::CreateDynamic(("vorn.test.depth." + std::to_string(i)).c_str()));
            Vorn::StationRegistry::RegisterStation(chain.back(), nullptr);
        }
        for (std::size_t i = 0; i + 1 < work.mLength; ++i) {
            Vorn::StationUtils::AddListener(chain[i],
                                            Vorn::StationRegistry::FindStation(chain[i + 1]));
        }
        const volatile char top = 0;
        std::uintptr_t innermost = 0;
        Vorn::Subscription last = Vorn::Subscribe(chain.back(), [&innermost](const PingMessage&) {
            const volatile char here = 0;
            innermost = reinterpret_cast<std::uintptr_t>(&here);
        });
        Vorn::StationUtils::BroadcastMessage(chain.front(), PingMessage());
        work.mRun.mDelivered = innermost != 0;
        if (innermost != 0) {
            work.mRun.mBytesPerStation =
                (reinterpret_cast<std::uintptr_t>(&top) - innermost) / work.mLength;
        }
        return nullptr;
    };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, inStackBytes);
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, body, &shared);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(created, 0);
    if (created == 0) {
        pthread_join(thread, nullptr);
    }
    return shared.mRun;
}

TEST(RelayDepth, TheGuidesChainIsDeliveredOnAMainThreadsStack)
{
    // The sanitizers' frames are several times larger, as the guide says.
    const std::size_t stack = kSanitized ? 8 * kMainThreadStack : kMainThreadStack;
    const ChainRun run = DeliverAlongAChain(kPromisedChain, stack);
    EXPECT_TRUE(run.mDelivered);
    std::printf("%zu bytes of stack for each station of the chain\n", run.mBytesPerStation);
    if (!kSanitized) {
        EXPECT_LE(run.mBytesPerStation, kPromisedBytesPerStation);
    }
}

}  // namespace
