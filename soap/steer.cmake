# Post-processing of the generated serializer layer and proxy. Every rewrite names how often its
# pattern occurs in the generator's output (cmake/zel-rewrite.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/zel-rewrite.cmake)

file(READ "${GEN}/soapC.cpp" out)

# The children of the response and request elements, and the four SOAP 1.1
# fault children, are declared unqualified. The generated readers then accept
# only an unprefixed child, while the service may qualify them with any
# prefix. A tag pattern that starts with ':' makes the runtime compare the
# local name only, so every reader of those children is given one.
zel_rewrite_regex(out
  "(soap_in_[A-Za-z0-9_]+\\(soap, )\"(responseData|connectionHandle|dummy|timeout|requestData|block|faultcode|faultstring|faultactor|detail)\""
  "\\1\":\\2\"" 26 "readers of an unqualified child")

# The detail reader keeps the first child element of a fault detail as raw
# XML. Generated as is, it also stores character data when the detail has no
# child element (an empty detail gives "", a text-only one its text, a detail
# holding only a typed "fault" child ""), so the detail accessor would yield a
# text where there was no element. The literal is now read only when an
# element stands next; other content is skipped with the detail's end tag.
zel_rewrite(out
  "if (soap_flag___any && (soap->error == SOAP_TAG_MISMATCH || soap->error == SOAP_NO_TAG))"
  "if (soap_flag___any && (soap->error == SOAP_TAG_MISMATCH || soap->error == SOAP_NO_TAG) && (soap->error = soap_peek_element(soap)) == SOAP_OK)"
  1 "the detail reader's literal branch")
# The literal reader also takes the white space that follows the element up to
# the next tag; it is not part of the element and is cut off.
zel_rewrite(out
  "{\tif (soap_inliteral(soap, \"-any\", (char**)&a->__any))\n\t\t\t\t{\tsoap_flag___any--;"
  "{\tif (soap_inliteral(soap, \"-any\", (char**)&a->__any))\n\t\t\t\t{\tsoap_flag___any--;\n\t\t\t\t\tif (a->__any)\n\t\t\t\t\t{\tchar *e = a->__any + strlen(a->__any);\n\t\t\t\t\t\twhile (e > a->__any && (e[-1] == ' ' || e[-1] == '\\t' || e[-1] == '\\r' || e[-1] == '\\n'))\n\t\t\t\t\t\t\t*--e = '\\0';\n\t\t\t\t\t}"
  1 "the detail's literal reader")
# The fault detail accessor hands out the address of a member of a detail record that it has
# just tried to create, also when there was no memory for it; it then returns null for such a
# record, which its callers (the fault printer among them) already handle.
foreach(member SOAP_ENV__Detail detail)
  zel_rewrite(out
    "return (const char**)(void*)&soap->fault->${member}->__any;"
    "return soap->fault->${member} ? (const char**)(void*)&soap->fault->${member}->__any : NULL;"
    1 "the fault detail accessor (${member})")
endforeach()
# The text of a read string is charged to the context's memory account before it becomes the
# string's value: with the runtime's own blocks and the copies made for references, every byte
# that reading an answer holds counts against the budget of one operation. The runtime's copy of
# the text (the last block it took) is given back once the value holds it, so that a large text
# is held at most twice at any time.
zel_rewrite(out
  "\t\t\ts->assign(t);"
  "\t\t\tif (!zel_soap_charge(soap, strlen(t)))\n\t\t\t{\tsoap->error = SOAP_EOM;\n\t\t\t\treturn NULL;\n\t\t\t}\n\t\t\ts->assign(t);\n\t\t\tsoap_dealloc(soap, t);"
  1 "the string value assignment")
file(WRITE "${GEN}/soapC.cpp" "${out}")

file(READ "${GEN}/soapActivationBindingProxy.cpp" out)
# copy() builds the new proxy from a runtime context with a constructor that
# leaves soap_endpoint uninitialised; the copy must start without an endpoint.
zel_rewrite(out
  "ActivationBindingProxy::ActivationBindingProxy(const struct soap &_soap) : soap(_soap)\n{ }"
  "ActivationBindingProxy::ActivationBindingProxy(const struct soap &_soap) : soap(_soap)\n{\tsoap_endpoint = NULL;\n}"
  1 "the proxy's constructor from a context")
# The send steps take the request text as an rvalue and borrow its buffer for
# the writer's record, giving it back when the step ends: a caller that hands
# over its own string copies the text once and keeps the buffer for the next
# request. The proxy's own wrappers, which hold a const text, pass a copy.
zel_rewrite_regex(out "(send_zel[A-Za-z]+\\([^)]*)const std::string& requestData"
  "\\1std::string &&requestData" 4 "send steps taking a request text")
zel_rewrite_regex(out "(soap_tmp_zel2__[A-Za-z]+)\\.requestData = requestData;"
  "\\1.requestData.swap(requestData);\n\tZelGiveBack zel_give_back{\\1.requestData, requestData};"
  4 "request text copies into a writer's record")
zel_rewrite(out "#include \"soapActivationBindingProxy.h\"\n"
  "#include \"soapActivationBindingProxy.h\"\n\nnamespace {\n// Swaps a borrowed text back to its owner when a send step ends.\nstruct ZelGiveBack {\n\tstd::string &held, &owner;\n\t~ZelGiveBack() { held.swap(owner); }\n};\n}\n"
  1 "the proxy's own include")
file(WRITE "${GEN}/soapActivationBindingProxy.cpp" "${out}")

file(READ "${GEN}/soapActivationBindingProxy.h" out)
zel_rewrite_regex(out "(send_zel[A-Za-z]+\\([^)]*)const std::string& requestData"
  "\\1std::string &&requestData" 4 "send step declarations taking a request text")
zel_rewrite_regex(out
  "(this->send_zel[A-Za-z]+\\(soap_endpoint_url, soap_action, connectionHandle, )requestData, block\\)"
  "\\1std::string(requestData), block)" 4 "wrappers passing their const text")
file(WRITE "${GEN}/soapActivationBindingProxy.h" "${out}")
