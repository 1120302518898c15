// Messages made inside the TypedMessageModule library, each module with its
// own instantiation of the message templates and its own type information.
#pragma once

#include <memory>

#include "VornMessaging.h"

namespace TypedTest {

// A class that the test program and the module share.
class ModuleSharedNote : public Vorn::MessageImpl<ModuleSharedNote> {
public:
    int mValue = 0;
};

// A ModuleSharedNote with inValue, made in the module.
__attribute__((visibility("default"))) std::unique_ptr<Vorn::Message> MakeSharedNoteInModule(
    int inValue);
// Its heap copy, made by the module's Clone.
__attribute__((visibility("default"))) std::unique_ptr<Vorn::Message> CloneSharedNoteInModule(
    int inValue);
// A message of the module's own TypedTest::(unnamed)::ModulePrivateMemo, a
// class that the test program spells alike.
__attribute__((visibility("default"))) std::unique_ptr<Vorn::Message> MakePrivateMemoInModule();

}  // namespace TypedTest
