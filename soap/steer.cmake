# Post-processing of the generated serializer layer.
#
# The children of the response and request elements, and the four SOAP 1.1
# fault children, are declared unqualified. The generated readers then accept
# only an unprefixed child, while the service may qualify them with any
# prefix. A tag pattern that starts with ':' makes the runtime compare the
# local name only, so every reader of those children is given one.
file(READ "${GEN}/soapC.cpp" src)
string(REGEX REPLACE
  "(soap_in_[A-Za-z0-9_]+\\(soap, )\"(responseData|connectionHandle|dummy|timeout|requestData|block|faultcode|faultstring|faultactor|detail)\""
  "\\1\":\\2\"" out "${src}")
if(out STREQUAL src)
  message(FATAL_ERROR "steer.cmake: no child reader found in soapC.cpp")
endif()
file(WRITE "${GEN}/soapC.cpp" "${out}")
