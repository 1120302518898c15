// Interned immutable strings: identity, interning, lifetime, threads.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Support/Latch.h"
#include "hesk/TestHooks.h"
#include "hesk/utility/ImmutableString.h"

namespace {

using hesk::utility::ImmutableString;
using hesk::utility::UTF8String;

// The size is passed along with the pointer, so a NUL inside inText stays part of the text. The
// const char* overloads would end the text there.
UTF8String AsUTF8(const std::string& inText)
{
    return UTF8String(reinterpret_cast<const unsigned char*>(inText.data()), inText.size());
}

TEST(ImmutableString, DefaultAndEmptyTextGiveTheNullString)
{
    // These are all the ways the test has to ask for no text. The cast on the last nullptr selects
    // the const char* overload of CreateDynamic.
    const ImmutableString strings[] = {
        ImmutableString(),
        ImmutableString::CreateStatic(""),
        ImmutableString::CreateDynamic(""),
        ImmutableString::CreateDynamic(UTF8String()),
        ImmutableString::CreateStatic(nullptr),
        ImmutableString::CreateDynamic(static_cast<const char*>(nullptr)),
    };
    for (const ImmutableString& string : strings) {
        EXPECT_TRUE(string.empty());
        EXPECT_EQ(string.size(), 0u);
        EXPECT_EQ(string.GetIdentity(), 0u);
        // EXPECT_EQ compares the addresses here, so each null string must return the shared
        // sNullString itself and not just some empty text.
        EXPECT_EQ(string.c_str(), ImmutableString::sNullString);
        EXPECT_EQ(string, ImmutableString());
    }
    EXPECT_STREQ(ImmutableString::sNullString, "");
}

TEST(ImmutableString, CopiesAndMovesCarryTheIdentityOfTheirSource)
{
    const ImmutableString source = ImmutableString::CreateDynamic("vorn.test.copies");
    // Identity 0 belongs to the null string. Without this check, the comparisons of identities
    // below would also hold if nothing had been interned.
    ASSERT_NE(source.GetIdentity(), 0u);

    ImmutableString copy(source);
    ImmutableString assigned;
    assigned = source;
    // The move takes from a separate copy, so that source keeps its identity for the comparisons.
    ImmutableString moveSource(source);
    const ImmutableString moved(std::move(moveSource));

    const ImmutableString* const results[] = {&copy, &assigned, &moved};
    for (const ImmutableString* string : results) {
        EXPECT_EQ(string->GetIdentity(), source.GetIdentity());
        EXPECT_STREQ(string->c_str(), "vorn.test.copies");
        EXPECT_EQ(string->size(), std::strlen("vorn.test.copies"));
        EXPECT_FALSE(string->empty());
    }
    EXPECT_EQ(moveSource.GetIdentity(), 0u);  // a moved-from string is null

    const ImmutableString& sameString = copy;
    copy = sameString;  // self-assignment keeps the entry alive
    EXPECT_STREQ(copy.c_str(), "vorn.test.copies");
}

TEST(ImmutableString, EqualTextsShareOneIdentityWhicheverWayTheyWereMade)
{
    const ImmutableString fromStatic = ImmutableString::CreateStatic("vorn.test.shared");
    // The text is put together at run time, so it lies at another address than the literal.
    // Interning has to compare characters, not pointers, to find the same entry.
    std::string built = "vorn.test.";
    built += "shared";
    const ImmutableString fromDynamic = ImmutableString::CreateDynamic(built.c_str());
    const ImmutableString fromUTF8 = ImmutableString::CreateDynamic(AsUTF8(built));

    EXPECT_EQ(fromStatic, fromDynamic);
    EXPECT_EQ(fromStatic, fromUTF8);
    EXPECT_EQ(fromStatic.GetIdentity(), fromUTF8.GetIdentity());
    // The copied text does not depend on the buffer it came from.
    built.assign(built.size(), 'x');
    EXPECT_STREQ(fromDynamic.c_str(), "vorn.test.shared");
}

TEST(ImmutableString, DifferentTextsDifferAlsoWhenOneIsAPrefixOrHoldsANul)
{
    // The last text is 13 bytes: the 11 of "vorn.test.a", a NUL and a 'b'. Read as a C string it
    // equals the first one, so only the size tells them apart.
    const ImmutableString texts[] = {
        ImmutableString::CreateStatic("vorn.test.a"),
        ImmutableString::CreateStatic("vorn.test.ab"),
        ImmutableString::CreateStatic("vorn.test.A"),
        ImmutableString::CreateDynamic(AsUTF8(std::string("vorn.test.a\0b", 13))),
    };
    // A set drops repeated values, so a final size of 4 proves that all the identities differ from
    // each other.
    std::set<std::uint32_t> identities;
    for (const ImmutableString& text : texts) {
        identities.insert(text.GetIdentity());
    }
    EXPECT_EQ(identities.size(), 4u);
    EXPECT_NE(texts[0], texts[1]);
    EXPECT_EQ(texts[3].size(), 13u);
}

TEST(ImmutableString, TextsOfEveryLengthAroundTheEntrysOwnRoomComeBackWhole)
{
    // Short texts are kept inside the entry and longer ones after it: the
    // lengths at the border, and far from it, each with a NUL inside that
    // only the size keeps.
    for (const std::size_t length : {1u, 2u, 46u, 47u, 48u, 49u, 63u, 64u, 65u, 300u}) {
        std::string text(length, 'v');
        for (std::size_t i = 0; i < length; ++i) {
            // Adding the length shifts the pattern, so the listed lengths all start with different
            // letters: length 1 starts with 'b', 48 with 'w' (48 % 26 = 22). No text is then a
            // prefix of another.
            text[i] = static_cast<char>('a' + (i * 7 + length) % 26);
        }
        // Lengths 1 and 2 have no character strictly between the first and the last, so they get
        // no NUL. Length 46 gets it at index 23.
        if (length > 2) {
            text[length / 2] = '\0';
        }
        const ImmutableString made = ImmutableString::CreateDynamic(AsUTF8(text));
        EXPECT_EQ(made.size(), length) << length;
        EXPECT_EQ(std::string(made.c_str(), made.size()), text) << length;
        // Index length is one past the text. The terminator there is extra to size(), and must be
        // present for texts on either side of the border.
        EXPECT_EQ(made.c_str()[length], '\0') << length;
        const ImmutableString again = ImmutableString::CreateDynamic(AsUTF8(text));
        EXPECT_EQ(again.GetIdentity(), made.GetIdentity()) << length;
        std::string other = text;
        // Only the last character changes, and it does so whatever it was, because an 'x' becomes
        // 'y'. A comparison that stopped short of the end, or at the NUL in the middle, would take
        // the two texts for one.
        other.back() = other.back() == 'x' ? 'y' : 'x';
        EXPECT_NE(ImmutableString::CreateDynamic(AsUTF8(other)), made) << length;
    }
}

TEST(ImmutableString, OrderingFollowsTheIdentityNotTheCharacters)
{
    // Made in this order, "zz" gets the smaller identity.
    const ImmutableString first = ImmutableString::CreateDynamic("vorn.test.order.zz");
    const ImmutableString second = ImmutableString::CreateDynamic("vorn.test.order.aa");

    // This relies on a counter that hands out rising identities. It holds as long as the counter
    // does not wrap between the two creations.
    EXPECT_LT(first.GetIdentity(), second.GetIdentity());
    EXPECT_TRUE(first < second);
    EXPECT_FALSE(second < first);
    // The null string's identity is 0, so it sorts before every interned text.
    EXPECT_TRUE(ImmutableString() < first);
    // The same text made again has the same identity, so neither string is less than the other, as
    // a strict ordering requires.
    EXPECT_FALSE(first < ImmutableString::CreateStatic("vorn.test.order.zz"));
    EXPECT_NE(first, second);
}

TEST(ImmutableString, EntryLivesWhileAnyStringOfItLivesAndIsFreedWithTheLast)
{
    // Only the number is carried out of the block. An ImmutableString kept here would hold the
    // entry alive and defeat the check at the end.
    std::uint32_t firstIdentity = 0;
    {
        const ImmutableString original = ImmutableString::CreateDynamic("vorn.test.transient");
        firstIdentity = original.GetIdentity();
        ImmutableString survivor(original);
        {
            const ImmutableString again = ImmutableString::CreateDynamic("vorn.test.transient");
            EXPECT_EQ(again.GetIdentity(), firstIdentity);
        }
        // The copy alone keeps the entry: the text still has its identity.
        const ImmutableString whileCopyLives = ImmutableString::CreateStatic("vorn.test.transient");
        EXPECT_EQ(whileCopyLives.GetIdentity(), firstIdentity);
    }
    // Every string of the text is gone, so was its entry: a fresh identity.
    const ImmutableString reborn = ImmutableString::CreateDynamic("vorn.test.transient");
    // A released value is not handed out again at once, because the counter has moved on. The old
    // number therefore differs from the new one even though the text is the same.
    EXPECT_NE(reborn.GetIdentity(), firstIdentity);
    EXPECT_NE(reborn.GetIdentity(), 0u);
    EXPECT_STREQ(reborn.c_str(), "vorn.test.transient");
}

TEST(ImmutableString, ThreadsInterningTheSameTextsAtOnceGetOneIdentityPerText)
{
    constexpr int kThreads = 8;
    constexpr int kTexts = 64;
    std::vector<std::string> texts;
    for (int i = 0; i < kTexts; ++i) {
        texts.push_back("vorn.test.race." + std::to_string(i));
    }

    VornTest::Latch start;
    // The outer vector gets its full size before the threads start, so it never reallocates under
    // them, and each thread appends only to its own element. The strings stay alive until the end
    // of the test, which makes their identities comparable.
    std::vector<std::vector<ImmutableString>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.Wait();
            // Half the threads walk the texts backwards, so they collide in
            // both orders.
            for (int i = 0; i < kTexts; ++i) {
                // Even threads go from 0 up to 63 and odd ones from 63 down to 0.
                const int index = t % 2 == 0 ? i : kTexts - 1 - i;
                // Threads 0, 3 and 6 use CreateStatic and the others CreateDynamic, so both ways
                // race for the same entries. The pointers given to CreateStatic stay valid because
                // texts is declared before made and so is destroyed after it.
                made[t].push_back(t % 3 == 0
                                      ? ImmutableString::CreateStatic(texts[index].c_str())
                                      : ImmutableString::CreateDynamic(AsUTF8(texts[index])));
            }
        });
    }
    start.CountDown();
    for (std::thread& thread : threads) {
        thread.join();
    }

    std::set<std::uint32_t> identities;
    for (int t = 0; t < kThreads; ++t) {
        // The loop below indexes made[t] up to kTexts - 1, so a wrong size has to stop the test
        // here.
        ASSERT_EQ(made[t].size(), static_cast<std::size_t>(kTexts));
        for (int i = 0; i < kTexts; ++i) {
            // The formula is the one the threads used, so position i of a backward walk is matched
            // with the text it was made from: for thread 1, i = 0 is text 63.
            const int index = t % 2 == 0 ? i : kTexts - 1 - i;
            const ImmutableString& string = made[t][i];
            EXPECT_STREQ(string.c_str(), texts[index].c_str());
            // Thread 0 walked forwards, so its string at index belongs to texts[index] and serves
            // as the reference for the other threads.
            EXPECT_EQ(string.GetIdentity(), made[0][index].GetIdentity()) << texts[index];
            identities.insert(string.GetIdentity());
        }
    }
    EXPECT_EQ(identities.size(), static_cast<std::size_t>(kTexts));
}

TEST(ImmutableString, TextsThatComeAndGoOnManyThreadsKeepOneIdentityWhileAlive)
{
    // Every thread makes and drops the same few texts over and over, so
    // lookups keep meeting entries whose last string is being destroyed.
    constexpr int kThreads = 6;
    constexpr int kRounds = 2000;
    const char* const texts[] = {"vorn.test.churn.0", "vorn.test.churn.1", "vorn.test.churn.2"};

    VornTest::Latch start;
    // Each thread counts in its own element, and the test reads them only after the joins, so the
    // counters need no lock.
    std::vector<int> faults(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.Wait();
            for (int round = 0; round < kRounds; ++round) {
                // The offset by t spreads the threads over the texts: in round 0, threads 0 and 3
                // take text 0, threads 1 and 4 text 1, and threads 2 and 5 text 2. Each text so
                // has two threads that can meet on it.
                const char* text = texts[(round + t) % 3];
                // All three strings of a round end with it. If no other thread holds the text at
                // that moment, its entry is released and the next user has to make a new one.
                const ImmutableString held = ImmutableString::CreateDynamic(text);
                const ImmutableString second = ImmutableString::CreateStatic(text);
                ImmutableString copy(second);
                if (held.GetIdentity() == 0 || held != second || copy != held ||
                    std::strcmp(copy.c_str(), text) != 0) {
                    ++faults[t];
                }
            }
        });
    }
    start.CountDown();
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(faults[t], 0) << "thread " << t;
    }
}

TEST(ImmutableString, AfterTheIdentityCounterWrapsNoValueOfALiveTextIsGivenAgain)
{
    // Texts made before the wrap and still alive: the wrap must go round them.
    const ImmutableString heldFirst = ImmutableString::CreateDynamic("vorn.test.wrap.held.1");
    const ImmutableString heldSecond = ImmutableString::CreateDynamic("vorn.test.wrap.held.2");
    std::set<std::uint32_t> live = {heldFirst.GetIdentity(), heldSecond.GetIdentity()};
    // The highest held value sets how many texts the loop below needs in order to pass both held
    // ones.
    const std::uint32_t highestHeld = std::max(heldFirst.GetIdentity(), heldSecond.GetIdentity());

    // Starting at 0xFFFFFFFD leaves three values before the 32-bit counter wraps. The old position
    // is kept so that it can be put back at the end.
    const std::uint32_t previous = hesk::testing::SetNextImmutableStringIdentity(0xFFFFFFFDu);
    {
        // A text made and dropped before the wrap gives its value back.
        const std::uint32_t dropped =
            ImmutableString::CreateDynamic("vorn.test.wrap.dropped").GetIdentity();
        EXPECT_EQ(dropped, 0xFFFFFFFDu);
    }
    // Enough new texts, all alive at once, to take every value up to the
    // highest one held, and past it.
    std::vector<ImmutableString> made;
    // The loop makes highestHeld + 3 texts. With held values 9 and 10 that is 13: two take
    // 0xFFFFFFFE and 0xFFFFFFFF, eight take 1 to 8, and three go past 10, provided no other live
    // text is in the way.
    for (std::uint32_t i = 0; i <= highestHeld + 2; ++i) {
        made.push_back(
            ImmutableString::CreateDynamic(("vorn.test.wrap.new." + std::to_string(i)).c_str()));
        const std::uint32_t identity = made.back().GetIdentity();
        EXPECT_NE(identity, 0u);
        // insert reports false for a value already in the set. Since made keeps each new text
        // alive, such a repeat means that two live texts share one identity.
        EXPECT_TRUE(live.insert(identity).second)
            << made.back().c_str() << " got the value " << identity << ", which a live text holds";
    }
    EXPECT_NE(made.front(), heldFirst);
    EXPECT_EQ(ImmutableString::CreateStatic("vorn.test.wrap.held.1"), heldFirst);
    // Later tests go on from the old position instead of from the low values just after the wrap.
    hesk::testing::SetNextImmutableStringIdentity(previous);
}

// Makes the text again while its last string is being released.
ImmutableString* sMadeDuringRelease = nullptr;
// This runs as the release hook, so it can be called for other texts too, and the strcmp picks out
// the one under test. The empty() check limits it to one new string: once sMadeDuringRelease holds
// the text, further releases change nothing.
void MakeTheTextAgain(const char* inText)
{
    if (sMadeDuringRelease != nullptr && sMadeDuringRelease->empty() &&
        std::strcmp(inText, "vorn.test.dying") == 0) {
        *sMadeDuringRelease = ImmutableString::CreateDynamic(inText);
    }
}

TEST(ImmutableString, ReleaseOfADyingTextLeavesTheNewerEntryOfTheSameTextInPlace)
{
    ImmutableString newer;
    sMadeDuringRelease = &newer;
    const hesk::testing::ImmutableStringReleaseHook previous =
        hesk::testing::SetImmutableStringReleaseHook(&MakeTheTextAgain);
    std::uint32_t dyingIdentity = 0;
    {
        // The inner block ends the only string of the text while the hook is still installed, so
        // the hook runs at the closing brace.
        const ImmutableString dying = ImmutableString::CreateDynamic("vorn.test.dying");
        dyingIdentity = dying.GetIdentity();
    }
    // The hook and the pointer are cleared before newer is destroyed. Otherwise the release of
    // newer would run the hook again, and the pointer would outlive the local it points to.
    hesk::testing::SetImmutableStringReleaseHook(previous);
    sMadeDuringRelease = nullptr;

    // The text was made again between the last release and the table's
    // cleanup: a new entry with a value of its own, which later texts share.
    ASSERT_FALSE(newer.empty());
    EXPECT_NE(newer.GetIdentity(), dyingIdentity);
    const ImmutableString again = ImmutableString::CreateStatic("vorn.test.dying");
    // If the cleanup of the dying entry had removed whatever the table held for this text, the
    // newer entry would be gone from it and this string would get a third identity.
    EXPECT_EQ(again.GetIdentity(), newer.GetIdentity());
    EXPECT_STREQ(again.c_str(), "vorn.test.dying");
}

}  // namespace
