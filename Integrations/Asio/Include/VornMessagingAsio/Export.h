// VornMessagingAsio/Export.h: the symbol visibility macro of VornMessagingAsio.
#pragma once

#define VORN_MESSAGING_ASIO_API __attribute__((visibility("default")))
