# Runs at install time: writes zelcomms.pc for the prefix being installed
# into, which `cmake --install --prefix` may choose after configuration.
# In: ZEL_PC_IN, ZEL_PC_OUT, ZEL_PC_VERSION, ZEL_PC_LIBDIR_REL, ZEL_PC_INCLUDEDIR_REL
# (relative to the prefix, or absolute), ZEL_PC_SYSTEM_LIBDIRS (the folders the linker and
# the loader search anyway) and CMAKE_INSTALL_PREFIX.
set(ZEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(_kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${ZEL_PC_${_kind}_REL}")
    set(ZEL_PC_${_kind} "${ZEL_PC_${_kind}_REL}")
    set(_full "${ZEL_PC_${_kind}_REL}")
  else()
    set(ZEL_PC_${_kind} "\${prefix}/${ZEL_PC_${_kind}_REL}")
    set(_full "${CMAKE_INSTALL_PREFIX}/${ZEL_PC_${_kind}_REL}")
  endif()
  set(_full_${_kind} "${_full}")
endforeach()
# A program linked with `pkg-config --libs zelcomms` starts without LD_LIBRARY_PATH: outside
# the system's library folders the library's folder goes into its run path.
set(ZEL_PC_RPATH "")
list(FIND ZEL_PC_SYSTEM_LIBDIRS "${_full_LIBDIR}" _system)
if(_system EQUAL -1)
  set(ZEL_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()
configure_file("${ZEL_PC_IN}" "${ZEL_PC_OUT}" @ONLY)
