// libFuzzer entry: the input bytes are the decisions of the stress driver,
// which starts the library, runs the operations they select on the main
// thread (with short jobs on a helper thread), checks every delivery against
// its model and terminates the library again. A fault aborts, so libFuzzer
// keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "StressDriver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize)
{
    VornStress::ByteChoices choices(inData, inSize);
    VornStress::DriverOptions options;
    options.mHelperThreadOperations = true;
    VornStress::Driver driver(choices, options);
    driver.Run([] { return true; });
    if (driver.Failed()) {
        std::fprintf(stderr, "delivery rule broken: %s\n", driver.Failure().c_str());
        std::abort();
    }
    return 0;
}
