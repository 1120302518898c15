// VornMessaging/Subscription.h: typed subscriptions to broadcasters and stations.
//
//   Subscribe<Ms...>(target, handler)            a handler for message classes Ms.
//   Subscribe<Ms...>(target, handler, owner)     the same, while owner lives.
//   Subscribe(target, &Class::Method, object)    a member function.
//   Subscription                                 the registration; ends with it.
//
//   Vorn::Subscription volume = Vorn::Subscribe(
//       Vorn::kStation_StatusBar, [](const VolumeChanged& inMessage) { Show(inMessage.mVolume); });
//
// A target is a Broadcaster (a Station object among them) or a station
// identifier, reached through StationUtils. The handler is a function object,
// a lambda or a function pointer that takes a const reference to a message
// class; its message class is taken from its argument, or listed when it
// handles several (Subscribe<A, B>(target, handler), with a generic lambda or
// an overloaded function object). It receives only messages of those classes
// (MessageCast), each as the first class of the list that the message is;
// others are ignored.
//
// Ownership: the subscription owns the handler (a copy of it, or the object
// moved in). It holds neither the target nor an object whose member function
// it calls: a raw object pointer must outlive the subscription; an owner given
// as std::shared_ptr, std::weak_ptr, boost::shared_ptr or boost::weak_ptr is
// held weakly and locked for each delivery, so that once it has died the
// handler is not called any more (the registration itself stays until the
// subscription ends). The handler is destroyed once the subscription has
// ended and no delivery to it is running: never while it runs. An object that
// subscribes its own members keeps the subscriptions in a Subscriptions
// member ended first thing in its destructor (VornMessaging/Subscriptions.h).
//
// Threads: subscribe, disconnect and destroy on any thread, one thread at a
// time for one Subscription object. Handlers run on the main thread only. A
// disconnect (or destruction) on another thread while the main thread is
// delivering to the handler waits until that delivery has ended, like
// Broadcaster::RemoveListener; on the main thread it never waits.
//
// During delivery: a handler may disconnect or destroy its own subscription,
// or any other; the handler in progress finishes normally and is destroyed
// when it returns. It is not called again.
//
// Targets: a broadcaster may be destroyed before its subscriptions (they then
// find it gone), also while one of them disconnects, but not while one of
// them subscribes. A disconnect reaches the station that it was registered
// with, also one that the registry has disposed of since (and one that has
// another registered under its identifier). A station identifier that is not
// registered gets nothing registered, without a report, as with
// StationUtils::AddListener: the subscription is not connected (IsConnected()
// false), its handler is never called, and a station registered later under it
// does not take it up. A station that the registry destroys (DisposeStation,
// Terminate) drops the subscription's registration with it.
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/smart_ptr/enable_shared_from_this.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>
#include <boost/weak_ptr.hpp>

#include "VornMessaging/Export.h"
#include "VornMessaging/Listener.h"
#include "VornMessaging/MessageCast.h"
#include "hesk/utility/ImmutableString.h"

namespace Vorn {

class Broadcaster;
class Message;

namespace detail {

// The owner that a subscription tracks, held weakly. Empty: none is tracked.
class TrackedOwner {
public:
    TrackedOwner() noexcept = default;
    template <class T>
    explicit TrackedOwner(const std::shared_ptr<T>& inOwner) : mStdOwner(inOwner), mTracks(true)
    {
    }
    template <class T>
    explicit TrackedOwner(const std::weak_ptr<T>& inOwner) : mStdOwner(inOwner), mTracks(true)
    {
    }
    template <class T>
    explicit TrackedOwner(const boost::shared_ptr<T>& inOwner) : mBoostOwner(inOwner), mTracks(true)
    {
    }
    template <class T>
    explicit TrackedOwner(const boost::weak_ptr<T>& inOwner) : mBoostOwner(inOwner), mTracks(true)
    {
    }

    // Strong references to the owner for the length of one delivery.
    struct Held {
        std::shared_ptr<const void> mStdOwner;
        boost::shared_ptr<const void> mBoostOwner;
    };

    // False once the owner has died; otherwise outHeld keeps it alive.
    bool Lock(Held& outHeld) const
    {
        if (!mTracks) {
            return true;
        }
        outHeld.mStdOwner = mStdOwner.lock();
        outHeld.mBoostOwner = mBoostOwner.lock();
        return outHeld.mStdOwner != nullptr || outHeld.mBoostOwner != nullptr;
    }

private:
    std::weak_ptr<const void> mStdOwner;
    boost::weak_ptr<const void> mBoostOwner;
    bool mTracks = false;
};

// The listener that a Subscription registers by raw pointer. Owned by
// boost::shared_ptr: the subscription holds one reference and every delivery
// in progress another, so that the handler outlives each delivery to it.
class VORN_MESSAGING_API SubscriptionListener
    : public Listener,
      public boost::enable_shared_from_this<SubscriptionListener> {
public:
    explicit SubscriptionListener(TrackedOwner inOwner);
    ~SubscriptionListener() override;
    SubscriptionListener(const SubscriptionListener&) = delete;
    SubscriptionListener& operator=(const SubscriptionListener&) = delete;

    void ListenToMessage(const Message& inMessage) final;

protected:
    // Hands inMessage to the handler when it is of one of its classes.
    virtual void Deliver(const Message& inMessage) = 0;

private:
    const TrackedOwner mOwner;
};

template <class Function, class... Messages>
class HandlerListener final : public SubscriptionListener {
public:
    template <class F>
    HandlerListener(F&& inFunction, TrackedOwner inOwner)
        : SubscriptionListener(std::move(inOwner)), mFunction(std::forward<F>(inFunction))
    {
    }

private:
    void Deliver(const Message& inMessage) override { (DeliverAs<Messages>(inMessage) || ...); }

    template <class M>
    bool DeliverAs(const Message& inMessage)
    {
        const M* message = MessageCast<M>(inMessage);
        if (message == nullptr) {
            return false;
        }
        mFunction(*message);
        return true;
    }

    Function mFunction;
};

// A member function bound to its object; called only while the object lives.
template <class Object, class Method>
struct MemberCall {
    template <class M>
    auto operator()(const M& inMessage) const
        -> decltype((std::declval<Object*>()->*std::declval<Method>())(inMessage), void())
    {
        (mObject->*mMethod)(inMessage);
    }

    Object* mObject;
    Method mMethod;
};

// The parameters of a member function or of a function object's call
// operator: how many it takes, and the first (void when it takes none).
// kKnown is false for anything else (a generic lambda, an overloaded call
// operator), whose parameters cannot be told.
template <class... Parameters>
struct ParameterList {
    static constexpr bool kKnown = true;
    static constexpr std::size_t kCount = sizeof...(Parameters);
    using First = std::decay_t<std::tuple_element_t<0, std::tuple<Parameters..., void>>>;
};
template <class Method>
struct MethodTraits {
    static constexpr bool kKnown = false;
    static constexpr std::size_t kCount = 0;
    using First = void;
};
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...)> : ParameterList<A...> {
};
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...) const> : ParameterList<A...> {
};
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...) noexcept> : ParameterList<A...> {
};
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...) const noexcept> : ParameterList<A...> {
};

// The same for any handler: a function object (through its call operator)
// or a function pointer.
template <class F, class = void>
struct HandlerTraits : MethodTraits<void> {
};
template <class F>
struct HandlerTraits<F, std::void_t<decltype(&F::operator())>>
    : MethodTraits<decltype(&F::operator())> {
};
template <class R, class... A>
struct HandlerTraits<R (*)(A...), void> : ParameterList<A...> {
};
template <class R, class... A>
struct HandlerTraits<R (*)(A...) noexcept, void> : ParameterList<A...> {
};

// What can be tracked as an owner, and the object it leads to now.
template <class O>
struct OwnerTraits {
    static constexpr bool kTrackable = false;
};
template <class T>
struct OwnerTraits<std::shared_ptr<T>> {
    static constexpr bool kTrackable = true;
    static T* Get(const std::shared_ptr<T>& inOwner) { return inOwner.get(); }
};
template <class T>
struct OwnerTraits<std::weak_ptr<T>> {
    static constexpr bool kTrackable = true;
    static T* Get(const std::weak_ptr<T>& inOwner) { return inOwner.lock().get(); }
};
template <class T>
struct OwnerTraits<boost::shared_ptr<T>> {
    static constexpr bool kTrackable = true;
    static T* Get(const boost::shared_ptr<T>& inOwner) { return inOwner.get(); }
};
template <class T>
struct OwnerTraits<boost::weak_ptr<T>> {
    static constexpr bool kTrackable = true;
    static T* Get(const boost::weak_ptr<T>& inOwner) { return inOwner.lock().get(); }
};

}  // namespace detail

class VORN_MESSAGING_API Subscription {
public:
    // Where a subscription listens: a broadcaster (a Station object too), or
    // a station identifier.
    class Target {
    public:
        // Implicit, so that Subscribe takes either kind as it stands.
        Target(Broadcaster& inBroadcaster) noexcept : mBroadcaster(&inBroadcaster) {}
        Target(const hesk::utility::ImmutableString& inStationID) noexcept
            : mBroadcaster(nullptr), mStationID(inStationID)
        {
        }

    private:
        friend class Subscription;
        Broadcaster* mBroadcaster;
        hesk::utility::ImmutableString mStationID;
    };

    // Subscribed to nothing.
    Subscription() noexcept;
    // Registers inListener with the target (used by Subscribe). Lets
    // std::bad_alloc of the registration pass; nothing is registered then.
    // Precondition (unchecked): inListener is not null and registered nowhere.
    Subscription(Target inTarget, boost::shared_ptr<detail::SubscriptionListener> inListener);

    // The subscription moves; inOther is left subscribed to nothing.
    Subscription(Subscription&& inOther) noexcept;
    // Ends this subscription (as Disconnect), then takes over inOther's.
    Subscription& operator=(Subscription&& inOther);
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Disconnect. A failure of the removal (std::bad_alloc) cannot leave a
    // destructor: it ends the program, as it does in ~Listener.
    ~Subscription();

    // Ends the subscription: the handler is not called again once this
    // returns, and is destroyed now, or by the delivery to it in progress on
    // this thread's stack when it returns. On a thread other than the main
    // thread, waits until a delivery to the handler in progress on the main
    // thread has ended. Nothing when subscribed to nothing. Lets std::bad_alloc
    // of the removal pass, still subscribed.
    void Disconnect();

    // True from Subscribe until Disconnect, destruction or a move away. False
    // from the start for a station identifier that no station is registered
    // under (nothing was registered, and the handler has been destroyed).
    bool IsConnected() const noexcept { return mListener != nullptr; }

private:
    boost::shared_ptr<detail::SubscriptionListener> mListener;
    // The target: a broadcaster, else the station identifier.
    Broadcaster* mBroadcaster;
    hesk::utility::ImmutableString mStationID;
};

namespace detail {

// Each check of a subscription's types is a static_assert in a branch of its
// own that returns at once, so that a mistake gives one error, which names
// it, and no follow-on errors from instantiating what cannot work.
template <class... Messages, class Function>
Subscription MakeSubscription(Subscription::Target inTarget, Function&& inFunction,
                              TrackedOwner inOwner)
{
    using F = std::decay_t<Function>;
    if constexpr (sizeof...(Messages) == 0) {
        using Handler = HandlerTraits<F>;
        if constexpr (!Handler::kKnown) {
            static_assert(Handler::kKnown,
                          "Subscribe: the handler's message class cannot be deduced from a "
                          "generic or overloaded call operator; list the classes, as in "
                          "Subscribe<A, B>(target, handler)");
            return Subscription();
        } else if constexpr (Handler::kCount != 1) {
            static_assert(Handler::kCount == 1,
                          "Subscribe: the handler must take exactly one parameter, a const "
                          "reference to a message class (const A&); bind any other values "
                          "into the handler (a lambda's capture)");
            return Subscription();
        } else {
            return MakeSubscription<typename Handler::First>(
                std::move(inTarget), std::forward<Function>(inFunction), std::move(inOwner));
        }
    } else if constexpr (!(std::is_base_of<Message, Messages>::value && ...)) {
        static_assert((std::is_base_of<Message, Messages>::value && ...),
                      "Subscribe: the handler's parameter, and every class listed, must be a "
                      "message class (derived from Vorn::MessageImpl<itself>)");
        return Subscription();
    } else if constexpr ((std::is_same<Message, Messages>::value || ...)) {
        static_assert(!(std::is_same<Message, Messages>::value || ...),
                      "Subscribe: subscribe to message classes, not to Vorn::Message (a Listener "
                      "receives every message)");
        return Subscription();
    } else if constexpr (!(std::is_invocable<F&, const Messages&>::value && ...)) {
        static_assert((std::is_invocable<F&, const Messages&>::value && ...),
                      "Subscribe: the handler must be callable with one argument, a const "
                      "reference to each message class (take const A&, not A&)");
        return Subscription();
    } else {
        return Subscription(std::move(inTarget),
                            boost::make_shared<HandlerListener<F, Messages...>>(
                                std::forward<Function>(inFunction), std::move(inOwner)));
    }
}

}  // namespace detail

// Subscribes inHandler (a function object, lambda or function pointer) to
// the message classes Messages, or to the class of its argument when none is
// listed. The result is the subscription: dropped at once, it ends at once.
template <class... Messages, class Handler>
[[nodiscard]] Subscription Subscribe(Subscription::Target inTarget, Handler&& inHandler)
{
    if constexpr (std::is_member_function_pointer<std::decay_t<Handler>>::value) {
        static_assert(!std::is_member_function_pointer<std::decay_t<Handler>>::value,
                      "Subscribe: a member function needs its object, as in Subscribe(target, "
                      "&Class::Method, object)");
        return Subscription();
    } else {
        return detail::MakeSubscription<Messages...>(
            std::move(inTarget), std::forward<Handler>(inHandler), detail::TrackedOwner());
    }
}

// Two forms:
// - Subscribe(target, handler, owner): as above, but the handler is called
//   only while owner (a std:: or boost:: shared_ptr or weak_ptr) lives, and
//   with owner held for the length of each call.
// - Subscribe(target, &Class::Method, object): calls the member function on
//   object. A raw pointer is not tracked: the object must outlive the
//   subscription (Precondition, unchecked: not null). A std:: or boost::
//   shared_ptr or weak_ptr is tracked as an owner, as above.
template <class... Messages, class Handler, class Object>
[[nodiscard]] Subscription Subscribe(Subscription::Target inTarget, Handler&& inHandler,
                                     const Object& inObject)
{
    using H = std::decay_t<Handler>;
    if constexpr (std::is_member_function_pointer<H>::value) {
        using Method = detail::MethodTraits<H>;
        using Owner = detail::OwnerTraits<Object>;
        if constexpr (sizeof...(Messages) == 0 && Method::kCount != 1) {
            static_assert(Method::kCount == 1,
                          "Subscribe(target, &Class::Method, object): the member function must "
                          "take exactly one parameter, a const reference to a message class "
                          "(const A&)");
            return Subscription();
        } else if constexpr (std::is_pointer<Object>::value) {
            using Call = detail::MemberCall<std::remove_pointer_t<Object>, H>;
            if constexpr (sizeof...(Messages) == 0) {
                return detail::MakeSubscription<typename Method::First>(
                    std::move(inTarget), Call{inObject, inHandler}, detail::TrackedOwner());
            } else {
                return detail::MakeSubscription<Messages...>(
                    std::move(inTarget), Call{inObject, inHandler}, detail::TrackedOwner());
            }
        } else if constexpr (!Owner::kTrackable) {
            static_assert(Owner::kTrackable,
                          "Subscribe(target, &Class::Method, object): the object is a pointer, or "
                          "a std:: or boost:: shared_ptr or weak_ptr");
            return Subscription();
        } else {
            using Call =
                detail::MemberCall<std::remove_pointer_t<decltype(Owner::Get(inObject))>, H>;
            if constexpr (sizeof...(Messages) == 0) {
                return detail::MakeSubscription<typename Method::First>(
                    std::move(inTarget), Call{Owner::Get(inObject), inHandler},
                    detail::TrackedOwner(inObject));
            } else {
                return detail::MakeSubscription<Messages...>(std::move(inTarget),
                                                             Call{Owner::Get(inObject), inHandler},
                                                             detail::TrackedOwner(inObject));
            }
        }
    } else if constexpr (!detail::OwnerTraits<Object>::kTrackable) {
        static_assert(detail::OwnerTraits<Object>::kTrackable,
                      "Subscribe(target, handler, owner): the owner is a std:: or boost:: "
                      "shared_ptr or weak_ptr");
        return Subscription();
    } else {
        return detail::MakeSubscription<Messages...>(
            std::move(inTarget), std::forward<Handler>(inHandler), detail::TrackedOwner(inObject));
    }
}

}  // namespace Vorn
