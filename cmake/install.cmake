# Installation: the shared library (with its SONAME link on Unix; the DLL with its two import
# libraries on Windows), the public header, the command-line client (and on Unix the local
# activation service), a CMake package (find_package(zelcomms) -> zelcomms::zelcomms), on
# Unix zelcomms.pc and the manual pages, on Windows the licence texts. The components are
# those of the Debian packages (debian/*.install): runtime (libzelcomms0), development
# (libzelcomms-dev) and tools (zelcomms-tools).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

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

  # licences/: the texts and notices that the code linked into the binaries asks to be passed
  # on with them: the GPL version 2 and the notice of the SOAP runtime, and the copyright files
  # of Debian's mingw-w64 packages (the C runtime's start-up code and winpthreads) and of its
  # GCC runtime (libgcc, libstdc++), as the cross toolchain ships them.
  set(_zel_lic_dir ${CMAKE_BINARY_DIR}/package/licences)
  set(_zel_lic_files "")
  foreach(_pair
      "/usr/share/common-licenses/GPL-2|GPL-2.txt"
      "/usr/share/doc/mingw-w64-x86-64-dev/copyright|mingw-w64.txt"
      "/usr/share/doc/gcc-mingw-w64-base/copyright|gcc-runtime.txt")
    string(REPLACE "|" ";" _pair "${_pair}")
    list(GET _pair 0 _from)
    list(GET _pair 1 _to)
    if(EXISTS "${_from}")
      configure_file("${_from}" "${_zel_lic_dir}/${_to}" COPYONLY)
      list(APPEND _zel_lic_files "${_zel_lic_dir}/${_to}")
    else()
      message(STATUS "${_from} not found: the Windows package cannot be made")
      install(CODE "message(FATAL_ERROR \"${_from} is missing (licences/${_to} of the package)\")"
              COMPONENT runtime)
    endif()
  endforeach()
  # The runtime's notice: the comment at the top of its source.
  file(READ "${ZELCOMMS_RUNTIME_SOURCE}" _zel_rt_head LIMIT 8192)
  if(NOT _zel_rt_head MATCHES "^/\\*(.*GPL.*)\\*/")
    message(FATAL_ERROR "${ZELCOMMS_RUNTIME_SOURCE} does not start with its licence notice")
  endif()
  string(FIND "${CMAKE_MATCH_1}" "*/" _zel_end)
  string(SUBSTRING "${CMAKE_MATCH_1}" 0 ${_zel_end} _zel_rt_notice)
  file(WRITE "${_zel_lic_dir}/gSOAP-runtime-notice.txt.new"
       "The notice of the SOAP runtime (gSOAP 2.8, stdsoap2.cpp), compiled into\n"
       "zelcomms.dll and zelcomms.exe:\n${_zel_rt_notice}")
  configure_file("${_zel_lic_dir}/gSOAP-runtime-notice.txt.new"
                 "${_zel_lic_dir}/gSOAP-runtime-notice.txt" COPYONLY)
  list(APPEND _zel_lic_files "${_zel_lic_dir}/gSOAP-runtime-notice.txt")
  install(FILES ${_zel_lic_files} DESTINATION licences COMPONENT runtime)

  # source/: the corresponding source of the binaries (cmake/source-archive.cmake).
  set(_zel_src_name zelcomms-${PROJECT_VERSION}-source)
  install(CODE "
    execute_process(COMMAND \"${CMAKE_COMMAND}\"
        \"-DSOURCE_DIR=${CMAKE_SOURCE_DIR}\" \"-DTOP=${_zel_src_name}\"
        \"-DOUT=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/source/${_zel_src_name}.tar.xz\"
        \"-DRUNTIME_SOURCE=${ZELCOMMS_RUNTIME_SOURCE}\"
        \"-DRUNTIME_HEADER=${GSOAP_INCLUDE_DIR}/stdsoap2.h\"
        \"-DPATCHED=${CMAKE_BINARY_DIR}/soap/runtime/stdsoap2.cpp\"
        \"-DGENERATED_DIR=${CMAKE_BINARY_DIR}/generated\"
        -P \"${CMAKE_SOURCE_DIR}/cmake/source-archive.cmake\" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR \"the source archive could not be made\")
    endif()" COMPONENT runtime)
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
  # The manual pages of the tools (the Debian packages' copyright file is debian/copyright).
  install(FILES ${CMAKE_SOURCE_DIR}/tools/man/zelcomms.1
                ${CMAKE_SOURCE_DIR}/tools/man/zel-activation-service.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()
