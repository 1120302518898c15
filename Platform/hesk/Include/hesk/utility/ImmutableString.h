// hesk/utility/ImmutableString.h: interned, reference-counted text.
//
//   ImmutableString   an immutable text that carries a 32-bit identity value.
//
// Strings are ordered and compared by their identity value, never by their
// characters. Strings made separately from equal text carry the same identity
// value for as long as any of them exists: the text is interned, and its entry
// is freed with the last string that refers to it. The null string (default
// constructed, and any string made from empty text) has identity 0.
//
// Threads: creating, copying and destroying strings is safe on any thread.
// Copying takes no lock; only creation from text and the release of the last
// string of a text take the intern table's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "hesk/Export.h"
#include "hesk/utility/SmallBlockAllocator.h"

namespace hesk {
namespace utility {

// The text form that CreateDynamic copies and Guid::AsUTF8String returns.
using UTF8String = std::basic_string<unsigned char, std::char_traits<unsigned char>,
                                     SmallBlockAllocator::STLAllocator<unsigned char>>;

namespace detail {
// One interned text. Shared by every string made from that text.
//
// The count has a cache line of its own: a string copied on one thread and
// dropped on another (a posted station identifier) writes it from both, and
// every lookup that reads the identity would otherwise lose its line to each
// of those writes.
struct alignas(64) ImmutableStringEntry {
    std::uint32_t mIdentity;
    std::uint32_t mSize;
    const char* mText;    // NUL-terminated, owned by the entry
    char mShortText[48];  // the text, when it fits; otherwise it follows the entry
    alignas(64) std::atomic<std::uint32_t> mReferences;
};
}  // namespace detail

class HESK_API ImmutableString {
public:
    // The text of the null string: "".
    static const char* const sNullString;

    ImmutableString() noexcept : mEntry(nullptr) {}
    ImmutableString(const ImmutableString& inOther) noexcept : mEntry(inOther.mEntry)
    {
        if (mEntry != nullptr) {
            mEntry->mReferences.fetch_add(1, std::memory_order_relaxed);
        }
    }
    ImmutableString(ImmutableString&& inOther) noexcept : mEntry(inOther.mEntry)
    {
        inOther.mEntry = nullptr;
    }
    ImmutableString& operator=(const ImmutableString& inOther) noexcept
    {
        ImmutableString copy(inOther);
        Swap(copy);
        return *this;
    }
    ImmutableString& operator=(ImmutableString&& inOther) noexcept
    {
        ImmutableString moved(static_cast<ImmutableString&&>(inOther));
        Swap(moved);
        return *this;
    }
    ~ImmutableString()
    {
        if (mEntry != nullptr && mEntry->mReferences.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            ReleaseEntry(mEntry);
        }
    }

    // Wraps text of static storage (a literal). Empty text, or null, gives the
    // null string.
    static ImmutableString CreateStatic(const char* inText);
    // Copies the text. Empty text, or null, gives the null string.
    static ImmutableString CreateDynamic(const UTF8String& inText);
    static ImmutableString CreateDynamic(const char* inText);

    bool empty() const noexcept { return mEntry == nullptr || mEntry->mSize == 0; }
    std::size_t size() const noexcept { return mEntry == nullptr ? 0 : mEntry->mSize; }
    // NUL-terminated; sNullString for the null string. Valid while this string lives.
    const char* c_str() const noexcept { return mEntry == nullptr ? sNullString : mEntry->mText; }
    std::uint32_t GetIdentity() const noexcept { return mEntry == nullptr ? 0 : mEntry->mIdentity; }

    void Swap(ImmutableString& ioOther) noexcept
    {
        detail::ImmutableStringEntry* entry = mEntry;
        mEntry = ioOther.mEntry;
        ioOther.mEntry = entry;
    }

    friend bool operator==(const ImmutableString& inA, const ImmutableString& inB) noexcept
    {
        return inA.GetIdentity() == inB.GetIdentity();
    }
    friend bool operator!=(const ImmutableString& inA, const ImmutableString& inB) noexcept
    {
        return inA.GetIdentity() != inB.GetIdentity();
    }
    friend bool operator<(const ImmutableString& inA, const ImmutableString& inB) noexcept
    {
        return inA.GetIdentity() < inB.GetIdentity();
    }

private:
    explicit ImmutableString(detail::ImmutableStringEntry* inEntry) noexcept : mEntry(inEntry) {}
    static ImmutableString Intern(const char* inText, std::size_t inSize);
    static void ReleaseEntry(detail::ImmutableStringEntry* inEntry) noexcept;

    detail::ImmutableStringEntry* mEntry;
};

}  // namespace utility
}  // namespace hesk
