# Windows binaries: a version resource in zelcomms.dll and zelcomms.exe, and beside the
# mingw import library (libzelcomms.dll.a) one in the short import format of the Microsoft
# linker (zelcomms.lib), made from the same .def.
enable_language(RC)

string(REPLACE "." "," ZEL_RC_VERSION_COMMAS "${PROJECT_VERSION}")
string(APPEND ZEL_RC_VERSION_COMMAS ",0")
set(ZEL_RC_COMPANY "The zelcomms project")
set(ZEL_RC_PRODUCT "zelcomms")
set(ZEL_RC_COPYRIGHT "Copyright (C) the zelcomms contributors; licences in LICENSE.txt")

# zel_version_resource(target filetype description file_name)
function(zel_version_resource target filetype description file_name)
  set(ZEL_RC_FILETYPE ${filetype})
  set(ZEL_RC_DESCRIPTION "${description}")
  set(ZEL_RC_FILENAME ${file_name})
  get_filename_component(ZEL_RC_INTERNAL_NAME ${file_name} NAME_WE)
  set(_rc ${CMAKE_BINARY_DIR}/resources/${target}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${_rc} @ONLY)
  target_sources(${target} PRIVATE ${_rc})
endfunction()

zel_version_resource(zelcomms VFT_DLL "Carries request texts to the activation service"
                     zelcomms.dll)
zel_version_resource(zelcomms-cli VFT_APP "zelcomms command-line client" zelcomms.exe)

# The short import library needs llvm-dlltool (Debian: llvm-14); without it the build makes
# only the mingw one.
find_program(ZEL_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
if(ZEL_LLVM_DLLTOOL)
  set(ZEL_MSVC_IMPLIB ${CMAKE_BINARY_DIR}/zelcomms.lib)
  add_custom_command(OUTPUT ${ZEL_MSVC_IMPLIB}
    COMMAND ${ZEL_LLVM_DLLTOOL} -m i386:x86-64 -d ${ZEL_DEF_FILE} -D zelcomms.dll
            -l ${ZEL_MSVC_IMPLIB}
    DEPENDS ${ZEL_DEF_FILE} ${ZEL_EXPORT_LIST}
    COMMENT "Making the import library zelcomms.lib (short import format)"
    VERBATIM)
  add_custom_target(zelcomms_msvc_implib ALL DEPENDS ${ZEL_MSVC_IMPLIB})
else()
  message(STATUS "llvm-dlltool not found: no zelcomms.lib for the Microsoft linker")
endif()
