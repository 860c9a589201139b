# Writes the linker version script and the Windows .def from the one list of
# exported names.
file(STRINGS "${LIST}" names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
set(vers "ZELCOMMS_0 {\n  global:\n")
set(def "LIBRARY zelcomms\nEXPORTS\n")
foreach(n IN LISTS names)
  string(APPEND vers "    ${n};\n")
  string(APPEND def "    ${n}\n")
endforeach()
string(APPEND vers "  local: *;\n};\n")
file(WRITE "${VERS}" "${vers}")
file(WRITE "${DEF}" "${def}")
