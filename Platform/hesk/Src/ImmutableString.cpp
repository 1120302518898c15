#include "hesk/utility/ImmutableString.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "LockOrder.h"
#include "hesk/threads/LockRank.h"
#include <new>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Hooks.h"
#include "hesk/config/ModuleTeardown.h"

namespace hesk {
namespace utility {

namespace {

using Entry = detail::ImmutableStringEntry;

// The table of interned texts.
//
// Identities come from a counter. Until it first wraps, each value is new;
// from the wrap on, a value is handed out only if no entry that is not yet
// freed carries it, which mLive records from then on. Checking costs nothing
// before the wrap, and afterwards one set operation per entry made or freed.
struct InternTable {
    threads::RankedMutex mMutex{threads::LockOrder::kInternedStrings};
    std::unordered_map<std::string_view, Entry*> mEntries;
    // Entries whose last string is being released and that a newer entry of
    // the same text has replaced in mEntries: not yet freed, so their values
    // are still taken. Filled only when a creation meets such a release.
    std::vector<Entry*> mReplaced;
    std::unordered_set<std::uint32_t> mLive;
    std::uint32_t mNextIdentity = 1;
    bool mWrapped = false;
};

// Made on first use and destroyed when the library is unloaded, but only when
// no string is left: a string that outlives the library (in a module unloaded
// later) may still release its entry, and then finds the table. At process
// exit the table stays, since other threads may still be making and
// releasing strings.
class InternTableHolder {
public:
    InternTableHolder() = default;
    InternTableHolder(const InternTableHolder&) = delete;
    InternTableHolder& operator=(const InternTableHolder&) = delete;
    ~InternTableHolder()
    {
        if (!hesk::config::ModuleIsUnloading()) {
            return;
        }
        InternTable* table = mTable.load(std::memory_order_acquire);
        if (table == nullptr) {
            return;
        }
        bool empty = false;
        {
            std::lock_guard<threads::RankedMutex> lock(table->mMutex);
            empty = table->mEntries.empty();
        }
        if (empty) {
            mTable.store(nullptr, std::memory_order_release);
            delete table;
        }
    }

    InternTable& Get()
    {
        InternTable* table = mTable.load(std::memory_order_acquire);
        if (table == nullptr) {
            std::lock_guard<threads::RankedMutex> lock(mCreation);
            table = mTable.load(std::memory_order_relaxed);
            if (table == nullptr) {
                table = new InternTable;
                mTable.store(table, std::memory_order_release);
            }
        }
        return *table;
    }

private:
    threads::RankedMutex mCreation{threads::LockOrder::kInternedStringsCreation};
    std::atomic<InternTable*> mTable{nullptr};
};

// Constant-initialised, so it is usable before any dynamic initialiser runs.
InternTableHolder sTableHolder;

InternTable& Table()
{
    return sTableHolder.Get();
}

// Raises the count of an entry found in the table, unless it has already
// fallen to 0: its releasing thread is about to free it, so it must not be
// revived.
bool TryRetain(Entry* inEntry)
{
    std::uint32_t count = inEntry->mReferences.load(std::memory_order_relaxed);
    while (count != 0) {
        if (inEntry->mReferences.compare_exchange_weak(count, count + 1,
                                                       std::memory_order_acquire)) {
            return true;
        }
    }
    return false;
}

// From the first wrap on, the values of every entry not yet freed are known.
void StartCheckingIdentities(InternTable& ioTable)
{
    ioTable.mWrapped = true;
    ioTable.mLive.reserve(ioTable.mEntries.size() + ioTable.mReplaced.size());
    for (const auto& slot : ioTable.mEntries) {
        ioTable.mLive.insert(slot.second->mIdentity);
    }
    for (const Entry* entry : ioTable.mReplaced) {
        ioTable.mLive.insert(entry->mIdentity);
    }
}

// Under the table's lock. Marks the value taken; the caller gives it back
// with ForgetIdentity if it does not make the entry after all.
std::uint32_t NextIdentity(InternTable& ioTable)
{
    for (;;) {
        const std::uint32_t identity = ioTable.mNextIdentity++;
        if (identity == 0) {  // 0 stays the null string's
            if (!ioTable.mWrapped) {
                StartCheckingIdentities(ioTable);
            }
            continue;
        }
        if (!ioTable.mWrapped) {
            return identity;
        }
        if (ioTable.mLive.insert(identity).second) {
            return identity;
        }
    }
}

void ForgetIdentity(InternTable& ioTable, std::uint32_t inIdentity)
{
    if (ioTable.mWrapped) {
        ioTable.mLive.erase(inIdentity);
    }
}

}  // namespace

const char* const ImmutableString::sNullString = "";

ImmutableString ImmutableString::CreateStatic(const char* inText)
{
    return Intern(inText, inText != nullptr ? std::strlen(inText) : 0);
}

ImmutableString ImmutableString::CreateDynamic(const UTF8String& inText)
{
    return Intern(reinterpret_cast<const char*>(inText.data()), inText.size());
}

ImmutableString ImmutableString::CreateDynamic(const char* inText)
{
    return Intern(inText, inText != nullptr ? std::strlen(inText) : 0);
}

ImmutableString ImmutableString::Intern(const char* inText, std::size_t inSize)
{
    if (inSize == 0) {
        return ImmutableString();
    }
    if (inSize > 0xFFFFFFFFu) {
        throw std::length_error("ImmutableString: text too long");
    }
    InternTable& table = Table();
    std::lock_guard<threads::RankedMutex> lock(table.mMutex);
    const std::string_view text(inText, inSize);
    auto found = table.mEntries.find(text);
    if (found != table.mEntries.end() && TryRetain(found->second)) {
        return ImmutableString(found->second);
    }

    // The entry and its text share one allocation, aligned to the count's
    // line. A text that fits lies on the identity's line, which lookups read
    // anyway; a longer one follows the entry.
    const bool shortText = inSize < sizeof(Entry::mShortText);
    const std::size_t bytes = sizeof(Entry) + (shortText ? 0 : inSize + 1);
    void* memory = std::aligned_alloc(
        alignof(Entry), (bytes + alignof(Entry) - 1) / alignof(Entry) * alignof(Entry));
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    Entry* entry = nullptr;
    try {
        if (found != table.mEntries.end()) {
            table.mReplaced.reserve(table.mReplaced.size() + 1);
        }
        entry = new (memory)
            Entry{NextIdentity(table), static_cast<std::uint32_t>(inSize), nullptr, {}, {1}};
        char* storedText =
            shortText ? entry->mShortText : static_cast<char*>(memory) + sizeof(Entry);
        std::memcpy(storedText, inText, inSize);
        storedText[inSize] = '\0';
        entry->mText = storedText;
        if (found != table.mEntries.end()) {
            // A dying entry of the same text: its release will see that the
            // slot is no longer its own and leave the newer entry alone. The
            // slot's key is the dying entry's text, so the slot is made anew.
            table.mReplaced.push_back(found->second);
            table.mEntries.erase(found);
        }
        table.mEntries.emplace(std::string_view(storedText, inSize), entry);
    } catch (...) {
        if (entry != nullptr) {
            ForgetIdentity(table, entry->mIdentity);
            entry->~Entry();
        }
        std::free(memory);
        throw;
    }
    return ImmutableString(entry);
}

void ImmutableString::ReleaseEntry(detail::ImmutableStringEntry* inEntry) noexcept
{
    if (testing::ImmutableStringReleaseHook hook =
            ::hesk::internal::gImmutableStringReleaseHook.load(std::memory_order_relaxed)) {
        hook(inEntry->mText);
    }
    InternTable& table = Table();
    {
        std::lock_guard<threads::RankedMutex> lock(table.mMutex);
        auto found = table.mEntries.find(std::string_view(inEntry->mText, inEntry->mSize));
        if (found != table.mEntries.end() && found->second == inEntry) {
            table.mEntries.erase(found);
        } else {
            // Replaced by a newer entry of the same text, which stays.
            auto replaced = std::find(table.mReplaced.begin(), table.mReplaced.end(), inEntry);
            if (replaced != table.mReplaced.end()) {
                table.mReplaced.erase(replaced);
            }
        }
        ForgetIdentity(table, inEntry->mIdentity);
    }
    inEntry->~Entry();
    std::free(inEntry);
}

}  // namespace utility

namespace internal {

std::uint32_t ExchangeNextImmutableStringIdentity(std::uint32_t inNext)
{
    utility::InternTable& table = utility::Table();
    std::lock_guard<threads::RankedMutex> lock(table.mMutex);
    const std::uint32_t previous = table.mNextIdentity;
    table.mNextIdentity = inNext;
    return previous;
}

}  // namespace internal
}  // namespace hesk
