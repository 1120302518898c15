// VornFoundation/Export.h: the symbol visibility macro of VornFoundation.
#pragma once

#define VORN_FOUNDATION_API __attribute__((visibility("default")))
