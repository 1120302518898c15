// A message class shared by the test program and the MessageModule library,
// each instantiating MessageImpl<SharedModuleMessage> for itself.
#pragma once

#include "VornMessaging.h"

namespace VornTest {

class SharedModuleMessage : public Vorn::MessageImpl<SharedModuleMessage> {
public:
    int mValue = 0;
};

// Another class shared alike, asked for first by one test of the collision
// report.
class SharedModuleNote : public Vorn::MessageImpl<SharedModuleNote> {};

// Computed inside the MessageModule library, from its own instantiation.
__attribute__((visibility("default"))) unsigned int SharedModuleMessageIDFromModule();
__attribute__((visibility("default"))) unsigned int SharedModuleMessageObjectIDFromModule();
__attribute__((visibility("default"))) unsigned int SharedModuleNoteIDFromModule();

// The identifier of the module's own VornTest::(unnamed)::ModulePrivateNote, a
// class of the module's source file that the test program spells alike.
__attribute__((visibility("default"))) unsigned int ModulePrivateNoteIDFromModule();

}  // namespace VornTest
