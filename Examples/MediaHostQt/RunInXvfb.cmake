# Runs the desktop demonstration on a fresh Xvfb server: once closed in the
# middle of the import, once through to the end of its scenario, whose report
# and screenshot it checks.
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
# Under AddressSanitizer, what D-Bus and the platform plugins that Qt loads
# keep until exit is reported as leaked; the library's own leaks are the unit
# tests' business. Memory errors still stop the program.
if(DEFINED ENV{ASAN_OPTIONS})
  set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:detect_leaks=0")
endif()
# Under ThreadSanitizer, Qt's own threads (see QtThreads.tsan).
if(DEFINED ENV{TSAN_OPTIONS})
  set(ENV{TSAN_OPTIONS} "$ENV{TSAN_OPTIONS}:suppressions=${CMAKE_CURRENT_LIST_DIR}/QtThreads.tsan")
endif()
function(run_demonstration)
  execute_process(COMMAND ${XVFB_RUN} --auto-servernum "--server-args=-screen 0 1280x960x24"
                          ${MEDIA_HOST_QT} ${ARGN}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors
                  TIMEOUT 50)
  message("${output}${errors}")
  if(NOT result EQUAL 0)
    string(JOIN " " arguments ${ARGN})
    message(FATAL_ERROR "MediaHostQt ${arguments} exited with ${result}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

# The user closes the window in the middle of the import: the program stops
# its threads, runs what they queued while the window exists, and exits 0.
run_demonstration(--clips 40 --threads 2 --autorun --close-after 900)
if(NOT output MATCHES "closed with ([0-9]+) of 40 clips imported")
  message(FATAL_ERROR "the demonstration did not say how far the import had come")
endif()
if(CMAKE_MATCH_1 EQUAL 40)
  message(FATAL_ERROR "the import was not interrupted: the window closed too late")
endif()

run_demonstration(--clips 8 --threads 3 --autorun --quit --screenshot ${SCREENSHOT})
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
