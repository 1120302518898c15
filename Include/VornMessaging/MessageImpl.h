// VornMessaging/MessageImpl.h: the message model's class templates.
//
//   MessageImpl<T>                  the typed base of every message class T.
//   MessageImpl<T, Base>            the same, for T derived from message class
//                                   Base.
//   DynamicallyAllocatedMessage<T>  the heap copy that Clone makes.
//   ClassWatcherTrackable<T>        an empty marker base of heap copies.
//   MessageCallbackImpl<T>          the state of a deferred-delivery callback.
//
// A message class is written once, in the curiously recurring form:
//
//   class VolumeChanged : public Vorn::MessageImpl<VolumeChanged> {
//   public:
//       explicit VolumeChanged(int inVolume) : mVolume(inVolume) {}
//       int mVolume;
//   };
//
// and recognised by its identifier:
//
//   if (inMessage.GetMessageID() == Vorn::MessageImpl<VolumeChanged>::GetClassMessageID())
//       Use(static_cast<const VolumeChanged&>(inMessage).mVolume);
//
// T must be copy-constructible, and a copy must be independent of its source:
// heap copies and posted copies are made with T's copy constructor.
//
// A message class derived from another message class names its base as well:
//
//   class Shape : public Vorn::MessageImpl<Shape> { ... };
//   class Circle : public Vorn::MessageImpl<Circle, Shape> {
//   public:
//       explicit Circle(int inRadius) : mRadius(inRadius) {}
//       int mRadius;
//   };
//
// A Circle carries the identifier of Shape, so that listeners of Shape hear it
// too (MessageCast<Shape> and MessageCast<Circle> both take it), and heap
// copies and posted copies of it are Circles; Circle::GetClassMessageID() is
// Shape's (MessageImpl<Circle>, a base Circle does not have, would name
// another identifier). The constructors of the base are inherited. A class
// that derives from Shape directly can be broadcast, but a copy of it can only
// be made as a Shape, losing what the class adds: Clone and
// CreateBroadcastCallback (and so every post of it) report that as a contract
// violation, and then copy the Shape part.
//
// Every module that uses a message class instantiates these templates for
// itself. The identifier is the hash of T's mangled type name, so all modules
// of the process agree on it without any registration.
#pragma once

#include <atomic>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>
#include <boost/shared_ptr.hpp>

#include "VornFoundation/Allocator.h"
#include "VornMessaging/Message.h"
#include "VornMessaging/StationUtils.h"
#include "hesk/utility/ImmutableString.h"
#include "hesk/utility/SmallBlockAllocator.h"

namespace Vorn {

template <class T>
class DynamicallyAllocatedMessage;

// The typed base of message class T: MessageImpl<T> for a class of its own,
// MessageImpl<T, Base> for a class derived from the message class Base.
template <class T, class Base = Message>
class MessageImpl;

template <class T>
class MessageImpl<T, Message> : public Message {
public:
    MessageImpl() : Message(GetClassMessageID()) {}
    MessageImpl(const MessageImpl& inOther) : Message(inOther) {}

    // The identifier of T; callable before any T exists. Computed on the first
    // request in this module and cached; later requests cost one atomic load.
    static unsigned int GetClassMessageID();

    Message* Clone() const override;
    boost::function<void()> CreateBroadcastCallback(
        const hesk::utility::ImmutableString& inStationID) const override;

protected:
    // Reached by T's own assignment only: messages are assigned as their class.
    MessageImpl& operator=(const MessageImpl& inOther) = default;

private:
    // Per class and module: the cached identifier (0: not computed yet), and
    // whether this module has told the library of the class. The address of
    // the pair tells this class apart from any other class of the module.
    struct ClassIdentity {
        std::atomic<unsigned int> mMessageID{0};
        std::atomic<bool> mRegistered{false};
    };
};

// Base's identifier (GetClassMessageID is Base's) and Base's constructors;
// copies are made as T.
template <class T, class Base>
class MessageImpl : public Base {
    static_assert(std::is_base_of<Message, Base>::value,
                  "MessageImpl<T, Base>: Base must be a message class");

public:
    using Base::Base;

    Message* Clone() const override;
    boost::function<void()> CreateBroadcastCallback(
        const hesk::utility::ImmutableString& inStationID) const override;
};

namespace detail {

// The copies that MessageImpl of T makes of inMessage: a heap copy, a
// deferred-delivery callback.
template <class T>
Message* CloneAs(const T& inMessage);
template <class T>
boost::function<void()> BroadcastCallbackOf(const T& inMessage,
                                            const hesk::utility::ImmutableString& inStationID);

}  // namespace detail

// Adds no data and no behaviour; it marks heap copies by class.
template <class T>
class ClassWatcherTrackable {
};

// A heap copy of a T. Its memory comes from Vorn::Allocator, which is told the
// size of this class again when the copy is deleted through Message.
template <class T>
class DynamicallyAllocatedMessage : public T,
                                    public ClassWatcherTrackable<T>,
                                    private boost::noncopyable,
                                    public Allocated<DynamicallyAllocatedMessage<T>> {
public:
    explicit DynamicallyAllocatedMessage(const T& inSource) : T(inSource) {}
    using Allocated<DynamicallyAllocatedMessage<T>>::operator new;
    using Allocated<DynamicallyAllocatedMessage<T>>::operator delete;
};

// The immutable state of a deferred-delivery callback: a copy of the message
// and of the station identifier, shared by every copy of the callback.
template <class T>
class MessageCallbackImpl {
public:
    MessageCallbackImpl(const T& inMessage, const hesk::utility::ImmutableString& inStationID)
        : mMessage(inMessage), mStationID(inStationID)
    {
    }
    MessageCallbackImpl(const MessageCallbackImpl&) = delete;
    MessageCallbackImpl& operator=(const MessageCallbackImpl&) = delete;

    // Broadcasts the copy to the station, looked up now. Delivers only when
    // called on the main thread.
    static void BroadcastPostedMessage(const boost::shared_ptr<MessageCallbackImpl>& inCallback)
    {
        StationUtils::BroadcastMessage(inCallback->mStationID, inCallback->mMessage);
    }

private:
    T mMessage;
    hesk::utility::ImmutableString mStationID;
};

template <class T>
unsigned int MessageImpl<T, Message>::GetClassMessageID()
{
    // 0 means "not computed yet"; a name that hashes to 0 is hashed again on
    // every request, with the same result. Concurrent first requests store the
    // same value, so relaxed ordering is enough.
    static ClassIdentity sClassIdentity;
    unsigned int identifier = sClassIdentity.mMessageID.load(std::memory_order_relaxed);
    if (identifier == 0) {
        const char* typeName = typeid(T).name();
        identifier = HashMessageTypeNameToMessageID(typeName);
        sClassIdentity.mMessageID.store(identifier, std::memory_order_relaxed);
        // Once per module, also for a name that hashes to 0: makes a collision
        // with another class of the process visible. Concurrent first requests
        // may each register; the library takes that for one class.
        if (!sClassIdentity.mRegistered.load(std::memory_order_relaxed)) {
            sClassIdentity.mRegistered.store(true, std::memory_order_relaxed);
            RegisterMessageClass(identifier, typeName, &sClassIdentity);
        }
    }
    return identifier;
}

template <class T>
Message* MessageImpl<T, Message>::Clone() const
{
    return detail::CloneAs(static_cast<const T&>(*this));
}

template <class T>
boost::function<void()> MessageImpl<T, Message>::CreateBroadcastCallback(
    const hesk::utility::ImmutableString& inStationID) const
{
    return detail::BroadcastCallbackOf(static_cast<const T&>(*this), inStationID);
}

template <class T, class Base>
Message* MessageImpl<T, Base>::Clone() const
{
    return detail::CloneAs(static_cast<const T&>(*this));
}

template <class T, class Base>
boost::function<void()> MessageImpl<T, Base>::CreateBroadcastCallback(
    const hesk::utility::ImmutableString& inStationID) const
{
    return detail::BroadcastCallbackOf(static_cast<const T&>(*this), inStationID);
}

namespace detail {

// A copy made as T is whole when inMessage is a T or a heap copy of one;
// otherwise its class derives from T without MessageImpl of its own, and what
// that class adds is lost. The check costs one comparison of type information
// in the usual case.
template <class T>
void ReportIfCopyIsPartial(const T& inMessage, const char* inFunction)
{
    const std::type_info& type = typeid(inMessage);
    if (type != typeid(T) && type != typeid(DynamicallyAllocatedMessage<T>)) {
        ReportPartialMessageCopy(type.name(), typeid(T).name(), inFunction);
    }
}

template <class T>
Message* CloneAs(const T& inMessage)
{
    ReportIfCopyIsPartial(inMessage, "Vorn::MessageImpl::Clone");
    // The allocation function does not throw: on exhaustion the new-expression
    // yields null and constructs nothing.
    return new DynamicallyAllocatedMessage<T>(inMessage);
}

template <class T>
boost::function<void()> BroadcastCallbackOf(const T& inMessage,
                                            const hesk::utility::ImmutableString& inStationID)
{
    ReportIfCopyIsPartial(inMessage, "Vorn::MessageImpl::CreateBroadcastCallback");
    using State = MessageCallbackImpl<T>;
    // One small block holds the reference counts and the state; the bound
    // object (a function pointer and a shared pointer) fits inside the
    // boost::function, which therefore allocates nothing of its own.
    boost::shared_ptr<State> state = boost::allocate_shared<State>(
        hesk::utility::SmallBlockAllocator::STLAllocator<State>(), inMessage, inStationID);
    auto bound = boost::bind(&State::BroadcastPostedMessage, state);
    static_assert(
        boost::detail::function::function_allows_small_object_optimization<decltype(bound)>::value,
        "the bound callback must fit inside boost::function");
    return boost::function<void()>(std::move(bound));
}

}  // namespace detail

}  // namespace Vorn
