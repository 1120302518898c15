// VornMessaging/Message.h: the base of every message.
//
//   HashMessageTypeNameToMessageID   the 32-bit identifier of a type name.
//   Message                          the abstract message; carries the
//                                    identifier of its class.
//
// Message classes derive from MessageImpl<T>, or MessageImpl<T, Base> for a
// class derived from another message class (VornMessaging/MessageImpl.h),
// never from Message directly. Messages cross every interface of the library
// by const reference: the library lends a message to listeners for the length
// of one call and copies it only when it must deliver it later.
#pragma once

#include <boost/function.hpp>

#include "VornMessaging/Export.h"
#include "hesk/utility/ImmutableString.h"

namespace Vorn {

// h = h * 5 + b over the bytes of inTypeName, each taken as a signed 8-bit
// value, modulo 2^32; the empty string gives 0. A pure function of the bytes.
// Precondition: inTypeName is not null (unchecked).
VORN_MESSAGING_API unsigned int HashMessageTypeNameToMessageID(const char* inTypeName);

// Called by MessageImpl<T> the first time a module computes the identifier of
// T, with T's mangled type name and the address of an object that the module
// keeps for T alone (inClassKey). Receivers tell message classes apart by the
// identifier alone, so when another class of the process already has this
// identifier, a contract violation naming both classes is reported (the call
// then returns; the identifiers stay as they are). Another class can also
// bring the same name: classes in unnamed namespaces of two source files are
// spelled alike, yet are two classes, and are reported too. The same class
// registered from several modules is one class and is never reported.
// Threads: any thread.
VORN_MESSAGING_API void RegisterMessageClass(unsigned int inMessageID, const char* inTypeName,
                                             const void* inClassKey);

// Called by MessageImpl<T> when it is asked to copy a message whose class
// (inMessageClass, a mangled name) derives from T (inCopiedClass) without
// MessageImpl of its own, so that the copy can only be a T: reports a contract
// violation from inFunction naming both classes. The caller then makes the
// copy as a T. Threads: any thread.
VORN_MESSAGING_API void ReportPartialMessageCopy(const char* inMessageClass,
                                                 const char* inCopiedClass, const char* inFunction);

class VORN_MESSAGING_API Message {
public:
    explicit Message(const unsigned int& inMessageID) : mMessageID(inMessageID) {}
    Message(const Message& inOther) = default;

    virtual ~Message();

    // A heap copy of this message, owned by the caller and destroyed with
    // delete; null when the foundation allocator has no memory.
    virtual Message* Clone() const = 0;

    // A callback that, each time it runs, broadcasts a copy of this message
    // (taken now) to the station inStationID through
    // StationUtils::BroadcastMessage. Never empty. Threads: any thread; the
    // callback may be copied, run and destroyed on any thread, and delivers
    // only when run on the main thread.
    virtual boost::function<void()> CreateBroadcastCallback(
        const hesk::utility::ImmutableString& inStationID) const = 0;

    // The identifier of the message's class; receivers compare it with
    // MessageImpl<X>::GetClassMessageID() before downcasting.
    unsigned int GetMessageID() const { return mMessageID; }

protected:
    // A message is assigned as its own class (the assignment of a message
    // class T reaches this one), never through Message: assigning a message of
    // another class through the base would change the identifier, which is
    // fixed from construction to destruction. The identifier is left alone.
    Message& operator=(const Message&) { return *this; }

private:
    const unsigned int mMessageID;
};

}  // namespace Vorn
