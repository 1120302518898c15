#include "hesk/config/ErrorManager.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <new>
#include <typeinfo>

#include "Hooks.h"

namespace hesk {
namespace config {

namespace {

std::atomic<ErrorManager::ContextDescriber> sContextDescriber{nullptr};

// The line starts as it always has, so that readers matching it still do; the
// context, when there is one, follows in parentheses.
void WriteFailureToStandardError(const char* inDescription)
{
    char context[512];
    if (ErrorManager::DescribeContext(context, sizeof(context))) {
        std::fprintf(stderr, "hesk: a guarded call failed: %s (%s)\n", inDescription, context);
    } else {
        std::fprintf(stderr, "hesk: a guarded call failed: %s\n", inDescription);
    }
}

std::atomic<ErrorManager::FailureHandler> sFailureHandler{&WriteFailureToStandardError};

class ProcessErrorManager final : public ErrorManager {};

void ReportFailure(const char* inDescription)
{
    sFailureHandler.load(std::memory_order_acquire)(inDescription);
}

// The one place where the failure being handled, of a guarded call, is
// described and reported, whether it left RunGuarded or a caller's own try.
int ReportHandledFailure()
{
    try {
        throw;
    } catch (const std::exception& inError) {
        ReportFailure(inError.what());
    } catch (...) {
        ReportFailure("unknown exception");
    }
    return -1;
}

}  // namespace

ErrorManager::ErrorManager() = default;
ErrorManager::~ErrorManager() = default;

ErrorManager* ErrorManager::Get(bool)
{
    // Never destroyed: guarded calls may still run while the process exits.
    // Built in storage of the library's own, not on the heap, so that an
    // unload of the library leaves nothing behind.
    alignas(ProcessErrorManager) static unsigned char sStorage[sizeof(ProcessErrorManager)];
    static ErrorManager* sManager = new (sStorage) ProcessErrorManager;
    return sManager;
}

int ErrorManager::RunGuarded(boost::function<int()> inFunction)
{
    if (internal::gGuardedFailurePolicy.load(std::memory_order_relaxed) ==
        testing::GuardedFailurePolicy::kPass) {
        return inFunction();
    }
    try {
        return inFunction();
    } catch (...) {
        return ReportHandledFailure();
    }
}

bool ErrorManager::RunsGuardedCallsByDefault() const noexcept
{
    return typeid(*this) == typeid(ProcessErrorManager);
}

int ErrorManager::HandleGuardedFailure()
{
    if (internal::gGuardedFailurePolicy.load(std::memory_order_relaxed) ==
        testing::GuardedFailurePolicy::kPass) {
        throw;
    }
    return ReportHandledFailure();
}

ErrorManager::FailureHandler ErrorManager::SetFailureHandler(FailureHandler inHandler)
{
    return sFailureHandler.exchange(inHandler != nullptr ? inHandler
                                                         : &WriteFailureToStandardError);
}

ErrorManager::ContextDescriber ErrorManager::SetContextDescriber(ContextDescriber inDescriber)
{
    return sContextDescriber.exchange(inDescriber, std::memory_order_acq_rel);
}

bool ErrorManager::DescribeContext(char* outText, std::size_t inSize)
{
    outText[0] = '\0';
    const ContextDescriber describer = sContextDescriber.load(std::memory_order_acquire);
    if (describer == nullptr || !describer(outText, inSize)) {
        outText[0] = '\0';
        return false;
    }
    outText[inSize - 1] = '\0';
    return outText[0] != '\0';
}

}  // namespace config
}  // namespace hesk
