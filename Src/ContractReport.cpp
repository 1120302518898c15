/*
 * Offers a failed precondition to the developer first, then hands it to hesk as a contract error,
 * whether or not the debugger was entered.
 */
#include "ContractReport.h"

#include <csignal>

#include "hesk/config/ThrowError.h"
#include "hesk/debug/Contract.h"

namespace Vorn {
namespace Contract {

void Report(const char* inCondition, const char* inFunction, const char* inSourcePath, int inLine)
{
    if (hesk::debug::BreakAfterContractDialog(inCondition, inSourcePath, inFunction, inLine) &&
        hesk::debug::IsDebuggerAttached()) {
        // Raised only with a debugger attached, since an unhandled SIGTRAP ends the process; once
        // resumed, control goes on to ThrowError.
        std::raise(SIGTRAP);
    }
    hesk::config::ThrowError(0,
                             "$$$/hesk/utility/Error/Contract/InputContractViolation="
                             "An input contract violation has occurred!",
                             105, 25, true, hesk::config::ReplacementValue(),
                             hesk::config::ReplacementValue(), hesk::config::ReplacementValue(),
                             hesk::config::ReplacementValue());
}

}  // namespace Contract
}  // namespace Vorn
