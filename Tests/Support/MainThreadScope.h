// Scopes that give a test a main thread.
//
//   MainThreadScope   makes the calling thread the main thread through hesk
//                     alone, for tests of broadcasters without the library's
//                     start-up.
//   LibraryScope      Vorn::Messaging::Initialize for the length of a scope.
#pragma once

#include <boost/shared_ptr.hpp>

#include "hesk/threads/MainThread.h"

namespace VornTest {

class MainThreadScope {
public:
    MainThreadScope();
    ~MainThreadScope();
    MainThreadScope(const MainThreadScope&) = delete;
    MainThreadScope& operator=(const MainThreadScope&) = delete;

    hesk::threads::AsyncEventLoopAdaptor& Adaptor() { return *mAdaptor; }
    // Runs what is queued; call on the main thread.
    void RunQueuedCalls();

private:
    boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> mAdaptor;
};

class LibraryScope {
public:
    LibraryScope();
    ~LibraryScope();
    LibraryScope(const LibraryScope&) = delete;
    LibraryScope& operator=(const LibraryScope&) = delete;
};

}  // namespace VornTest
