// hesk/config/ThrowError.h: raising errors of the core runtime.
//
//   ReplacementValue   a value substituted into an error message.
//   Error              the exception that ThrowError raises.
//   ThrowError         raises an error, or returns where errors of its kind
//                      are only reported.
//
// Contract violations (error level 0) are reported and then ThrowError
// returns, so the operation goes on; tests can make them throw Error
// (hesk/TestHooks.h). Errors of any other level always throw.
//
// Threads: any thread.
#pragma once

#include <exception>
#include <string>

#include "hesk/Export.h"

namespace hesk {
namespace config {

class HESK_API ReplacementValue {
public:
    ReplacementValue();
    explicit ReplacementValue(const char* inText);
    const std::string& GetText() const { return mText; }

private:
    std::string mText;
};

class HESK_API Error : public std::exception {
public:
    Error(int inLevel, std::string inMessage, unsigned inCode);
    ~Error() override;
    const char* what() const noexcept override;
    int GetLevel() const { return mLevel; }
    unsigned GetCode() const { return mCode; }

private:
    int mLevel;
    std::string mMessage;
    unsigned mCode;
};

// inMessage is "$$$/key=default text"; "^0".."^3" in the text are replaced by
// the four values.
HESK_API void ThrowError(int inLevel, const char* inMessage, unsigned inCode, int inDomain,
                         bool inRecoverable, const ReplacementValue& inValue0 = ReplacementValue(),
                         const ReplacementValue& inValue1 = ReplacementValue(),
                         const ReplacementValue& inValue2 = ReplacementValue(),
                         const ReplacementValue& inValue3 = ReplacementValue());

}  // namespace config
}  // namespace hesk
