// VornMessaging/MessageCast.h: recognising a message by its class.
//
//   MessageCast<T>   the message as a T, or null when it is not one.
//
//   void ListenToMessage(const Vorn::Message& inMessage) override
//   {
//       if (const auto* volume = Vorn::MessageCast<VolumeChanged>(inMessage))
//           Show(volume->mVolume);
//   }
//
// Threads: any thread; it reads only the message.
#pragma once

#include <cstring>
#include <type_traits>
#include <typeinfo>

#include "VornMessaging/Export.h"
#include "VornMessaging/Message.h"

namespace Vorn {
namespace detail {

// True when inType is inClass or has it among its bases, comparing the type
// information objects themselves rather than their names.
VORN_MESSAGING_API bool IsOrDerivesFrom(const std::type_info& inType,
                                        const std::type_info& inClass) noexcept;

// A class of an unnamed namespace is a class of one source file, yet its
// name is spelled the same in every source file and module, and some
// compilers compare type information by name.
template <class T>
bool IsClassOfOneSourceFile()
{
    static const bool sOfOneSourceFile = std::strstr(typeid(T).name(), "_GLOBAL__N") != nullptr;
    return sOfOneSourceFile;
}

}  // namespace detail

// inMessage as a T when it is a T (or of a class derived from T), else null.
// Copies keep a derived class only when it is declared through
// MessageImpl<Derived, T> (VornMessaging/MessageImpl.h).
// Most messages of another class are told apart by their identifier, one
// integer comparison. Only a message that carries T's identifier has its real
// type checked as well, so two classes whose identifiers collide (names that
// hash alike, or classes of unnamed namespaces spelled alike in two source
// files or modules) are never taken for one another. The result points into
// inMessage and lives as long as it does.
template <class T>
const T* MessageCast(const Message& inMessage)
{
    static_assert(std::is_base_of<Message, T>::value,
                  "MessageCast<T>: T must be a message class (derived from MessageImpl<T>)");
    if (inMessage.GetMessageID() != T::GetClassMessageID()) {
        return nullptr;
    }
    // The usual case: a T made in this module.
    const std::type_info& type = typeid(inMessage);
    if (&type == &typeid(T)) {
        return static_cast<const T*>(&inMessage);
    }
    // Made in another module, a heap copy (Clone), or of a class derived from
    // T. The cast compares classes by name where the compiler does, so a class
    // of one source file is looked for by its own type information too.
    const T* cast = dynamic_cast<const T*>(&inMessage);
    if (cast != nullptr && detail::IsClassOfOneSourceFile<T>() &&
        !detail::IsOrDerivesFrom(type, typeid(T))) {
        return nullptr;
    }
    return cast;
}

}  // namespace Vorn
