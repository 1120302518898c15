# Installation: the three libraries (versioned shared objects), their headers,
# an exported CMake package (find_package(VornMessaging CONFIG) gives
# Vorn::Messaging, Vorn::Foundation and Vorn::hesk) and pkg-config files.
# The same package is also written into the build tree, so that a project can
# use a build without installing it (VornMessaging_DIR=<build directory>).
include(CMakePackageConfigHelpers)

# The names an installed package gives, for projects that take this one in
# with add_subdirectory or FetchContent.
add_library(Vorn::hesk ALIAS hesk)

# Every library finds the others next to itself: a program that links only an
# integration (whose own entries then name just that library, as with
# --as-needed) or loads one with dlopen needs no LD_LIBRARY_PATH. The build
# tree keeps CMake's absolute paths.
set(vorn_libraries hesk VornFoundation VornMessaging)
foreach(integration Asio GLib Qt)
  if(TARGET VornMessaging${integration})
    list(APPEND vorn_libraries VornMessaging${integration})
  endif()
endforeach()
set_target_properties(${vorn_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")

foreach(target hesk VornFoundation VornMessaging)
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(${target} INTERFACE
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
set_target_properties(VornFoundation PROPERTIES EXPORT_NAME Foundation)
set_target_properties(VornMessaging PROPERTIES EXPORT_NAME Messaging)

install(TARGETS hesk VornFoundation VornMessaging
  EXPORT VornMessagingTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/Include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/Include/VornMessaging/Version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/VornMessaging)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/Platform/hesk/Include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/Platform/VornFoundation/Include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(VORN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VornMessaging)
install(EXPORT VornMessagingTargets
  NAMESPACE Vorn::
  DESTINATION ${VORN_CMAKE_DIR})
export(EXPORT VornMessagingTargets
  NAMESPACE Vorn::
  FILE ${PROJECT_BINARY_DIR}/VornMessagingTargets.cmake)

# pkg-config files find the prefix from their own place, so that an installed
# tree can be moved; the way up from the pkgconfig folder depends on how deep
# the library folder is (lib, lib64 or lib/<multiarch>). Absolute folders are
# written as they are.
function(vorn_pkg_config_folders)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(prefix "${CMAKE_INSTALL_PREFIX}")
  else()
    set(prefix "\${pcfiledir}/..")
    string(REPLACE "/" ";" parts "${CMAKE_INSTALL_LIBDIR}")
    foreach(part IN LISTS parts)
      if(NOT part STREQUAL "" AND NOT part STREQUAL ".")
        string(APPEND prefix "/..")
      endif()
    endforeach()
  endif()
  set(VORN_PC_PREFIX "${prefix}" PARENT_SCOPE)
  foreach(folder LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${folder}}")
      set(VORN_PC_${folder} "${CMAKE_INSTALL_${folder}}" PARENT_SCOPE)
    else()
      set(VORN_PC_${folder} "\${prefix}/${CMAKE_INSTALL_${folder}}" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()
vorn_pkg_config_folders()

# vornmessaging, and vornmessaging-asio, -glib and -qt for the integrations
# that were built.
function(vorn_install_pkg_config name)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${name}.pc.in ${PROJECT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
vorn_install_pkg_config(vornmessaging)

# The event-loop integrations that were built are installed as optional
# components of the package, each with an export set of its own:
# find_package(VornMessaging CONFIG REQUIRED COMPONENTS Asio) gives
# Vorn::MessagingAsio (likewise GLib and Qt).
# A ThreadSanitizer build's asio integration needs its users to agree on the
# fenced-block type (see Integrations/Asio).
set(VORN_ASIO_PC_CFLAGS "")
if(VORN_SANITIZE STREQUAL "thread")
  set(VORN_ASIO_PC_CFLAGS " -DBOOST_ASIO_DISABLE_FENCED_BLOCK")
endif()

set(VORN_BUILT_COMPONENTS "")
foreach(integration Asio GLib Qt)
  set(target VornMessaging${integration})
  if(NOT TARGET ${target})
    continue()
  endif()
  list(APPEND VORN_BUILT_COMPONENTS ${integration})
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME Messaging${integration})
  target_include_directories(${target} INTERFACE
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS ${target}
    EXPORT ${target}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/Integrations/${integration}/Include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT ${target}Targets
    NAMESPACE Vorn::
    DESTINATION ${VORN_CMAKE_DIR})
  export(EXPORT ${target}Targets
    NAMESPACE Vorn::
    FILE ${PROJECT_BINARY_DIR}/${target}Targets.cmake)
  string(TOLOWER ${integration} lowerName)
  vorn_install_pkg_config(vornmessaging-${lowerName})
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/cmake/VornMessagingConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VornMessagingConfig.cmake @ONLY)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/VornMessagingConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/VornMessagingConfig.cmake
  ${PROJECT_BINARY_DIR}/VornMessagingConfigVersion.cmake
  DESTINATION ${VORN_CMAKE_DIR})
