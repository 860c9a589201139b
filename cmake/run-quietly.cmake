# Runs a program and shows its output only when it fails: keeps the code generator's
# banner and file list out of build logs.
#   cmake "-DZEL_COMMAND=program|arg|..." -P run-quietly.cmake
string(REPLACE "|" ";" _command "${ZEL_COMMAND}")
execute_process(COMMAND ${_command} OUTPUT_VARIABLE _out ERROR_VARIABLE _out RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${ZEL_COMMAND} failed (${_rc}):\n${_out}")
endif()
