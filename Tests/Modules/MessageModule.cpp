#include "MessageModule.h"

namespace VornTest {

unsigned int SharedModuleMessageIDFromModule()
{
    return Vorn::MessageImpl<SharedModuleMessage>::GetClassMessageID();
}

unsigned int SharedModuleMessageObjectIDFromModule()
{
    return SharedModuleMessage().GetMessageID();
}

}  // namespace VornTest
