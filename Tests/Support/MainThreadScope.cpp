/*
 * Ties main-thread registration and library start-up to object lifetimes; calls still queued when
 * a MainThreadScope ends are run then, if the adaptor allows it.
 */
#include "Support/MainThreadScope.h"

#include "VornMessaging.h"

namespace VornTest {

MainThreadScope::MainThreadScope() : mAdaptor(hesk::threads::RegisterCurrentThreadAsMainThread()) {}

MainThreadScope::~MainThreadScope()
{
    RunQueuedCalls();
}

void MainThreadScope::RunQueuedCalls()
{
    if (mAdaptor->CanRunQueuedCalls()) {
        mAdaptor->RunQueuedCalls();
    }
}

LibraryScope::LibraryScope()
{
    Vorn::Messaging::Initialize();
}

LibraryScope::~LibraryScope()
{
    Vorn::Messaging::Terminate();
}

}  // namespace VornTest
