# Runs the demonstration with small numbers and checks that it exits 0 and
# that its summary shows what it posted: 4 clips of 10 progress messages each,
# one call per clip, one timer firing; and that its station graph is written,
# and rendered to SVG when DOT (Graphviz's dot) is given.
if(NOT MEDIA_HOST)
  message(FATAL_ERROR "MEDIA_HOST is not set")
endif()
if(NOT GRAPH)
  message(FATAL_ERROR "GRAPH is not set")
endif()
file(REMOVE ${GRAPH} ${GRAPH}.svg)
execute_process(COMMAND ${MEDIA_HOST} --clips 4 --threads 2 --graph ${GRAPH}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors
                TIMEOUT 100)
message("${output}${errors}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "MediaHost exited with ${result}")
endif()
foreach(expected
    "vorn\\.app\\.status\\.bar +40 +40 "
    "vorn\\.demo\\.inspector +1 +1 "
    "vorn\\.demo\\.preview +1 +1 "
    "idle countdown timer +1 +1 "
    "vorn\\.app\\.panic\\.save +1 +1 "
    "posted to the main thread: 40 messages and 4 calls; 4 calls run"
    "left queued after Terminate: 0"
    "messages posted 40, calls queued [0-9]+"
    "listener failures 0;"
    "All counts match\\.")
  if(NOT output MATCHES "${expected}")
    message(FATAL_ERROR "the summary lacks '${expected}'")
  endif()
endforeach()
# The station graph shows the relay chain.
file(READ ${GRAPH} graph)
if(NOT graph MATCHES "\"vorn\\.demo\\.timeline\" -> \"vorn\\.demo\\.inspector\"")
  message(FATAL_ERROR "the station graph lacks the relay timeline -> inspector:\n${graph}")
endif()
# Created stations come before the box of those not created.
string(FIND "${graph}" "\"vorn.app.status.bar\" [label=" created)
string(FIND "${graph}" "registered, not created" uncreated)
if(created EQUAL -1 OR uncreated LESS created)
  message(FATAL_ERROR "the station graph does not list the created stations first:\n${graph}")
endif()
if(DOT)
  if(NOT output MATCHES "Station graph: [^\n]* \\(rendered: ")
    message(FATAL_ERROR "dot is installed, but the demonstration did not render the graph")
  endif()
  file(READ ${GRAPH}.svg svg)
  # Every node named: the timer's station by its role, not by a bare GUID.
  foreach(expected "<svg" "autosave timer" "kStation_StatusBar" "inspector" "relays"
                   "registered, not created")
    string(FIND "${svg}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the rendered station graph lacks '${expected}'")
    endif()
  endforeach()
elseif(NOT output MATCHES "install Graphviz to render it")
  message(FATAL_ERROR "without dot the demonstration should say how to render the graph")
endif()
