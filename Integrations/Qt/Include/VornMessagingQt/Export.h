// VornMessagingQt/Export.h: the symbol visibility macro of VornMessagingQt.
#pragma once

#define VORN_MESSAGING_QT_API __attribute__((visibility("default")))
