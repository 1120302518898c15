// hesk/config/ModuleTeardown.h: objects of static storage that process exit
// leaves alone.
//
//   WatchForProcessExit()   once the program runs: lets the module tell its
//                           own unloading from the process's exit
//   ModuleIsUnloading()     in a static destructor: whether the module is
//                           being unloaded, rather than the process exiting
//   NeverDestroyed<T>       a T of static storage that is never destroyed
//   KeptAtExit<T>           the same, reset to T() when its module is
//                           unloaded
//
// At process exit, other threads may still be running inside a module while
// exit destroys its static objects: whatever is freed then may be used after
// it has gone. A leak at exit does no harm, so a module's teardown leaves
// everything as it is there. When a module is unloaded, no thread may be
// inside it any more, and its teardown gives everything back, so that a host
// that loads and unloads it again strands nothing.
//
// Internal to hesk and the libraries built on it: each module that includes
// this header has its own state, never shared with another module.
#pragma once

#include <atomic>
#include <cstdlib>
#include <utility>

namespace hesk {
namespace config {
namespace detail {

struct ModuleTeardownState {
    std::atomic<bool> mExitWatched{false};
    // Set by the module's destructor functions.
    bool mFinalising = false;
    // Set by the exit handler of WatchForProcessExit, when it runs before them.
    bool mExiting = false;
};
// Hidden, so that every module keeps its own.
[[gnu::visibility("hidden")]] inline ModuleTeardownState gModuleTeardown;

[[gnu::visibility("hidden")]] inline void MarkProcessExiting() noexcept
{
    if (!gModuleTeardown.mFinalising) {
        gModuleTeardown.mExiting = true;
    }
}

}  // namespace detail

namespace {

// The loader runs a module's destructor functions before its static
// destructors (which __cxa_finalize runs from the last of them), both at
// unload and at exit.
[[gnu::destructor]] void MarkModuleFinalising() noexcept
{
    detail::gModuleTeardown.mFinalising = true;
}

}  // namespace

// Registers, once per load, an exit handler that marks the process as exiting.
// Exit handlers run in reverse order of registration, and the loader's own
// handler, which runs the destructor functions of the modules loaded with the
// program, was registered when the program started: this handler, registered
// later, runs before any static destructor of the module at exit. When the
// module is unloaded, its destructor functions run first, and this handler,
// which goes with the module, finds them run. Call it from a function that
// only the running program calls (never from a static initialiser): until it
// has been called, ModuleIsUnloading cannot tell the exit of the process from
// unloading for a module loaded with the program, and answers true.
[[gnu::visibility("hidden")]] inline void WatchForProcessExit() noexcept
{
    if (!detail::gModuleTeardown.mExitWatched.exchange(true, std::memory_order_relaxed)) {
        std::atexit(&detail::MarkProcessExiting);
    }
}

// For a destructor of static storage. Threads: the thread that runs the
// static destructors.
[[gnu::visibility("hidden")]] inline bool ModuleIsUnloading() noexcept
{
    return detail::gModuleTeardown.mFinalising && !detail::gModuleTeardown.mExiting;
}

namespace {

// A T of static storage that is never destroyed: for an object that has
// nothing to give back, such as a lock, whose destruction at exit would only
// break the threads still using it. Constant-initialised where T can be.
// Threads: Get on any thread, as long as the module is loaded.
template <class T>
class NeverDestroyed {
public:
    template <class... Arguments>
    constexpr explicit NeverDestroyed(Arguments&&... inArguments)
        : mValue(std::forward<Arguments>(inArguments)...)
    {
    }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;
    ~NeverDestroyed() {}

    constexpr T& Get() noexcept { return mValue; }

private:
    union {
        T mValue;
    };
};

// A T of static storage that is reset to T() when its module is unloaded,
// which gives back what it holds, and is never destroyed: the module's own
// teardown may still read it then, and finds it empty; at exit it stays as it
// is. Threads: Get on any thread, as long as the module is loaded.
template <class T>
class KeptAtExit : public NeverDestroyed<T> {
public:
    using NeverDestroyed<T>::NeverDestroyed;
    ~KeptAtExit()
    {
        if (ModuleIsUnloading()) {
            this->Get() = T();
        }
    }
};

}  // namespace
}  // namespace config
}  // namespace hesk
