# Sanitizer builds apply to every target, so that the platform libraries,
# the messaging library and the tests are instrumented alike.
#
# By default the small-block allocator hands its blocks straight to malloc in
# these builds, so that AddressSanitizer and LeakSanitizer see every block.
# VORN_SANITIZE_REAL_SMALL_BLOCKS=ON keeps the real allocator instead, so that
# the sanitizers check the allocator itself (its chunks, its thread caches and
# what it gives back).
option(VORN_SANITIZE_REAL_SMALL_BLOCKS
       "Sanitizer builds keep the real small-block allocator instead of malloc" OFF)
if(VORN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VORN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VORN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VORN_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(NOT VORN_SANITIZE STREQUAL "" AND NOT VORN_SANITIZE_REAL_SMALL_BLOCKS)
  add_compile_definitions(HESK_SMALL_BLOCKS_USE_MALLOC=1)
endif()
