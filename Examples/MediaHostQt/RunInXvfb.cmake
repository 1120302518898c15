# Runs the desktop demonstration on a fresh Xvfb server through to the end of
# its scenario and checks what it reports and the screenshot it saves.
if(NOT MEDIA_HOST_QT OR NOT SCREENSHOT)
  message(FATAL_ERROR "MEDIA_HOST_QT and SCREENSHOT must be set")
endif()
if(NOT XVFB_RUN)
  message(FATAL_ERROR "xvfb-run was not found: install xvfb and xauth "
                      "(scripts/install-dependencies.sh does)")
endif()
file(REMOVE ${SCREENSHOT})
# xcb, not the offscreen platform: a real X server with a real window.
set(ENV{QT_QPA_PLATFORM} xcb)
# Qt wants a private runtime folder; a test run may have none.
get_filename_component(folder ${SCREENSHOT} DIRECTORY)
set(runtime ${folder}/runtime)
file(MAKE_DIRECTORY ${runtime})
file(CHMOD ${runtime} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(ENV{XDG_RUNTIME_DIR} ${runtime})
execute_process(COMMAND ${XVFB_RUN} --auto-servernum "--server-args=-screen 0 1280x960x24"
                        ${MEDIA_HOST_QT} --clips 8 --threads 3 --autorun --quit
                        --screenshot ${SCREENSHOT}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors
                TIMEOUT 50)
message("${output}${errors}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "MediaHostQt exited with ${result}")
endif()
foreach(expected
    "8 clips on 3 threads; 80 progress messages posted and shown; 8 calls run"
    "1 locate request relayed to the inspector; 1 autosave"
    "All clips at 100 %; the counters add up\\.")
  if(NOT output MATCHES "${expected}")
    message(FATAL_ERROR "the demonstration's report lacks '${expected}'")
  endif()
endforeach()
if(output MATCHES "MISMATCH")
  message(FATAL_ERROR "the demonstration reported a mismatch")
endif()
# A PNG of the whole window, not an empty picture.
file(READ ${SCREENSHOT} header LIMIT 8 HEX)
file(SIZE ${SCREENSHOT} bytes)
if(NOT header STREQUAL "89504e470d0a1a0a" OR bytes LESS 20000)
  message(FATAL_ERROR "no screenshot of the window in ${SCREENSHOT} (${bytes} bytes)")
endif()
message("Screenshot: ${SCREENSHOT}")
