// Two message classes whose mangled names hash to the same identifier: the
// receivers could not tell them apart, so the first computation of the second
// one reports it.
#include <gtest/gtest.h>

#include <string>

#include "Support/ContractCapture.h"
#include "VornMessaging.h"

namespace VornTest {
namespace {

// "aF" and "bA" hash alike, and so do the mangled names that contain them at
// the same place.
class aF : public Vorn::MessageImpl<aF> {};
class bA : public Vorn::MessageImpl<bA> {};

class Distinct1 : public Vorn::MessageImpl<Distinct1> {};
class Distinct2 : public Vorn::MessageImpl<Distinct2> {};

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

TEST(MessageClassCollision, DistinctIdentifiersAndRepeatedNamesAreNeverReported)
{
    ContractCapture capture;
    EXPECT_NE(Vorn::MessageImpl<Distinct1>::GetClassMessageID(),
              Vorn::MessageImpl<Distinct2>::GetClassMessageID());
    // The same class seen again, as another module computing its identifier
    // does, is no collision.
    Vorn::RegisterMessageClass(Vorn::MessageImpl<Distinct1>::GetClassMessageID(),
                               typeid(Distinct1).name());
    EXPECT_TRUE(capture.Reports().empty());
}

}  // namespace
}  // namespace VornTest
