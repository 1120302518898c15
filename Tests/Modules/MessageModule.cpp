/*
 * Returns message identifiers computed inside the library, for the two classes it shares with the
 * test program and for a private one, so that tests can compare them with their own.
 */
#include "MessageModule.h"

namespace VornTest {

namespace {
class ModulePrivateNote : public Vorn::MessageImpl<ModulePrivateNote> {};
}  // namespace

unsigned int SharedModuleMessageIDFromModule()
{
    return Vorn::MessageImpl<SharedModuleMessage>::GetClassMessageID();
}

unsigned int SharedModuleMessageObjectIDFromModule()
{
    return SharedModuleMessage().GetMessageID();
}

unsigned int SharedModuleNoteIDFromModule()
{
    return Vorn::MessageImpl<SharedModuleNote>::GetClassMessageID();
}

unsigned int ModulePrivateNoteIDFromModule()
{
    return Vorn::MessageImpl<ModulePrivateNote>::GetClassMessageID();
}

}  // namespace VornTest
