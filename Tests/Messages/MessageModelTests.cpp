// Message identifiers: the type-name hash, class identifiers and the
// library's own message classes.
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "Modules/MessageModule.h"
#include "Support/Latch.h"
#include "VornMessaging.h"

namespace MessageModelTest {

// The text ends at its first zero byte, so a case cannot contain one.
struct HashCase {
    const char* mText;
    unsigned int mHash;
};

class TypeNameHash : public ::testing::TestWithParam<HashCase> {};

TEST_P(TypeNameHash, GivesTheIdentifierOfItsBytesTakenAsSigned)
{
    EXPECT_EQ(Vorn::HashMessageTypeNameToMessageID(GetParam().mText), GetParam().mHash);
}

// The values fit a running value multiplied by 5 plus the next byte. "abc" gives 97, then 97 * 5 +
// 98 = 583, then 583 * 5 + 99 = 3014. "aF" and "bA" collide: 97 * 5 + 70 and 98 * 5 + 65 are both
// 555. Byte E9 counts as -23, so "a\xE9" gives 485 - 23 = 462.
INSTANTIATE_TEST_SUITE_P(EdgeCases, TypeNameHash,
                         ::testing::Values(HashCase{"", 0u}, HashCase{"a", 97u},
                                           HashCase{"abc", 3014u}, HashCase{"\xE9", 0xFFFFFFE9u},
                                           HashCase{"a\xE9", 462u}, HashCase{"aF", 555u},
                                           HashCase{"bA", 555u}, HashCase{"\x80", 0xFFFFFF80u},
                                           HashCase{"\xFF\x01", 0xFFFFFFFCu},
                                           // 14 letters: the products wrap modulo 2^32.
                                           HashCase{"zzzzzzzzzzzzzz", 0x57D5DA24u}));

// Each class here is used by one test only, so that the test sees the first
// request for its identifier in this program.
class AskedBeforeAnyObject : public Vorn::MessageImpl<AskedBeforeAnyObject> {};
class AskedAfterAnObject : public Vorn::MessageImpl<AskedAfterAnObject> {};
class AskedFromManyThreads : public Vorn::MessageImpl<AskedFromManyThreads> {};

// Carries a value, so that copying and assigning can be seen to move the member while the
// identifier stays the same.
class WithData : public Vorn::MessageImpl<WithData> {
public:
    explicit WithData(int inValue) : mValue(inValue) {}
    int mValue;
};

namespace First {
// Shares only its simple name with Second::Note; the type name that is hashed includes the
// namespace.
class Note : public Vorn::MessageImpl<Note> {};
}  // namespace First
namespace Second {
class Note : public Vorn::MessageImpl<Note> {};
}  // namespace Second

// Works out the expected identifier without going through MessageImpl. The text of type_info::name
// depends on the compiler, so the tests compare with this and not with fixed numbers.
unsigned int HashOfTypeName(const std::type_info& inType)
{
    return Vorn::HashMessageTypeNameToMessageID(inType.name());
}

TEST(MessageIdentifier, ClassIdentifierAskedBeforeAnyObjectIsTheOneObjectsCarry)
{
    const unsigned int classID = Vorn::MessageImpl<AskedBeforeAnyObject>::GetClassMessageID();
    EXPECT_EQ(classID, HashOfTypeName(typeid(AskedBeforeAnyObject)));
    // A class whose name hashes to 0 has its identifier computed on every request, so a value
    // other than 0 keeps this the ordinary case.
    EXPECT_NE(classID, 0u);

    const AskedBeforeAnyObject one;
    const AskedBeforeAnyObject two;
    EXPECT_EQ(one.GetMessageID(), classID);
    EXPECT_EQ(two.GetMessageID(), classID);
    EXPECT_EQ(AskedBeforeAnyObject::GetClassMessageID(), classID);
}

TEST(MessageIdentifier, FirstObjectComputesTheClassIdentifier)
{
    // The object has to exist before the class is asked, or this test would repeat the one above.
    const AskedAfterAnObject first;
    EXPECT_EQ(first.GetMessageID(), HashOfTypeName(typeid(AskedAfterAnObject)));
    EXPECT_EQ(Vorn::MessageImpl<AskedAfterAnObject>::GetClassMessageID(), first.GetMessageID());
    EXPECT_EQ(AskedAfterAnObject().GetMessageID(), first.GetMessageID());
}

TEST(MessageIdentifier, ConcurrentFirstRequestsAllGetTheSameIdentifier)
{
    constexpr int kThreads = 8;
    VornTest::Latch start;
    // Given its full size before the threads start, so each one writes its own element without a
    // lock and the vector never reallocates under them.
    std::vector<unsigned int> identifiers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value, because the loop goes on changing t while the threads
        // run.
        threads.emplace_back([&, t] {
            start.Wait();
            // Half of the 8 threads ask the class and the other half ask a new object, so both
            // ways of getting the identifier compete for the first request.
            identifiers[t] = t % 2 == 0 ? AskedFromManyThreads::GetClassMessageID()
                                        : AskedFromManyThreads().GetMessageID();
        });
    }
    // Opened after every thread has been created, which makes their first requests likely to
    // overlap.
    start.CountDown();
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (unsigned int identifier : identifiers) {
        EXPECT_EQ(identifier, HashOfTypeName(typeid(AskedFromManyThreads)));
    }
}

TEST(MessageIdentifier, CopyCarriesTheIdentifierOfItsSource)
{
    const WithData source(5);
    const WithData copy(source);
    EXPECT_EQ(copy.GetMessageID(), source.GetMessageID());
    EXPECT_EQ(copy.GetMessageID(), WithData::GetClassMessageID());
    EXPECT_EQ(copy.mValue, 5);

    // Read through the base class, as a receiver does.
    const Vorn::Message& asMessage = copy;
    EXPECT_EQ(asMessage.GetMessageID(), WithData::GetClassMessageID());
}

// Assigning through a base could give a message the identifier of another
// class; a message is assigned only as its own class.
static_assert(!std::is_copy_assignable<Vorn::Message>::value, "");
static_assert(!std::is_assignable<Vorn::Message&, const WithData&>::value, "");
static_assert(!std::is_assignable<Vorn::Message&, const AskedAfterAnObject&>::value, "");
// Closed to outside code at this level too, yet open to derived classes, since the next assertion
// needs WithData to remain assignable.
static_assert(!std::is_copy_assignable<Vorn::MessageImpl<WithData>>::value, "");
static_assert(std::is_copy_assignable<WithData>::value, "");
// Also holds if a move falls back on copy assignment, so it promises only that a temporary can be
// assigned.
static_assert(std::is_move_assignable<WithData>::value, "");
static_assert(std::is_copy_assignable<Vorn::IdleCountdownTimerMessage>::value, "");

TEST(MessageIdentifier, AssignmentBetweenMessagesOfOneClassCopiesTheMembersAndKeepsTheIdentifier)
{
    WithData target(1);
    const WithData source(2);
    target = source;
    EXPECT_EQ(target.mValue, 2);
    EXPECT_EQ(target.GetMessageID(), WithData::GetClassMessageID());

    // Assigns from a temporary, the case that the move assertion above allows.
    target = WithData(3);
    EXPECT_EQ(target.mValue, 3);
    EXPECT_EQ(target.GetMessageID(), WithData::GetClassMessageID());
}

TEST(MessageIdentifier, EqualSimpleNamesInDifferentNamespacesGetDifferentIdentifiers)
{
    EXPECT_NE(First::Note::GetClassMessageID(), Second::Note::GetClassMessageID());
    EXPECT_NE(First::Note().GetMessageID(), Second::Note().GetMessageID());
    EXPECT_EQ(First::Note::GetClassMessageID(), HashOfTypeName(typeid(First::Note)));
}

// A receiver in the usual form: recognises timer messages and reads the cookie.
int CookieOfTimerMessage(const Vorn::Message& inMessage)
{
    // The identifier is the only evidence of the class, and it must be checked before the
    // static_cast, which does not check anything itself.
    if (inMessage.GetMessageID() ==
        Vorn::MessageImpl<Vorn::IdleCountdownTimerMessage>::GetClassMessageID()) {
        return static_cast<int>(
            static_cast<const Vorn::IdleCountdownTimerMessage&>(inMessage).GetCookie());
    }
    // Marks a message of another class; the test below gets it for an ApplicationIdleMessage.
    return -1;
}

TEST(LibraryMessages, IdleMessagesDifferAndATimerMessageAndItsCopyCarryTheCookie)
{
    EXPECT_NE(Vorn::IdleCountdownTimerMessage::GetClassMessageID(),
              Vorn::ApplicationIdleMessage::GetClassMessageID());

    const unsigned int cookie = 7;
    const Vorn::IdleCountdownTimerMessage message(cookie);
    const Vorn::IdleCountdownTimerMessage copy(message);
    EXPECT_EQ(message.GetCookie(), 7u);
    EXPECT_EQ(copy.GetCookie(), 7u);
    EXPECT_EQ(copy.GetMessageID(), message.GetMessageID());

    // The receiver is given the copy, so both the identifier and the cookie have to survive
    // copying.
    EXPECT_EQ(CookieOfTimerMessage(copy), 7);
    EXPECT_EQ(CookieOfTimerMessage(Vorn::ApplicationIdleMessage()), -1);
    EXPECT_EQ(Vorn::ApplicationIdleMessage().GetMessageID(),
              HashOfTypeName(typeid(Vorn::ApplicationIdleMessage)));
}

TEST(MessageIdentifier, AnotherModuleComputesTheSameIdentifierForTheSameClass)
{
    // The module has its own instantiation of MessageImpl<SharedModuleMessage>
    // and its own cache; nothing is registered between the two.
    const unsigned int fromModule = VornTest::SharedModuleMessageIDFromModule();
    // Computed from this program's instantiation. It agrees with the module's value because both
    // hash the same type name.
    const unsigned int here = Vorn::MessageImpl<VornTest::SharedModuleMessage>::GetClassMessageID();
    EXPECT_NE(here, 0u);
    EXPECT_EQ(fromModule, here);
    // Asks the module through an object as well, so both ways of getting the identifier are
    // compared across the boundary.
    EXPECT_EQ(VornTest::SharedModuleMessageObjectIDFromModule(), here);
    EXPECT_EQ(VornTest::SharedModuleMessage().GetMessageID(), here);
}

}  // namespace MessageModelTest
