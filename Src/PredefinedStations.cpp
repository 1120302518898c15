#include "VornMessaging/PredefinedStations.h"

#include "hesk/config/ModuleTeardown.h"

namespace Vorn {

namespace {

using hesk::utility::ImmutableString;

// A constant that process exit leaves alone, for the threads that still post
// to it then; its text is given back when the library is unloaded.
using StationIDConstant = hesk::config::KeptAtExit<ImmutableString>;

// Built when the library is loaded, before any exported function can run.
StationIDConstant sNoStation(ImmutableString::CreateStatic(""));
StationIDConstant sIdle(ImmutableString::CreateStatic("vorn.idle"));
StationIDConstant sRepeat(ImmutableString::CreateStatic("vorn.repeat"));
StationIDConstant sAppSuspend(ImmutableString::CreateStatic("vorn.app.suspend"));
StationIDConstant sAppResume(ImmutableString::CreateStatic("vorn.app.resume"));
StationIDConstant sAboutDialog(ImmutableString::CreateStatic("vorn.aboutdialog"));
StationIDConstant sDirectoryChange(ImmutableString::CreateStatic("vorn.directorychange"));
StationIDConstant sPanicSave(ImmutableString::CreateStatic("vorn.app.panic.save"));
StationIDConstant sStatusBar(ImmutableString::CreateStatic("vorn.app.status.bar"));
StationIDConstant sColorPicker(ImmutableString::CreateStatic("vorn.app.color.picker"));
StationIDConstant sLocateClip(ImmutableString::CreateStatic("vorn.app.locate.clip"));

}  // namespace

const ImmutableString& kNoStation = sNoStation.Get();
const ImmutableString& kStation_Idle = sIdle.Get();
const ImmutableString& kStation_Repeat = sRepeat.Get();
const ImmutableString& kStation_AppSuspend = sAppSuspend.Get();
const ImmutableString& kStation_AppResume = sAppResume.Get();
const ImmutableString& kStation_AboutDialog = sAboutDialog.Get();
const ImmutableString& kStation_DirectoryChange = sDirectoryChange.Get();
const ImmutableString& kStation_PanicSave = sPanicSave.Get();
const ImmutableString& kStation_StatusBar = sStatusBar.Get();
const ImmutableString& kStation_ColorPicker = sColorPicker.Get();
const ImmutableString& kStation_LocateClip = sLocateClip.Get();

}  // namespace Vorn
