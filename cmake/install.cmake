# Installation: the shared library (with its SONAME link), the public header,
# the command-line client and the local activation service, a CMake package
# (find_package(zelcomms) -> zelcomms::zelcomms) and, on Unix, zelcomms.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

target_include_directories(zelcomms INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/api>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS zelcomms EXPORT zelcommsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/api/zelcomms.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# `zelcomms demo` finds the service next to itself, so both go to bin.
install(TARGETS zelcomms-cli zel-activation-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(UNIX AND NOT APPLE)
  # The client finds the library of its own prefix, wherever that is.
  file(RELATIVE_PATH _zel_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(zelcomms-cli PROPERTIES INSTALL_RPATH "$ORIGIN/${_zel_bin_to_lib}")
endif()

set(_zel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zelcomms)
install(EXPORT zelcommsTargets NAMESPACE zelcomms:: DESTINATION ${_zel_cmake_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/zelcommsConfig.cmake.in
  ${CMAKE_BINARY_DIR}/zelcommsConfig.cmake INSTALL_DESTINATION ${_zel_cmake_dir})
# The same promise as the SONAME: one major version, one interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zelcommsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/zelcommsConfig.cmake
              ${CMAKE_BINARY_DIR}/zelcommsConfigVersion.cmake
        DESTINATION ${_zel_cmake_dir})

if(UNIX)
  set(_zel_pc ${CMAKE_BINARY_DIR}/install/zelcomms.pc)
  install(CODE "
    set(ZEL_PC_IN \"${CMAKE_SOURCE_DIR}/cmake/zelcomms.pc.in\")
    set(ZEL_PC_OUT \"${_zel_pc}\")
    set(ZEL_PC_VERSION \"${PROJECT_VERSION}\")
    set(ZEL_PC_LIBDIR_REL \"${CMAKE_INSTALL_LIBDIR}\")
    set(ZEL_PC_INCLUDEDIR_REL \"${CMAKE_INSTALL_INCLUDEDIR}\")
    include(\"${CMAKE_SOURCE_DIR}/cmake/write-pkgconfig.cmake\")")
  install(FILES ${_zel_pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
