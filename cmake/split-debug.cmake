# zel_split_debug(OBJCOPY STRIP FILE): moves FILE's debug information into FILE.debug, strips
# FILE (debug sections and symbol table) and ties it to FILE.debug by a debug link (the
# file's name and checksum), which gdb follows when both lie side by side.
function(zel_split_debug objcopy strip file)
  get_filename_component(_dir "${file}" DIRECTORY)
  get_filename_component(_name "${file}" NAME)
  foreach(_step
      "${objcopy};--only-keep-debug;${_name};${_name}.debug"
      "${strip};--strip-all;${_name}"
      "${objcopy};--add-gnu-debuglink=${_name}.debug;${_name}")
    execute_process(COMMAND ${_step} WORKING_DIRECTORY "${_dir}" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "${_step} failed in ${_dir}")
    endif()
  endforeach()
  message(STATUS "Stripped: ${file} (debug information in ${_name}.debug)")
endfunction()
