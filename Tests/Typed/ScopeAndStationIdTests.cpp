/*
 * Checks how long the library runs under nested scopes, and how station identifiers compare. The
 * event loop and the status bar station appear with the outermost scope and go when it ends, which
 * is also when a call still queued is run. Identifiers are equal when their text is, whichever way
 * they were made.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "VornMessaging.h"

namespace TypedTest {
namespace {

TEST(MessagingScope, StartsTheLibraryAndOnlyTheOutermostScopeStopsIt)
{
    // Stops the test if the library is already running, since the checks on what the outer scope
    // starts would then prove nothing.
    ASSERT_EQ(Vorn::Messaging::MainThreadEventLoop(), nullptr);
    {
        Vorn::MessagingScope outer;
        EXPECT_NE(Vorn::Messaging::MainThreadEventLoop(), nullptr);
        EXPECT_NE(Vorn::StationRegistry::FindStation(Vorn::kStation_StatusBar), nullptr);
        {
            Vorn::MessagingScope inner;
        }
        EXPECT_NE(Vorn::Messaging::MainThreadEventLoop(), nullptr);
        EXPECT_NE(Vorn::StationRegistry::FindStation(Vorn::kStation_StatusBar), nullptr);

        // What is still queued runs when the outermost scope ends.
        int ran = 0;
        Vorn::AsyncCallFromMainThread([&ran] { ++ran; });
        {
            Vorn::MessagingScope inner;
        }
        EXPECT_EQ(ran, 0);
    }
    EXPECT_EQ(Vorn::Messaging::MainThreadEventLoop(), nullptr);
    EXPECT_EQ(Vorn::StationRegistry::FindStation(Vorn::kStation_StatusBar), nullptr);
}

TEST(MessagingScope, RunsWhatIsStillQueuedWhenTheOutermostScopeEnds)
{
    // Declared outside the block because the queued call writes to it while the scope is being
    // destroyed.
    int ran = 0;
    {
        Vorn::MessagingScope messaging;
        Vorn::AsyncCallFromMainThread([&ran] { ++ran; });
        EXPECT_EQ(ran, 0);
    }
    EXPECT_EQ(ran, 1);
}

TEST(StationIdentifiers, FromLiteralsTheyEqualThoseMadeFromTheSameTextOtherwise)
{
    using namespace Vorn::StationLiterals;
    // The identifier's public name is the type that the library's constants
    // and functions use.
    static_assert(
        std::is_same<const Vorn::StationIdentifier&, decltype(Vorn::kStation_Idle)>::value);
    // The temporary string is gone after this statement, so the comparisons below also show that
    // the identifier does not depend on its buffer.
    const Vorn::StationIdentifier dynamic =
        Vorn::StationIdentifier::CreateDynamic(std::string("typed.test.volume").c_str());
    const Vorn::StationIdentifier byFunction = Vorn::StationId("typed.test.volume");
    const Vorn::StationIdentifier byLiteral = "typed.test.volume"_station;

    EXPECT_EQ(byFunction, dynamic);
    EXPECT_EQ(byLiteral, dynamic);
    EXPECT_STREQ(byLiteral.c_str(), "typed.test.volume");
    EXPECT_NE("typed.test.other"_station, byLiteral);
    EXPECT_TRUE(Vorn::StationId("").empty());
    EXPECT_EQ(""_station, Vorn::kNoStation);

    // The predefined identifiers are ordinary ones.
    EXPECT_EQ("vorn.app.status.bar"_station, Vorn::kStation_StatusBar);
}

}  // namespace
}  // namespace TypedTest
