// LockOrder.h: every lock of VornMessaging, hesk and VornFoundation, in the
// one order in which a thread may take them. This is the only place the order
// is written; comments elsewhere refer here.
//
// A thread that holds a lock takes only locks of a higher rank. A lock may be
// taken again by the thread that holds it (the recursive mutexes), but two
// locks of one rank never nest (two broadcasters' locks, say). Builds with
// HESK_LOCK_RANK_CHECK (debug and test builds) check every first acquisition
// of a ranked mutex against the ranks that the thread holds and abort on the
// first one out of order (see hesk/threads/LockRank.h); Clang's thread-safety
// analysis checks at compile time what each lock guards and which functions
// must be entered with it held.
//
//  rank  lock                                   kind, where
//  ----  -------------------------------------  ---------------------------------------------
//    10  lifecycle lock                         RecursiveMutex, Src/Messaging.cpp
//    20  station registry lock                  RecursiveMutex, Src/StationRegistry.cpp
//    30  registration-edge lock                 RecursiveMutex, Src/RegistrationEdges.cpp
//    40  relay graph lock                       RecursiveMutex, Src/RelayGraph.cpp
//    50  broadcasters' locks                    RecursiveMutex, Broadcaster::mMutex
//    60  message-class table lock               RecursiveMutex, Src/MessageClassRegistry.cpp
//    62  message-class table creation           RankedMutex, Src/MessageClassRegistry.cpp
//    70  retired adaptor targets                RankedMutex, Src/Messaging.cpp
//    72  main-thread adaptor handle             RankedMutex, Src/Messaging.cpp
//    74  log sink                               RankedMutex, Src/Diagnostics.cpp
//    80  main thread's queue                    SpinningMutex, hesk MainThreadEventLoopAdaptor
//    82  interned-string table                  RankedMutex, hesk ImmutableString.cpp
//    84  interned-string table creation         RankedMutex, hesk ImmutableString.cpp
//    86  gates                                  std::mutex, hesk Gate::mMutex (*)
//    90  small-block pool                       SpinningMutex, hesk SmallBlockAllocator.cpp
//    95  test hooks' registrations              std::mutex, hesk and VornFoundation
//                                               TestHooks.cpp (*)
//
// (*) Placed but not checked: a gate's condition variable waits on a plain
// std::mutex, and the test hooks' mutexes serve test programs only. Nothing
// is taken under either but the small-block pool and a test's own hook.
//
// Host code runs under none of them, with two exceptions that the user's
// guide states: a station factory under the station registry lock, and a
// host object's QueryInterface, called to test whether a safe listener is
// alive, under its broadcaster's lock. The locks from rank 60 up are leaves
// of the library: held for a few statements, they call nothing that takes a
// lock below them. Small blocks may be allocated under any of them, so the
// pool comes last but for the test hooks.
#pragma once

namespace hesk {
namespace threads {
namespace LockOrder {

enum Rank : unsigned char {
    kUnranked = 0,  // not checked: the mutexes of tests and of users
    kLifecycle = 10,
    kStationRegistry = 20,
    kRegistrationEdges = 30,
    kRelayGraph = 40,
    kBroadcaster = 50,
    kMessageClasses = 60,
    kMessageClassesCreation = 62,
    kRetiredTargets = 70,
    kAdaptorHandle = 72,
    kLogSink = 74,
    kMainThreadQueue = 80,
    kInternedStrings = 82,
    kInternedStringsCreation = 84,
    kGate = 86,
    kSmallBlockPool = 90,
    kTestHooks = 95,
};

// For the check's message.
constexpr const char* NameOf(unsigned inRank)
{
    switch (inRank) {
    case kLifecycle:
        return "lifecycle lock";
    case kStationRegistry:
        return "station registry lock";
    case kRelayGraph:
        return "relay graph lock";
    case kRegistrationEdges:
        return "registration-edge lock";
    case kBroadcaster:
        return "broadcaster's lock";
    case kMessageClasses:
        return "message-class table lock";
    case kMessageClassesCreation:
        return "message-class table creation lock";
    case kRetiredTargets:
        return "retired adaptor targets lock";
    case kAdaptorHandle:
        return "main-thread adaptor handle lock";
    case kLogSink:
        return "log sink lock";
    case kMainThreadQueue:
        return "main thread's queue lock";
    case kInternedStrings:
        return "interned-string table lock";
    case kInternedStringsCreation:
        return "interned-string table creation lock";
    case kGate:
        return "gate lock";
    case kSmallBlockPool:
        return "small-block pool lock";
    case kTestHooks:
        return "test hook lock";
    default:
        return "unranked lock";
    }
}

}  // namespace LockOrder
}  // namespace threads
}  // namespace hesk
