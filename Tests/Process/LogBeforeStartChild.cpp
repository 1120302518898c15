// Uses the log before the library has ever been started in the process:
// posts a message and queues a call, both dropped since the library is
// stopped.
//
//   drop           only that
//   switched-off   the host switches the log off first
//
// Standard error receives the log lines, if the log is on.
#include <cstdio>
#include <string>

#include "VornMessaging.h"

namespace LogChild {
class Ping : public Vorn::MessageImpl<Ping> {};
}  // namespace LogChild

int main(int inArgumentCount, char** inArguments)
{
    const std::string mode = inArgumentCount == 2 ? inArguments[1] : "";
    if (mode == "switched-off") {
        Vorn::Diagnostics::SetLogging(false);
    } else if (mode != "drop") {
        std::fputs("usage: LogBeforeStartChild drop|switched-off\n", stderr);
        return 64;
    }
    Vorn::StationUtils::PostMessageToUIThread(Vorn::kStation_StatusBar, LogChild::Ping(), false);
    Vorn::AsyncCallFromMainThread([] {});
    return 0;
}
