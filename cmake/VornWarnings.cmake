# Every target of the project compiles with the same strict warning set; a
# warning is an error unless VORN_WARNINGS_AS_ERRORS is off (the default when
# the project is built inside another one, whose compiler may warn more).
# Clang also checks the locks' thread-safety annotations (hesk/config/
# ThreadSafety.h): what each lock guards and where it must be held.
function(vorn_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>
    $<$<BOOL:${VORN_WARNINGS_AS_ERRORS}>:-Werror>)
endfunction()
