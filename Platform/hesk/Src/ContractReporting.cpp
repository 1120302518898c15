/*
 * Reports failed preconditions and turns error calls into exceptions. BreakAfterContractDialog
 * offers each report to the test hook and writes to standard error only when the hook does not
 * take it. ThrowError treats level 0 as already reported and normally returns; for other levels it
 * expands the message with its four values and throws an Error that owns the resulting text.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "Hooks.h"
#include "hesk/config/ThrowError.h"
#include "hesk/debug/Contract.h"

namespace hesk {

namespace debug {

bool BreakAfterContractDialog(const char* inCondition, const char* inSourcePath,
                              const char* inFunction, int inLine)
{
    // A std::string must not be built from null, so null arguments become empty text.
    const testing::ContractReport report{inCondition != nullptr ? inCondition : "",
                                         inFunction != nullptr ? inFunction : "",
                                         inSourcePath != nullptr ? inSourcePath : "", inLine};
    if (!internal::CallContractReportHook(report)) {
        std::fprintf(stderr, "Contract violation: \"%s\" in %s (%s, line %d)\n",
                     report.mCondition.c_str(), report.mFunction.c_str(),
                     report.mSourcePath.c_str(), inLine);
    }
    return false;
}

bool IsDebuggerAttached()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 10, "TracerPid:") == 0) {
            // strtol skips the whitespace after the colon: "TracerPid: 0" gives false, "TracerPid:
            // 412" true.
            return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
        }
    }
    // Also reached when the status file cannot be opened.
    return false;
}

}  // namespace debug

namespace config {

ReplacementValue::ReplacementValue() = default;
ReplacementValue::ReplacementValue(const char* inText) : mText(inText != nullptr ? inText : "") {}

Error::Error(int inLevel, std::string inMessage, unsigned inCode)
    : mLevel(inLevel), mMessage(std::move(inMessage)), mCode(inCode)
{
}

Error::~Error() = default;

const char* Error::what() const noexcept
{
    return mMessage.c_str();
}

namespace {

// "$$$/key=text" gives text; ^0 to ^3 are replaced by the values.
std::string FormatMessage(const char* inMessage, const ReplacementValue* const inValues[4])
{
    std::string text = inMessage != nullptr ? inMessage : "";
    if (text.compare(0, 4, "$$$/") == 0) {
        const std::size_t equals = text.find('=');
        // Cuts at the first '=', so later ones stay in the text; a key without '=' gives an empty
        // message.
        text = equals == std::string::npos ? std::string() : text.substr(equals + 1);
    }
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // With "x" as value 0, "Bad ^0" becomes "Bad x"; "^4" or a final '^' is copied as it
        // stands. Inserted values are not scanned again.
        if (text[i] == '^' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3') {
            result += inValues[text[i + 1] - '0']->GetText();
            ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}

}  // namespace

void ThrowError(int inLevel, const char* inMessage, unsigned inCode, int, bool,
                const ReplacementValue& inValue0, const ReplacementValue& inValue1,
                const ReplacementValue& inValue2, const ReplacementValue& inValue3)
{
    // Level 0 is a contract violation, which has been reported already: the
    // operation goes on unless a test asks for it to throw.
    if (inLevel == 0 && !internal::gContractReportsThrow.load(std::memory_order_relaxed)) {
        // Callers must therefore be ready to continue after a level 0 call.
        return;
    }
    const ReplacementValue* const values[4] = {&inValue0, &inValue1, &inValue2, &inValue3};
    throw Error(inLevel, FormatMessage(inMessage, values), inCode);
}

}  // namespace config
}  // namespace hesk
