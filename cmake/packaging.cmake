# The Windows package, made with CPack from the install rules (cmake/install.cmake):
#   cpack -G ZIP -> zelcomms-<version>-win64.zip (scripts/build-windows.sh --package)
# The Debian packages are built by debhelper from debian/ (scripts/package-deb.sh).
set(CPACK_PACKAGE_NAME zelcomms)
set(CPACK_PACKAGE_VENDOR "The zelcomms project")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Carries request texts to the activation service and brings the responses back")
set(CPACK_RESOURCE_FILE_LICENSE ${ZEL_LICENCE_TEXT})
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME zelcomms-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_CHECKSUM SHA256)
include(CPack)
