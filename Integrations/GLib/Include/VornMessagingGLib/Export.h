// VornMessagingGLib/Export.h: the symbol visibility macro of VornMessagingGLib.
#pragma once

#define VORN_MESSAGING_GLIB_API __attribute__((visibility("default")))
