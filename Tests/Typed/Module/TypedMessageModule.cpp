/*
 * Makes heap messages that the caller owns, built directly or through Clone, including one whose
 * class code outside this source file cannot name.
 */
#include "TypedMessageModule.h"

namespace TypedTest {

namespace {
class ModulePrivateMemo : public Vorn::MessageImpl<ModulePrivateMemo> {};
}  // namespace

std::unique_ptr<Vorn::Message> MakeSharedNoteInModule(int inValue)
{
    auto note = std::make_unique<ModuleSharedNote>();
    note->mValue = inValue;
    return note;
}

std::unique_ptr<Vorn::Message> CloneSharedNoteInModule(int inValue)
{
    ModuleSharedNote note;
    note.mValue = inValue;
    // The local note dies on return; only its heap copy leaves.
    return std::unique_ptr<Vorn::Message>(note.Clone());
}

std::unique_ptr<Vorn::Message> MakePrivateMemoInModule()
{
    return std::make_unique<ModulePrivateMemo>();
}

}  // namespace TypedTest
