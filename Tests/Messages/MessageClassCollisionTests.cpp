// Two message classes with one identifier: the receivers could not tell them
// apart, so the first computation of the second one reports it, whether their
// names hash alike or are spelled alike.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "Modules/MessageModule.h"
#include "Support/ContractCapture.h"
#include "Support/HookRecorder.h"
#include "VornMessaging.h"

namespace VornTest {

// In PrivateMessageClasses.cpp.
unsigned int PrivateNoteIDOfAnotherSourceFile();

// Its mangled name hashes to 0, so its identifier is computed on every request.
class ZeroHashauYJcyIvlraPfO : public Vorn::MessageImpl<ZeroHashauYJcyIvlraPfO> {};

namespace {

// "aF" and "bA" hash alike, and so do the mangled names that contain them at
// the same place.
class aF : public Vorn::MessageImpl<aF> {};
class bA : public Vorn::MessageImpl<bA> {};

class Distinct1 : public Vorn::MessageImpl<Distinct1> {};
class Distinct2 : public Vorn::MessageImpl<Distinct2> {};

// Spelled like classes of PrivateMessageClasses.cpp and of the MessageModule
// library.
class PrivateNote : public Vorn::MessageImpl<PrivateNote> {};
class ModulePrivateNote : public Vorn::MessageImpl<ModulePrivateNote> {};

TEST(MessageClassCollision, SecondClassWithTheSameIdentifierIsReportedNamingBoth)
{
    ContractCapture capture;
    const unsigned int first = Vorn::MessageImpl<aF>::GetClassMessageID();
    EXPECT_TRUE(capture.Reports().empty());

    const unsigned int second = bA().GetMessageID();
    ASSERT_EQ(first, second);

    const auto reports = capture.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].mCondition.find(typeid(aF).name()), std::string::npos);
    EXPECT_NE(reports[0].mCondition.find(typeid(bA).name()), std::string::npos);
    EXPECT_EQ(reports[0].mFunction, "Vorn::RegisterMessageClass");
    EXPECT_EQ(reports[0].mSourcePath, "..\\..\\Src\\MessageClassRegistry");

    // Later requests cost nothing and report nothing more.
    EXPECT_EQ(Vorn::MessageImpl<bA>::GetClassMessageID(), first);
    EXPECT_EQ(capture.Reports().size(), 1u);
}

TEST(MessageClassCollision, DistinctIdentifiersAreNeverReported)
{
    ContractCapture capture;
    EXPECT_NE(Vorn::MessageImpl<Distinct1>::GetClassMessageID(),
              Vorn::MessageImpl<Distinct2>::GetClassMessageID());
    EXPECT_TRUE(capture.Reports().empty());
}

// One name asked for twice: first here, then elsewhere.
struct SameNameCase {
    const char* mName;
    const char* mTypeName;
    std::function<unsigned int()> mHere;
    std::function<unsigned int()> mElsewhere;
    bool mTwoClasses;
};

void PrintTo(const SameNameCase& inCase, std::ostream* outStream)
{
    *outStream << inCase.mName;
}

class MessageClassesOfOneName : public ::testing::TestWithParam<SameNameCase> {};

TEST_P(MessageClassesOfOneName, AreReportedExactlyWhenTheyAreTwoClasses)
{
    const SameNameCase& sameName = GetParam();
    ContractCapture capture;
    const unsigned int here = sameName.mHere();
    EXPECT_TRUE(capture.Reports().empty());
    const unsigned int elsewhere = sameName.mElsewhere();
    // The identifier stays the hash of the name.
    EXPECT_EQ(here, Vorn::HashMessageTypeNameToMessageID(sameName.mTypeName));
    EXPECT_EQ(elsewhere, here);

    const auto reports = capture.Reports();
    if (!sameName.mTwoClasses) {
        EXPECT_TRUE(reports.empty());
        return;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].mCondition.find(sameName.mTypeName), std::string::npos)
        << reports[0].mCondition;
    EXPECT_EQ(reports[0].mFunction, "Vorn::RegisterMessageClass");
    EXPECT_EQ(reports[0].mSourcePath, "..\\..\\Src\\MessageClassRegistry");

    // Each side asked again: both are known now.
    sameName.mHere();
    sameName.mElsewhere();
    EXPECT_EQ(capture.Reports().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    , MessageClassesOfOneName,
    ::testing::Values(
        SameNameCase{"UnnamedNamespaceClassesOfTwoSourceFiles", typeid(PrivateNote).name(),
                     [] { return Vorn::MessageImpl<PrivateNote>::GetClassMessageID(); },
                     &PrivateNoteIDOfAnotherSourceFile, true},
        SameNameCase{"UnnamedNamespaceClassesOfTwoModules", typeid(ModulePrivateNote).name(),
                     [] { return ModulePrivateNote().GetMessageID(); },
                     &ModulePrivateNoteIDFromModule, true},
        SameNameCase{"OneClassOfTwoModules", typeid(SharedModuleNote).name(),
                     [] { return Vorn::MessageImpl<SharedModuleNote>::GetClassMessageID(); },
                     &SharedModuleNoteIDFromModule, false}),
    [](const ::testing::TestParamInfo<SameNameCase>& inInfo) { return inInfo.param.mName; });

TEST(MessageClassCollision, ClassWhoseNameHashesToZeroIsRecordedOnceNotOnEveryRequest)
{
    ASSERT_EQ(Vorn::HashMessageTypeNameToMessageID(typeid(ZeroHashauYJcyIvlraPfO).name()), 0u);
    auto registryLocks = std::make_unique<LockRecorder>("MessageClassRegistry::");
    // Hashed again on every request, with the same result.
    const unsigned int identifiers[] = {
        ZeroHashauYJcyIvlraPfO::GetClassMessageID(),
        ZeroHashauYJcyIvlraPfO::GetClassMessageID(),
        ZeroHashauYJcyIvlraPfO().GetMessageID(),
        ZeroHashauYJcyIvlraPfO::GetClassMessageID(),
    };
    const std::size_t registryLockCount = registryLocks->Count();
    registryLocks.reset();

    for (unsigned int identifier : identifiers) {
        EXPECT_EQ(identifier, 0u);
    }
    EXPECT_EQ(registryLockCount, 1u);
}

}  // namespace
}  // namespace VornTest
