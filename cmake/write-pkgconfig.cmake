# Runs at install time: writes zelcomms.pc for the prefix being installed
# into, which `cmake --install --prefix` may choose after configuration.
# In: ZEL_PC_IN, ZEL_PC_OUT, ZEL_PC_VERSION, ZEL_PC_LIBDIR_REL, ZEL_PC_INCLUDEDIR_REL
# (relative to the prefix, or absolute), and CMAKE_INSTALL_PREFIX.
set(ZEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(_kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${ZEL_PC_${_kind}_REL}")
    set(ZEL_PC_${_kind} "${ZEL_PC_${_kind}_REL}")
  else()
    set(ZEL_PC_${_kind} "\${prefix}/${ZEL_PC_${_kind}_REL}")
  endif()
endforeach()
configure_file("${ZEL_PC_IN}" "${ZEL_PC_OUT}" @ONLY)
