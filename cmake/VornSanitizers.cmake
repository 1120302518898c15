# Sanitizer builds apply to every target, so that the platform libraries,
# the messaging library and the tests are instrumented alike.
if(VORN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The small-block allocator hands its blocks straight to malloc here, so
  # that AddressSanitizer and LeakSanitizer see every block.
  add_compile_definitions(HESK_SMALL_BLOCKS_USE_MALLOC=1)
elseif(VORN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(HESK_SMALL_BLOCKS_USE_MALLOC=1)
elseif(NOT VORN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VORN_SANITIZE must be empty, 'address' or 'thread'")
endif()
