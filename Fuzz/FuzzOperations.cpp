// libFuzzer entry: the input bytes are the decisions of the stress driver,
// which starts the library, runs the operations they select on the main
// thread (with short jobs on helper threads, so that a replay takes the same
// decisions), checks every delivery against its model and terminates the
// library again. A fault aborts, so libFuzzer keeps the input.
//
// VORN_STRESS_OPS chooses the lifetime operations as for the stress test
// (default all).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "StressDriver.h"

namespace {

unsigned Operations()
{
    static const unsigned sOperations = [] {
        unsigned operations = VornStress::kAllOperations;
        std::string unknown;
        if (!VornStress::ParseOperations(std::getenv("VORN_STRESS_OPS"), operations, unknown)) {
            std::fprintf(stderr, "VORN_STRESS_OPS names an unknown operation: %s\n",
                         unknown.c_str());
            std::exit(2);
        }
        return operations;
    }();
    return sOperations;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize)
{
    VornStress::ByteChoices choices(inData, inSize);
    VornStress::DriverOptions options;
    options.mHelperThreadOperations = true;
    options.mOperations = Operations();
    VornStress::Driver driver(choices, options);
    driver.Run([] { return true; });
    if (driver.Failed()) {
        std::fprintf(stderr, "delivery rule broken: %s\n", driver.Failure().c_str());
        std::abort();
    }
    return 0;
}
