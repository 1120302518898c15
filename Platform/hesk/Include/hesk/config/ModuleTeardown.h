// hesk/config/ModuleTeardown.h: objects of static storage that process exit
// leaves alone.
//
//   WatchForProcessExit()   once the program runs: lets the module tell its
//                           own unloading from the process's exit
//   ModuleIsUnloading()     in a static destructor: whether the module is
//                           being unloaded, rather than the process exiting
//   KeptAtExit<T>           a T of static storage that is reset to T() when
//                           its module is unloaded, and never destroyed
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
#include <new>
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

// Threads: Get on any thread, from construction until the module is
// unloaded; also while the process exits.
template <class T>
class KeptAtExit {
public:
    template <class... Arguments>
    explicit KeptAtExit(Arguments&&... inArguments)
    {
        new (mStorage) T(std::forward<Arguments>(inArguments)...);
    }
    KeptAtExit(const KeptAtExit&) = delete;
    KeptAtExit& operator=(const KeptAtExit&) = delete;
    // Emptied, not destroyed, at unload: the module's own teardown may still
    // read it then, and finds it empty.
    ~KeptAtExit()
    {
        if (ModuleIsUnloading()) {
            Get() = T();
        }
    }

    T& Get() noexcept { return *std::launder(reinterpret_cast<T*>(mStorage)); }
    const T& Get() const noexcept { return *std::launder(reinterpret_cast<const T*>(mStorage)); }

private:
    alignas(T) unsigned char mStorage[sizeof(T)];
};

}  // namespace
}  // namespace config
}  // namespace hesk
