// VornMessaging/PredefinedStations.h: the station identifiers of the library.
//
// The ten kStation_ identifiers are registered by Messaging::Initialize (each
// gets a plain Station on first use) until the final Messaging::Terminate.
// kNoStation is empty and names no station. The constants exist while the
// library is loaded, and stay while the process exits: a thread may still
// use them then.
#pragma once

#include "VornMessaging/Export.h"
#include "hesk/utility/ImmutableString.h"

namespace Vorn {

VORN_MESSAGING_API extern const hesk::utility::ImmutableString& kNoStation;
VORN_MESSAGING_API extern const hesk::utility::ImmutableString& kStation_Idle;    // "vorn.idle"
VORN_MESSAGING_API extern const hesk::utility::ImmutableString& kStation_Repeat;  // "vorn.repeat"
VORN_MESSAGING_API extern const hesk::utility::ImmutableString&
    kStation_AppSuspend;  // "vorn.app.suspend"
VORN_MESSAGING_API extern const hesk::utility::ImmutableString&
    kStation_AppResume;  // "vorn.app.resume"
VORN_MESSAGING_API extern const hesk::utility::ImmutableString&
    kStation_AboutDialog;  // "vorn.aboutdialog"
VORN_MESSAGING_API extern const hesk::utility::ImmutableString&
    kStation_DirectoryChange;  // "vorn.directorychange"
VORN_MESSAGING_API extern const hesk::utility::ImmutableString&
    kStation_PanicSave;  // "vorn.app.panic.save"
VORN_MESSAGING_API extern const hesk::utility::ImmutableString&
    kStation_StatusBar;  // "vorn.app.status.bar"
VORN_MESSAGING_API extern const hesk::utility::ImmutableString&
    kStation_ColorPicker;  // "vorn.app.color.picker"
VORN_MESSAGING_API extern const hesk::utility::ImmutableString&
    kStation_LocateClip;  // "vorn.app.locate.clip"

}  // namespace Vorn
