# Installation: the shared library (with its SONAME link on Unix; the DLL with its two import
# libraries on Windows), the public header, the command-line client (and on Unix the local
# activation service), a CMake package (find_package(zelcomms) -> zelcomms::zelcomms), on
# Unix zelcomms.pc, and the licence text. The components are those of the Debian packages:
# runtime (libzelcomms0), development (libzelcomms-dev) and tools (zelcomms-tools).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
set(ZEL_DEB_NAME_runtime libzelcomms0)
set(ZEL_DEB_NAME_development libzelcomms-dev)
set(ZEL_DEB_NAME_tools zelcomms-tools)

target_include_directories(zelcomms INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/api>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS zelcomms EXPORT zelcommsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/api/zelcomms.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development)
if(WIN32 AND ZEL_MSVC_IMPLIB)
  install(FILES ${ZEL_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()

# `zelcomms demo` finds the service next to itself, so both go to bin.
install(TARGETS zelcomms-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
if(TARGET zel-activation-service)
  install(TARGETS zel-activation-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT tools)
endif()
if(UNIX AND NOT APPLE)
  # The client finds the library of its own prefix, wherever that is; in a system library
  # folder the loader finds it anyway.
  set(_zel_libdir_full ${CMAKE_INSTALL_FULL_LIBDIR})
  if(NOT _zel_libdir_full IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
    file(RELATIVE_PATH _zel_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(zelcomms-cli PROPERTIES INSTALL_RPATH "$ORIGIN/${_zel_bin_to_lib}")
  endif()
endif()

set(_zel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zelcomms)
install(EXPORT zelcommsTargets NAMESPACE zelcomms:: DESTINATION ${_zel_cmake_dir}
        COMPONENT development)
set(ZEL_CONFIG_MSVC_IMPLIB "")
if(WIN32 AND ZEL_MSVC_IMPLIB)
  set(ZEL_CONFIG_MSVC_IMPLIB ${CMAKE_INSTALL_LIBDIR}/zelcomms.lib)
endif()
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/zelcommsConfig.cmake.in
  ${CMAKE_BINARY_DIR}/zelcommsConfig.cmake INSTALL_DESTINATION ${_zel_cmake_dir}
  PATH_VARS ZEL_CONFIG_MSVC_IMPLIB)
# The same promise as the SONAME: one major version, one interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zelcommsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/zelcommsConfig.cmake
              ${CMAKE_BINARY_DIR}/zelcommsConfigVersion.cmake
        DESTINATION ${_zel_cmake_dir} COMPONENT development)

if(UNIX)
  set(_zel_pc ${CMAKE_BINARY_DIR}/install/zelcomms.pc)
  install(CODE "
    set(ZEL_PC_IN \"${CMAKE_SOURCE_DIR}/cmake/zelcomms.pc.in\")
    set(ZEL_PC_OUT \"${_zel_pc}\")
    set(ZEL_PC_VERSION \"${PROJECT_VERSION}\")
    set(ZEL_PC_LIBDIR_REL \"${CMAKE_INSTALL_LIBDIR}\")
    set(ZEL_PC_INCLUDEDIR_REL \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(ZEL_PC_SYSTEM_LIBDIRS \"${CMAKE_C_IMPLICIT_LINK_DIRECTORIES}\")
    include(\"${CMAKE_SOURCE_DIR}/cmake/write-pkgconfig.cmake\")" COMPONENT development)
  install(FILES ${_zel_pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endif()

# The licence text: LICENSE and the README's section on what is compiled in, one file.
set(ZEL_LICENCE_TEXT ${CMAKE_BINARY_DIR}/package/LICENSE.txt)
file(READ ${CMAKE_SOURCE_DIR}/LICENSE _zel_licence)
file(READ ${CMAKE_SOURCE_DIR}/README.md _zel_readme)
if(NOT _zel_readme MATCHES "\n## Licences\n(.*)")
  message(FATAL_ERROR "README.md has no section \"## Licences\"")
endif()
string(REGEX REPLACE "\n## .*" "" _zel_licences_section "${CMAKE_MATCH_1}")
file(WRITE ${ZEL_LICENCE_TEXT}.new
  "${_zel_licence}\n\nWhat the binaries contain\n=========================\n${_zel_licences_section}")
configure_file(${ZEL_LICENCE_TEXT}.new ${ZEL_LICENCE_TEXT} COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/README.md)

if(WIN32)
  # The package's top folder: what is in it and how to use it, and the licence text.
  configure_file(${CMAKE_SOURCE_DIR}/cmake/README-windows.txt.in
                 ${CMAKE_BINARY_DIR}/package/README.txt @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/README.txt ${ZEL_LICENCE_TEXT} DESTINATION .
          COMPONENT runtime)
  # The shipped binaries carry no debug information and no symbol table; the debug
  # information goes into a file beside each one, tied to it by a debug link.
  install(CODE "
    foreach(_f bin/zelcomms.dll bin/zelcomms.exe)
      set(_p \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${_f}\")
      if(EXISTS \"\${_p}\")
        include(\"${CMAKE_SOURCE_DIR}/cmake/split-debug.cmake\")
        zel_split_debug(\"${CMAKE_OBJCOPY}\" \"${CMAKE_STRIP}\" \"\${_p}\")
      endif()
    endforeach()" COMPONENT runtime)
else()
  # Each Debian package carries the licence text as its copyright file.
  foreach(_c runtime development tools)
    install(FILES ${ZEL_LICENCE_TEXT} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZEL_DEB_NAME_${_c}}
            RENAME copyright COMPONENT ${_c})
  endforeach()
endif()
