// VornMessaging/Export.h: the symbol visibility macro of VornMessaging.
#pragma once

#define VORN_MESSAGING_API __attribute__((visibility("default")))
