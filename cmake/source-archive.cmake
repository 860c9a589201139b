# Writes OUT, a .tar.xz with the source of what the Windows package's binaries are built
# from (cmake -P, at install time): the project's files as they are in SOURCE_DIR (the files
# git knows of, committed or not, when SOURCE_DIR is a git work tree; else every file outside
# the build folders), and under third-party/ the SOAP runtime's source as taken
# (RUNTIME_SOURCE), its header (RUNTIME_HEADER), the runtime's source as compiled (PATCHED,
# made by soap/patch-runtime.cmake) and the code soapcpp2 wrote (GENERATED_DIR).
#   -DSOURCE_DIR= -DOUT= -DTOP= -DRUNTIME_SOURCE= -DRUNTIME_HEADER= -DPATCHED= -DGENERATED_DIR=
foreach(_v SOURCE_DIR OUT TOP RUNTIME_SOURCE RUNTIME_HEADER PATCHED GENERATED_DIR)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "source-archive.cmake: ${_v} not set")
  endif()
endforeach()
foreach(_f "${RUNTIME_SOURCE}" "${RUNTIME_HEADER}" "${PATCHED}")
  if(NOT EXISTS "${_f}")
    message(FATAL_ERROR "source-archive.cmake: ${_f} is missing")
  endif()
endforeach()

set(_files "")
find_program(_git git)
if(_git AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${_git}" -C "${SOURCE_DIR}" ls-files --cached --others
                          --exclude-standard
                  OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "source-archive.cmake: git ls-files failed in ${SOURCE_DIR}")
  endif()
  string(REPLACE "\n" ";" _files "${_out}")
else()
  file(GLOB_RECURSE _files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
  list(FILTER _files EXCLUDE REGEX "^(build[^/]*|\\.git|\\.cache)/")
endif()

get_filename_component(_out_dir "${OUT}" DIRECTORY)
set(_stage "${_out_dir}/.source-stage")
file(REMOVE_RECURSE "${_stage}")
set(_root "${_stage}/${TOP}")
set(_count 0)
foreach(_f IN LISTS _files)
  # A file that git still lists but that was deleted is not part of the source.
  if(_f STREQUAL "" OR NOT EXISTS "${SOURCE_DIR}/${_f}" OR IS_DIRECTORY "${SOURCE_DIR}/${_f}")
    continue()
  endif()
  get_filename_component(_d "${_f}" DIRECTORY)
  file(COPY "${SOURCE_DIR}/${_f}" DESTINATION "${_root}/${_d}")
  math(EXPR _count "${_count} + 1")
endforeach()
set(_third "${_root}/third-party/gsoap")
file(COPY "${RUNTIME_SOURCE}" "${RUNTIME_HEADER}" DESTINATION "${_third}")
file(COPY "${PATCHED}" DESTINATION "${_third}/as-compiled")
file(GLOB _generated "${GENERATED_DIR}/*")
file(COPY ${_generated} DESTINATION "${_third}/generated")
file(WRITE "${_third}/README.txt"
"The SOAP runtime (gSOAP 2.8) as the binaries of this package contain it:

  stdsoap2.cpp, stdsoap2.h  the runtime's source and header as taken from Debian's
                            source package gsoap (scripts/fetch-runtime.sh)
  as-compiled/stdsoap2.cpp  the source as compiled, with the correction that
                            soap/patch-runtime.cmake makes
  generated/                the code that soapcpp2 writes from soap/activation.h
                            (as corrected by soap/steer.cmake)

Licence: GPL version 2 or later with the OpenSSL exception, or the runtime
maker's commercial licence (the runtime's notice is at the top of stdsoap2.cpp).
To build with this copy of the runtime, configure with
-DZELCOMMS_RUNTIME_SOURCE=<here>/stdsoap2.cpp (the header and the generator
soapcpp2 come from Debian's packages libgsoap-dev and gsoap, version 2.8.124).
")
file(REMOVE "${OUT}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cJf "${OUT}" -- "${TOP}"
                WORKING_DIRECTORY "${_stage}" RESULT_VARIABLE _rc)
file(REMOVE_RECURSE "${_stage}")
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "source-archive.cmake: could not write ${OUT}")
endif()
message(STATUS "Source archive: ${OUT} (${_count} files of the project and the SOAP runtime)")
