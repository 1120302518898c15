// VornMessaging.h: the whole public interface of VornMessaging.
#pragma once

#include "VornMessaging/Broadcaster.h"
#include "VornMessaging/Export.h"
#include "VornMessaging/IdleCountdownTimer.h"
#include "VornMessaging/IdleMessages.h"
#include "VornMessaging/Listener.h"
#include "VornMessaging/ListenerRecord.h"
#include "VornMessaging/MainThreadCalls.h"
#include "VornMessaging/Message.h"
#include "VornMessaging/MessageImpl.h"
#include "VornMessaging/Messaging.h"
#include "VornMessaging/PredefinedStations.h"
#include "VornMessaging/RingDeque.h"
#include "VornMessaging/SafeListener.h"
#include "VornMessaging/Station.h"
#include "VornMessaging/StationRegistry.h"
#include "VornMessaging/StationUtils.h"
