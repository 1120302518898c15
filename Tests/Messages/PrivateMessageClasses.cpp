// A source file with a message class of its own in an unnamed namespace,
// spelled like one in MessageClassCollisionTests.cpp: two classes, one name.
#include "VornMessaging.h"

namespace VornTest {

namespace {
class PrivateNote : public Vorn::MessageImpl<PrivateNote> {};
}  // namespace

unsigned int PrivateNoteIDOfAnotherSourceFile()
{
    return Vorn::MessageImpl<PrivateNote>::GetClassMessageID();
}

}  // namespace VornTest
