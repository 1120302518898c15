// VornMessaging/Subscriptions.h: the subscriptions of one object, ended
// together.
//
//   Subscriptions   keeps subscriptions (+= or Add) and ends all of them with
//                   DisconnectAll, or when it is destroyed.
//
// The safe way for an object to subscribe its own members:
//
//   class Panel {
//   public:
//       explicit Panel(Vorn::Broadcaster& inTransport)
//       {
//           mSubscriptions += Vorn::Subscribe(inTransport, &Panel::OnPlay, this);
//       }
//       ~Panel() { mSubscriptions.DisconnectAll(); }  // first, before anything else goes
//       ...
//   private:
//       Vorn::Subscriptions mSubscriptions;
//       std::string mTitle;  // used by OnPlay
//   };
//
// Why first thing in the destructor: an object destroyed on a worker thread
// while the main thread runs one of its handlers loses its destructor body's
// work and its members (in reverse order of declaration) before a member
// subscription ends, and the handler goes on using them. DisconnectAll, the
// destructor's first statement, waits for that handler to return while all
// of the object is still whole; a subscription kept anywhere else does not.
// An object held by shared_ptr can instead be given to Subscribe as the owner
// (Subscribe(target, &Panel::OnPlay, sharedPanel)): each delivery holds it,
// so it cannot be destroyed during one.
//
// Threads: as Subscription: any thread, one thread at a time for one
// Subscriptions object. DisconnectAll on a thread other than the main thread
// waits for a delivery in progress to any of its handlers; on the main thread
// (inside one of its own handlers too) it never waits.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "VornMessaging/Subscription.h"

namespace Vorn {

class Subscriptions {
public:
    Subscriptions() = default;
    Subscriptions(Subscriptions&&) noexcept = default;
    // Ends this object's subscriptions (as DisconnectAll), then takes over
    // inOther's.
    Subscriptions& operator=(Subscriptions&& inOther)
    {
        if (this != &inOther) {
            DisconnectAll();
            mSubscriptions = std::move(inOther.mSubscriptions);
        }
        return *this;
    }
    Subscriptions(const Subscriptions&) = delete;
    Subscriptions& operator=(const Subscriptions&) = delete;
    ~Subscriptions() { DisconnectAll(); }

    // Keeps inSubscription until DisconnectAll. Lets std::bad_alloc pass; the
    // subscription then ends.
    Subscriptions& operator+=(Subscription&& inSubscription)
    {
        mSubscriptions.push_back(std::move(inSubscription));
        return *this;
    }
    void Add(Subscription&& inSubscription) { *this += std::move(inSubscription); }

    // Ends every subscription kept, newest first: when it returns, none of
    // their handlers runs or will run (see Subscription::Disconnect). The
    // object is empty afterwards and may keep new subscriptions. A removal
    // that fails (std::bad_alloc) leaves the call, and the subscriptions not
    // yet ended are destroyed on the way out, as ~Subscription ends them.
    void DisconnectAll()
    {
        // Taken out first: a handler that its own disconnect lets finish on
        // this thread's stack finds this object already empty.
        std::vector<Subscription> ending = std::move(mSubscriptions);
        mSubscriptions.clear();
        while (!ending.empty()) {
            ending.back().Disconnect();
            ending.pop_back();
        }
    }

    // How many subscriptions are kept, connected or not.
    std::size_t Size() const noexcept { return mSubscriptions.size(); }
    bool Empty() const noexcept { return mSubscriptions.empty(); }

private:
    std::vector<Subscription> mSubscriptions;
};

}  // namespace Vorn
