#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "Support/ContractCapture.h"
#include "Typed/Module/TypedMessageModule.h"
#include "Typed/TypedSupport.h"
#include "VornMessaging.h"

namespace TypedTest {

// In PrivateTypedMessages.cpp.
std::unique_ptr<Vorn::Message> MakePrivateMemoOfAnotherSourceFile();
bool IsPrivateMemoOfAnotherSourceFile(const Vorn::Message& inMessage);

namespace {

// "aF" and "bA" hash alike, and so do mangled names that hold them at the
// same place: two classes with one identifier.
class CollideaF : public Vorn::MessageImpl<CollideaF> {
public:
    int mA = 1;
};
class CollidebA : public Vorn::MessageImpl<CollidebA> {
public:
    double mB = 2.0;
};

// Spelled like the class of PrivateTypedMessages.cpp.
class PrivateMemo : public Vorn::MessageImpl<PrivateMemo> {};
// Spelled like the class of the TypedMessageModule library.
class ModulePrivateMemo : public Vorn::MessageImpl<ModulePrivateMemo> {};

// A class of this source file with two bases, the message class last: its
// real type is checked against the message class, which must be found among
// all of its bases.
class Tagged {
public:
    virtual ~Tagged() = default;
    int mTag = 11;
};
class Reading : public Vorn::MessageImpl<Reading> {
public:
    int mValue = 0;
};
class TaggedReading : public Tagged, public Reading {};

TEST(MessageCast, GivesTheMessageAsItsOwnClassAndNullForAnotherClass)
{
    const Note note(7, "seven");
    const Note* cast = Vorn::MessageCast<Note>(note);
    EXPECT_EQ(cast, &note);
    EXPECT_EQ(Vorn::MessageCast<Chime>(note), nullptr);
    EXPECT_EQ(Vorn::MessageCast<Note>(Chime(3)), nullptr);
}

TEST(MessageCast, ClassesWhoseNamesHashAlikeAreToldApart)
{
    VornTest::ContractCapture capture;  // the collision is reported; that is tested elsewhere
    const CollideaF first;
    const CollidebA second;
    ASSERT_EQ(first.GetMessageID(), second.GetMessageID());

    EXPECT_EQ(Vorn::MessageCast<CollideaF>(first), &first);
    EXPECT_EQ(Vorn::MessageCast<CollidebA>(second), &second);
    EXPECT_EQ(Vorn::MessageCast<CollidebA>(first), nullptr);
    EXPECT_EQ(Vorn::MessageCast<CollideaF>(second), nullptr);
}

TEST(MessageCast, UnnamedNamespaceClassesOfTwoSourceFilesAreToldApart)
{
    VornTest::ContractCapture capture;
    const PrivateMemo here;
    const std::unique_ptr<Vorn::Message> there = MakePrivateMemoOfAnotherSourceFile();
    ASSERT_EQ(here.GetMessageID(), there->GetMessageID());

    EXPECT_EQ(Vorn::MessageCast<PrivateMemo>(here), &here);
    EXPECT_EQ(Vorn::MessageCast<PrivateMemo>(*there), nullptr);
    EXPECT_TRUE(IsPrivateMemoOfAnotherSourceFile(*there));
    EXPECT_FALSE(IsPrivateMemoOfAnotherSourceFile(here));

    // Heap copies keep their class: each is recognised where it belongs.
    const std::unique_ptr<Vorn::Message> hereCopy(here.Clone());
    const std::unique_ptr<Vorn::Message> thereCopy(there->Clone());
    EXPECT_NE(Vorn::MessageCast<PrivateMemo>(*hereCopy), nullptr);
    EXPECT_EQ(Vorn::MessageCast<PrivateMemo>(*thereCopy), nullptr);
    EXPECT_TRUE(IsPrivateMemoOfAnotherSourceFile(*thereCopy));
}

TEST(MessageCast, AClassSharedWithAnotherModuleIsRecognisedInItsMessagesAndCopies)
{
    const std::unique_ptr<Vorn::Message> made = MakeSharedNoteInModule(3);
    const std::unique_ptr<Vorn::Message> copied = CloneSharedNoteInModule(4);
    const ModuleSharedNote* note = Vorn::MessageCast<ModuleSharedNote>(*made);
    const ModuleSharedNote* copy = Vorn::MessageCast<ModuleSharedNote>(*copied);
    ASSERT_NE(note, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(note->mValue, 3);
    EXPECT_EQ(copy->mValue, 4);
}

TEST(MessageCast, UnnamedNamespaceClassesOfTwoModulesAreToldApart)
{
    VornTest::ContractCapture capture;
    const ModulePrivateMemo here;
    const std::unique_ptr<Vorn::Message> there = MakePrivateMemoInModule();
    ASSERT_EQ(here.GetMessageID(), there->GetMessageID());
    EXPECT_EQ(Vorn::MessageCast<ModulePrivateMemo>(here), &here);
    EXPECT_EQ(Vorn::MessageCast<ModulePrivateMemo>(*there), nullptr);
}

TEST(MessageCast, HeapCopiesAndDerivedClassesAreMessagesOfTheirBaseClass)
{
    const Note note(5, "copied");
    const std::unique_ptr<Vorn::Message> copy(note.Clone());
    ASSERT_NE(copy, nullptr);
    const Vorn::Message& copyRef = *copy;
    ASSERT_NE(typeid(copyRef), typeid(Note));  // the heap copy is of a class derived from Note
    const Note* copied = Vorn::MessageCast<Note>(*copy);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->mValue, 5);
    EXPECT_EQ(copied->mText, "copied");

    const Circle circle;
    const Shape shape;
    EXPECT_EQ(Vorn::MessageCast<Shape>(circle), &circle);
    EXPECT_EQ(Vorn::MessageCast<Circle>(circle), &circle);
    // A Shape carries the identifier that Circle has, but is not a Circle.
    ASSERT_EQ(shape.GetMessageID(), Circle::GetClassMessageID());
    EXPECT_EQ(Vorn::MessageCast<Circle>(shape), nullptr);
}

TEST(MessageCast, FindsTheMessageClassAmongTheLastOfSeveralBases)
{
    TaggedReading message;
    message.mValue = 42;
    const Reading* cast = Vorn::MessageCast<Reading>(message);
    EXPECT_EQ(cast, static_cast<const Reading*>(&message));

    // A handler of the base class hears it too, since the subscription
    // recognises its messages by the same cast.
    TargetFixture target(TargetKind::kBroadcaster);
    std::vector<int> heard;
    const Vorn::Subscription subscription = Vorn::Subscribe(
        target.Target(), [&heard](const Reading& inReading) { heard.push_back(inReading.mValue); });
    target.Broadcast(message);
    EXPECT_EQ(heard, std::vector<int>{42});
}

// Derived from Shape without MessageImpl of its own: a copy can only be a Shape.
class Square : public Shape {
public:
    int mSide = 2;
};

TEST(DerivedMessageClass, HeapCopiesAreOfTheDerivedClassWithEveryMember)
{
    VornTest::ContractCapture capture;
    const Circle circle(5);
    const std::unique_ptr<Vorn::Message> copy(circle.Clone());
    ASSERT_NE(copy, nullptr);
    const std::unique_ptr<Vorn::Message> copyOfCopy(copy->Clone());
    ASSERT_NE(copyOfCopy, nullptr);
    for (const Vorn::Message* made : {copy.get(), copyOfCopy.get()}) {
        const Circle* asCircle = Vorn::MessageCast<Circle>(*made);
        ASSERT_NE(asCircle, nullptr);
        EXPECT_EQ(asCircle->mRadius, 5);
        EXPECT_EQ(asCircle->mName, "circle");
        EXPECT_EQ(Vorn::MessageCast<Shape>(*made), asCircle);
        EXPECT_EQ(made->GetMessageID(), Shape::GetClassMessageID());
    }
    EXPECT_TRUE(capture.Conditions().empty());
}

TEST(DerivedMessageClass, PostedCopiesReachTheHandlersOfTheDerivedClass)
{
    VornTest::LibraryScope library;
    const hesk::utility::ImmutableString stationID = Vorn::StationId("typed.test.shapes");
    Vorn::StationRegistry::RegisterStation(stationID, nullptr);
    std::vector<std::string> heard;
    Vorn::Subscription shapes =
        Vorn::Subscribe<Circle, Shape>(stationID, [&heard](const auto& inShape) {
            if constexpr (std::is_same<std::decay_t<decltype(inShape)>, Circle>::value) {
                heard.push_back("circle " + std::to_string(inShape.mRadius));
            } else {
                heard.push_back(inShape.mName);
            }
        });
    std::thread poster([&stationID] {
        Vorn::StationUtils::PostMessageToUIThread(stationID, Circle(3), false);
        Vorn::StationUtils::PostMessageToUIThread(stationID, Shape("plain"), false);
    });
    poster.join();
    Vorn::StationUtils::FlushPostedMessagesOnUIThread();
    EXPECT_EQ(heard, (std::vector<std::string>{"circle 3", "plain"}));
}

TEST(DerivedMessageClass, CopyThatWouldLoseWhatTheClassAddsIsReportedAndMadeAsItsBase)
{
    VornTest::ContractCapture capture;
    const Square square;
    const std::unique_ptr<Vorn::Message> copy(square.Clone());
    const boost::function<void()> callback =
        square.CreateBroadcastCallback(Vorn::StationId("typed.test.squares"));
    // A heap copy of a Shape is whole: copying it again is not reported.
    const std::unique_ptr<Vorn::Message> copyOfCopy(copy->Clone());

    const std::string condition = std::string(typeid(Square).name()) +
                                  " derives from MessageImpl<" + typeid(Square).name() + ", " +
                                  typeid(Shape).name() + ">";
    const std::vector<hesk::testing::ContractReport> reports = capture.Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].mCondition, condition);
    EXPECT_EQ(reports[0].mFunction, "Vorn::MessageImpl::Clone");
    EXPECT_EQ(reports[1].mCondition, condition);
    EXPECT_EQ(reports[1].mFunction, "Vorn::MessageImpl::CreateBroadcastCallback");
    EXPECT_FALSE(callback.empty());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(Vorn::MessageCast<Shape>(*copy), nullptr);
    EXPECT_EQ(Vorn::MessageCast<Square>(*copy), nullptr);
}

}  // namespace
}  // namespace TypedTest
