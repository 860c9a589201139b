# Post-processing of the generated serializer layer and proxy.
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

# The detail reader keeps the first child element of a fault detail as raw
# XML. Generated as is, it also stores character data when the detail has no
# child element (an empty detail gives "", a text-only one its text, a detail
# holding only a typed "fault" child ""), so the detail accessor would yield a
# text where there was no element. The literal is now read only when an
# element stands next; other content is skipped with the detail's end tag.
set(detail_any_in "if (soap_flag___any && (soap->error == SOAP_TAG_MISMATCH || soap->error == SOAP_NO_TAG))")
string(FIND "${out}" "${detail_any_in}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "steer.cmake: detail reader not found in soapC.cpp")
endif()
string(REPLACE "${detail_any_in}"
  "if (soap_flag___any && (soap->error == SOAP_TAG_MISMATCH || soap->error == SOAP_NO_TAG) && (soap->error = soap_peek_element(soap)) == SOAP_OK)"
  out "${out}")
# The literal reader also takes the white space that follows the element up to
# the next tag; it is not part of the element and is cut off.
set(detail_any_read "{\tif (soap_inliteral(soap, \"-any\", (char**)&a->__any))\n\t\t\t\t{\tsoap_flag___any--;")
string(FIND "${out}" "${detail_any_read}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "steer.cmake: detail literal reader not found in soapC.cpp")
endif()
string(REPLACE "${detail_any_read}"
  "{\tif (soap_inliteral(soap, \"-any\", (char**)&a->__any))\n\t\t\t\t{\tsoap_flag___any--;\n\t\t\t\t\tif (a->__any)\n\t\t\t\t\t{\tchar *e = a->__any + strlen(a->__any);\n\t\t\t\t\t\twhile (e > a->__any && (e[-1] == ' ' || e[-1] == '\\t' || e[-1] == '\\r' || e[-1] == '\\n'))\n\t\t\t\t\t\t\t*--e = '\\0';\n\t\t\t\t\t}"
  out "${out}")
# The fault detail accessor hands out the address of a member of a detail record that it has
# just tried to create, also when there was no memory for it; it then returns null for such a
# record, which its callers (the fault printer among them) already handle.
foreach(member SOAP_ENV__Detail detail)
  set(detail_member "return (const char**)(void*)&soap->fault->${member}->__any;")
  string(FIND "${out}" "${detail_member}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "steer.cmake: fault detail accessor (${member}) not found in soapC.cpp")
  endif()
  string(REPLACE "${detail_member}"
    "return soap->fault->${member} ? (const char**)(void*)&soap->fault->${member}->__any : NULL;"
    out "${out}")
endforeach()
# The text of a read string is charged to the context's memory account before it becomes the
# string's value: with the runtime's own blocks and the copies made for references, every byte
# that reading an answer holds counts against the budget of one operation. The runtime's copy of
# the text (the last block it took) is given back once the value holds it, so that a large text
# is held at most twice at any time.
set(string_assign "\t\t\ts->assign(t);")
string(FIND "${out}" "${string_assign}" at)
string(REPLACE "${string_assign}" "" without "${out}")
string(LENGTH "${out}" len_with)
string(LENGTH "${without}" len_without)
string(LENGTH "${string_assign}" len_assign)
math(EXPR assigns "(${len_with} - ${len_without}) / ${len_assign}")
if(NOT assigns EQUAL 1)
  message(FATAL_ERROR "steer.cmake: expected 1 string value assignment in soapC.cpp, found ${assigns}")
endif()
string(REPLACE "${string_assign}"
  "\t\t\tif (!zel_soap_charge(soap, strlen(t)))\n\t\t\t{\tsoap->error = SOAP_EOM;\n\t\t\t\treturn NULL;\n\t\t\t}\n\t\t\ts->assign(t);\n\t\t\tsoap_dealloc(soap, t);"
  out "${out}")
file(WRITE "${GEN}/soapC.cpp" "${out}")

# copy() builds the new proxy from a runtime context with a constructor that
# leaves soap_endpoint uninitialised; the copy must start without an endpoint.
file(READ "${GEN}/soapActivationBindingProxy.cpp" src)
set(from_context "ActivationBindingProxy::ActivationBindingProxy(const struct soap &_soap) : soap(_soap)\n{ }")
string(FIND "${src}" "${from_context}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "steer.cmake: proxy constructor from a context not found")
endif()
string(REPLACE "${from_context}"
  "ActivationBindingProxy::ActivationBindingProxy(const struct soap &_soap) : soap(_soap)\n{\tsoap_endpoint = NULL;\n}"
  out "${src}")

# The response text is copied out of the reader's record (the runtime frees that
# record with the exchange) only into a buffer that already has room for it;
# otherwise it is moved: a copy into a new buffer would hold the text twice at
# the peak of a large exchange.
string(REGEX REPLACE
  "responseData = (soap_tmp_zel2__[A-Za-z]+Response)->responseData;"
  "if (responseData.capacity() >= \\1->responseData.size()) responseData.assign(\\1->responseData); else responseData = std::move(\\1->responseData);"
  moved "${out}")
if(moved STREQUAL out)
  message(FATAL_ERROR "steer.cmake: no response copy found in the proxy")
endif()

# The send steps take the request text as an rvalue and borrow its buffer for
# the writer's record, giving it back when the step ends: a caller that hands
# over its own string copies the text once and keeps the buffer for the next
# request. The proxy's own wrappers, which hold a const text, pass a copy.
string(REGEX REPLACE "(send_zel[A-Za-z]+\\([^)]*)const std::string& requestData"
  "\\1std::string &&requestData" byRef "${moved}")
string(REGEX REPLACE "(soap_tmp_zel2__[A-Za-z]+)\\.requestData = requestData;"
  "\\1.requestData.swap(requestData);\n\tZelGiveBack zel_give_back{\\1.requestData, requestData};"
  byRef "${byRef}")
set(include_proxy "#include \"soapActivationBindingProxy.h\"\n")
string(FIND "${byRef}" "${include_proxy}" at)
if(byRef STREQUAL moved OR at EQUAL -1)
  message(FATAL_ERROR "steer.cmake: no request copy found in the proxy")
endif()
string(REPLACE "${include_proxy}"
  "${include_proxy}\nnamespace {\n// Swaps a borrowed text back to its owner when a send step ends.\nstruct ZelGiveBack {\n\tstd::string &held, &owner;\n\t~ZelGiveBack() { held.swap(owner); }\n};\n}\n"
  byRef "${byRef}")
file(WRITE "${GEN}/soapActivationBindingProxy.cpp" "${byRef}")
file(READ "${GEN}/soapActivationBindingProxy.h" src)
string(REGEX REPLACE "(send_zel[A-Za-z]+\\([^)]*)const std::string& requestData"
  "\\1std::string &&requestData" out "${src}")
string(REGEX REPLACE "(this->send_zel[A-Za-z]+\\(soap_endpoint_url, soap_action, connectionHandle, )requestData, block\\)"
  "\\1std::string(requestData), block)" wrapped "${out}")
if(out STREQUAL src OR wrapped STREQUAL out)
  message(FATAL_ERROR "steer.cmake: no send step found in the proxy's header")
endif()
file(WRITE "${GEN}/soapActivationBindingProxy.h" "${wrapped}")
