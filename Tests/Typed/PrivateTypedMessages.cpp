// A source file with a message class of its own in an unnamed namespace,
// spelled like one in MessageCastTests.cpp: two classes, one identifier.
#include <memory>

#include "VornMessaging.h"

namespace TypedTest {

namespace {
class PrivateMemo : public Vorn::MessageImpl<PrivateMemo> {
public:
    int mFromTheOtherFile = 1;
};
}  // namespace

std::unique_ptr<Vorn::Message> MakePrivateMemoOfAnotherSourceFile()
{
    return std::make_unique<PrivateMemo>();
}

bool IsPrivateMemoOfAnotherSourceFile(const Vorn::Message& inMessage)
{
    return Vorn::MessageCast<PrivateMemo>(inMessage) != nullptr;
}

}  // namespace TypedTest
