# Packages made with CPack from the install rules (cmake/install.cmake):
#   Windows: cpack -G ZIP  -> zelcomms-<version>-win64.zip (scripts/build-windows.sh --package)
#   Debian:  cpack -G DEB  -> libzelcomms0, libzelcomms-dev and zelcomms-tools
#            (scripts/package-deb.sh, which configures with the prefix /usr)
set(CPACK_PACKAGE_NAME zelcomms)
set(CPACK_PACKAGE_VENDOR "The zelcomms project")
set(CPACK_PACKAGE_CONTACT "The zelcomms project <zelcomms@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Carries request texts to the activation service and brings the responses back")
set(CPACK_RESOURCE_FILE_LICENSE ${ZEL_LICENCE_TEXT})
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME zelcomms-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_CHECKSUM SHA256)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development tools)
  # The install prefix stays /usr inside the packages' scripts (the .pc file names it).
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # A shlibs file for the package with the library (the others hold none).
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/deb-ldconfig-trigger.cmake)
  # dpkg-shlibdeps finds libzelcomms.so.0 of this build for zelcomms-tools; the dependency on
  # libzelcomms0 is named below, with its exact version.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
  set(_zel_exact "${ZEL_DEB_NAME_runtime} (= ${PROJECT_VERSION})")

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ZEL_DEB_NAME_runtime})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # The options the client sets are of libcurl 7.85.0 (the build's minimum), which the
  # library's symbols do not show.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
      "Client library of the activation service\n The shared library libzelcomms.so.0 with its C interface.")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${ZEL_DEB_NAME_development})
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${_zel_exact}")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
      "Client library of the activation service: development files\n The header zelcomms.h, the link libzelcomms.so, zelcomms.pc and the CMake package.")

  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${ZEL_DEB_NAME_tools})
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${_zel_exact}")
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION
      "Client library of the activation service: tools\n The command-line client zelcomms and the local activation service zel-activation-service.")
endif()
include(CPack)
