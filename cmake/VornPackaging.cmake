# Installation: the three libraries (versioned shared objects), their headers,
# an exported CMake package (find_package(VornMessaging CONFIG) gives
# Vorn::Messaging, Vorn::Foundation and Vorn::hesk) and a pkg-config file.
include(CMakePackageConfigHelpers)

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
install(DIRECTORY ${PROJECT_SOURCE_DIR}/Platform/hesk/Include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/Platform/VornFoundation/Include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(VORN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VornMessaging)
install(EXPORT VornMessagingTargets
  NAMESPACE Vorn::
  DESTINATION ${VORN_CMAKE_DIR})

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/VornMessagingConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VornMessagingConfig.cmake
  INSTALL_DESTINATION ${VORN_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/VornMessagingConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/VornMessagingConfig.cmake
  ${PROJECT_BINARY_DIR}/VornMessagingConfigVersion.cmake
  DESTINATION ${VORN_CMAKE_DIR})

configure_file(${PROJECT_SOURCE_DIR}/cmake/vornmessaging.pc.in
  ${PROJECT_BINARY_DIR}/vornmessaging.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vornmessaging.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The event-loop integrations that were built are installed as optional
# components of the package, each with an export set of its own:
# find_package(VornMessaging CONFIG REQUIRED COMPONENTS Asio) gives
# Vorn::MessagingAsio (likewise GLib and Qt).
foreach(integration Asio GLib Qt)
  set(target VornMessaging${integration})
  if(NOT TARGET ${target})
    continue()
  endif()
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
endforeach()
