#include "hesk/utility/ImmutableString.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace hesk {
namespace utility {

namespace {

using Entry = detail::ImmutableStringEntry;

// The table of interned texts.
struct InternTable {
    std::mutex mMutex;
    std::unordered_map<std::string_view, Entry*> mEntries;
    std::uint32_t mNextIdentity = 1;
};

// Made on first use and destroyed with the library, but only when no string
// is left: a string that outlives the library (in a module destroyed later at
// process exit) may still release its entry, and then finds the table.
class InternTableHolder {
public:
    InternTableHolder() = default;
    InternTableHolder(const InternTableHolder&) = delete;
    InternTableHolder& operator=(const InternTableHolder&) = delete;
    ~InternTableHolder()
    {
        InternTable* table = mTable.load(std::memory_order_acquire);
        if (table == nullptr) {
            return;
        }
        bool empty = false;
        {
            std::lock_guard<std::mutex> lock(table->mMutex);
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
            std::lock_guard<std::mutex> lock(mCreation);
            table = mTable.load(std::memory_order_relaxed);
            if (table == nullptr) {
                table = new InternTable;
                mTable.store(table, std::memory_order_release);
            }
        }
        return *table;
    }

private:
    std::mutex mCreation;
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

std::uint32_t NextIdentity(InternTable& ioTable)
{
    std::uint32_t identity = ioTable.mNextIdentity++;
    if (identity == 0) {  // wrapped: 0 stays the null string's
        identity = ioTable.mNextIdentity++;
    }
    return identity;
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
    std::lock_guard<std::mutex> lock(table.mMutex);
    const std::string_view text(inText, inSize);
    auto found = table.mEntries.find(text);
    if (found != table.mEntries.end() && TryRetain(found->second)) {
        return ImmutableString(found->second);
    }

    // The entry and its text share one allocation.
    void* memory = std::malloc(sizeof(Entry) + inSize + 1);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    char* storedText = static_cast<char*>(memory) + sizeof(Entry);
    std::memcpy(storedText, inText, inSize);
    storedText[inSize] = '\0';
    Entry* entry = new (memory)
        Entry{{1}, NextIdentity(table), static_cast<std::uint32_t>(inSize), storedText};
    const std::string_view key(storedText, inSize);
    if (found != table.mEntries.end()) {
        // A dying entry of the same text: its release will see that the slot
        // is no longer its own and leave it alone.
        table.mEntries.erase(found);
    }
    try {
        table.mEntries.emplace(key, entry);
    } catch (...) {
        entry->~Entry();
        std::free(memory);
        throw;
    }
    return ImmutableString(entry);
}

void ImmutableString::ReleaseEntry(detail::ImmutableStringEntry* inEntry) noexcept
{
    InternTable& table = Table();
    {
        std::lock_guard<std::mutex> lock(table.mMutex);
        auto found = table.mEntries.find(std::string_view(inEntry->mText, inEntry->mSize));
        if (found != table.mEntries.end() && found->second == inEntry) {
            table.mEntries.erase(found);
        }
    }
    inEntry->~Entry();
    std::free(inEntry);
}

}  // namespace utility
}  // namespace hesk
