// A host program that loads VornMessaging with dlopen (through a plug-in that
// links it), starts it, posts from a worker thread without flushing (mode
// "stop" and "no-stop") or not at all ("idle"), stops it or not ("no-stop"),
// and unloads it; twice, so the second load starts from a fresh library. Exit status 0 when the
// library was really unloaded each time; whatever goes wrong is written to standard error.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace {

using Start = void (*)();
using Post = void (*)(int);
using Stop = void (*)();

template <class Function>
Function Resolve(void* inModule, const char* inName)
{
    return reinterpret_cast<Function>(dlsym(inModule, inName));
}

bool RunOnce(bool inPost, bool inStop)
{
    void* module = dlopen(VORN_UNLOAD_SHIM, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "dlopen failed: %s\n", dlerror());
        return false;
    }
    const auto start = Resolve<Start>(module, "VornUnloadStart");
    const auto post = Resolve<Post>(module, "VornUnloadPostFromWorker");
    const auto stop = Resolve<Stop>(module, "VornUnloadStop");
    if (start == nullptr || post == nullptr || stop == nullptr) {
        std::fprintf(stderr, "an entry point is missing\n");
        return false;
    }
    start();
    if (inPost) {
        post(16);
    }
    if (inStop) {
        stop();
    }
    if (dlclose(module) != 0) {
        std::fprintf(stderr, "dlclose failed: %s\n", dlerror());
        return false;
    }
    void* still = dlopen(VORN_MESSAGING_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (still != nullptr) {
        std::fprintf(stderr, "the library stayed loaded after dlclose\n");
        dlclose(still);
        return false;
    }
    return true;
}

}  // namespace

int main(int inArgumentCount, char** inArguments)
{
    const char* mode = inArgumentCount == 2 ? inArguments[1] : "";
    const bool idle = std::strcmp(mode, "idle") == 0;
    const bool stop = std::strcmp(mode, "stop") == 0;
    if (!idle && !stop && std::strcmp(mode, "no-stop") != 0) {
        std::fprintf(stderr, "usage: UnloadHost idle|stop|no-stop\n");
        return 64;
    }
    for (int round = 0; round < 2; ++round) {
        if (!RunOnce(!idle, idle || stop)) {
            return 1;
        }
    }
    return 0;
}
