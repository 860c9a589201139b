# Copies the runtime's source (SOURCE) to OUT with one correction.
#
# On a duplicate or mistyped element id the runtime copies the id into its own
# id buffer for the error message, also when the id it was given is that
# buffer: a copy onto itself, whose source and destination overlap (undefined
# for strncpy; AddressSanitizer stops on it). Any server can send such ids.
# The copy is now skipped when there is nothing to copy.
file(READ "${SOURCE}" src)
set(copy "soap_strcpy(soap->id, sizeof(soap->id), id);")
# Counted without the closing semicolon, which would split the list of matches.
string(REGEX MATCHALL "soap_strcpy\\(soap->id, sizeof\\(soap->id\\), id\\)" found "${src}")
list(LENGTH found count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "patch-runtime.cmake: expected 2 copies of the id into soap->id, found ${count}")
endif()
string(REPLACE "${copy}" "if (id != soap->id) ${copy}" out "${src}")
file(WRITE "${OUT}" "${out}")
