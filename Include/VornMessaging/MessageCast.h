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

#include <type_traits>
#include <typeinfo>

#include "VornMessaging/Message.h"

namespace Vorn {

// inMessage as a T when it is a T (or of a class derived from T), else null.
// Most messages of another class are told apart by their identifier, one
// integer comparison. Only a message that carries T's identifier has its real
// type checked as well, so two classes whose identifiers collide (names that
// hash alike, or classes of unnamed namespaces spelled alike in two source
// files) are never taken for one another. The result points into inMessage and
// lives as long as it does.
template <class T>
const T* MessageCast(const Message& inMessage)
{
    static_assert(std::is_base_of<Message, T>::value,
                  "MessageCast<T>: T must be a message class (derived from MessageImpl<T>)");
    if (inMessage.GetMessageID() != T::GetClassMessageID()) {
        return nullptr;
    }
    // The exact class is the usual case; heap copies (Clone) and classes
    // derived from T take the longer way.
    if (typeid(inMessage) == typeid(T)) {
        return static_cast<const T*>(&inMessage);
    }
    return dynamic_cast<const T*>(&inMessage);
}

}  // namespace Vorn
