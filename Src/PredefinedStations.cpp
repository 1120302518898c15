#include "VornMessaging/PredefinedStations.h"

namespace Vorn {

using hesk::utility::ImmutableString;

// Built when the library is loaded, before any exported function can run.
const ImmutableString kNoStation = ImmutableString::CreateStatic("");
const ImmutableString kStation_Idle = ImmutableString::CreateStatic("vorn.idle");
const ImmutableString kStation_Repeat = ImmutableString::CreateStatic("vorn.repeat");
const ImmutableString kStation_AppSuspend = ImmutableString::CreateStatic("vorn.app.suspend");
const ImmutableString kStation_AppResume = ImmutableString::CreateStatic("vorn.app.resume");
const ImmutableString kStation_AboutDialog = ImmutableString::CreateStatic("vorn.aboutdialog");
const ImmutableString kStation_DirectoryChange =
    ImmutableString::CreateStatic("vorn.directorychange");
const ImmutableString kStation_PanicSave = ImmutableString::CreateStatic("vorn.app.panic.save");
const ImmutableString kStation_StatusBar = ImmutableString::CreateStatic("vorn.app.status.bar");
const ImmutableString kStation_ColorPicker = ImmutableString::CreateStatic("vorn.app.color.picker");
const ImmutableString kStation_LocateClip = ImmutableString::CreateStatic("vorn.app.locate.clip");

}  // namespace Vorn
