// hesk/Export.h: the symbol visibility macro of the hesk core runtime.
//
// The library is built with hidden visibility; HESK_API marks what it exports.
#pragma once

#define HESK_API __attribute__((visibility("default")))
