// VornMessaging/IdleMessages.h: the message classes of the library.
//
//   ApplicationIdleMessage      the host broadcasts it on kStation_Idle when
//                               its event loop is idle.
//   IdleCountdownTimerMessage   an IdleCountdownTimer broadcasts it, with its
//                               cookie, on its own station.
#pragma once

#include "VornMessaging/MessageImpl.h"

namespace Vorn {

class ApplicationIdleMessage : public MessageImpl<ApplicationIdleMessage> {};

class IdleCountdownTimerMessage : public MessageImpl<IdleCountdownTimerMessage> {
public:
    explicit IdleCountdownTimerMessage(const unsigned int& inCookie) : mCookie(inCookie) {}
    unsigned int GetCookie() const { return mCookie; }

private:
    unsigned int mCookie;
};

}  // namespace Vorn
