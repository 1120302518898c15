// A message class shared by the test program and the MessageModule library,
// each instantiating MessageImpl<SharedModuleMessage> for itself.
#pragma once

#include "VornMessaging.h"

namespace VornTest {

class SharedModuleMessage : public Vorn::MessageImpl<SharedModuleMessage> {
public:
    int mValue = 0;
};

// Computed inside the MessageModule library, from its own instantiation.
__attribute__((visibility("default"))) unsigned int SharedModuleMessageIDFromModule();
__attribute__((visibility("default"))) unsigned int SharedModuleMessageObjectIDFromModule();

}  // namespace VornTest
