# Copies the runtime's source (SOURCE) to OUT with its corrections. Each rewrite checks that
# it matches exactly as often as expected.
file(READ "${SOURCE}" src)

include(${CMAKE_CURRENT_LIST_DIR}/../cmake/zel-rewrite.cmake)

# On a duplicate or mistyped element id the runtime copies the id into its own
# id buffer for the error message, also when the id it was given is that
# buffer: a copy onto itself, whose source and destination overlap (undefined
# for strncpy; AddressSanitizer stops on it). Any server can send such ids.
# The copy is now skipped when there is nothing to copy.
zel_rewrite(src "soap_strcpy(soap->id, sizeof(soap->id), id);"
            "if (id != soap->id) soap_strcpy(soap->id, sizeof(soap->id), id);"
            2 "copies of the id into soap->id")

# The id table's lookup and entry, and the resolution of references after the last element,
# are soap/resolve.cpp's: its lookup goes through an index that grows with the ids (the
# runtime's walks a list of a fixed number of buckets, which degrades with thousands of ids),
# and its resolution takes time linear in the answer (the runtime's passes over the whole table
# until nothing changes, each pass asking the whole table again for every id: cubic in the
# length of a chain of references). The runtime's lookup and entry stay, under other names, as
# the bucket lists that every walk over the table uses.
zel_rewrite(src "\nsoap_lookup(struct soap *soap, const char *id)\n{"
            "\nsoap_lookup_buckets(struct soap *soap, const char *id)\n{"
            1 "the id lookup")
zel_rewrite(src "\nsoap_enter(struct soap *soap, const char *id, int t, size_t n)\n{"
            "\nsoap_enter_buckets(struct soap *soap, const char *id, int t, size_t n)\n{"
            1 "the id entry")
zel_rewrite(src "\nsoap_resolve(struct soap *soap)\n{"
            "\nsoap_resolve_replaced(struct soap *soap)\n{"
            1 "the resolution of references")
# The index is emptied wherever the table is.
zel_rewrite(src "\nsoap_init_iht(struct soap *soap)\n{"
            "\nsoap_init_iht(struct soap *soap)\n{\n  zel_soap_forget_ids(soap);"
            1 "the id table's start")
zel_rewrite(src "\nsoap_free_iht(struct soap *soap)\n{"
            "\nsoap_free_iht(struct soap *soap)\n{\n  zel_soap_forget_ids(soap);"
            1 "the id table's release")

# A string's text is read into the look-aside buffer, which grows by doubling. A buffer past
# 32 MiB (a block the system maps by its own pages) grows by reallocation, which moves its pages
# rather than copying them, so that its growth does not hold the text twice and only the growth
# is charged; smaller ones grow as before (their old block reused for the next).
zel_rewrite(src "    soap->labbuf = (char*)SOAP_MALLOC(soap, soap->lablen);\n    if (!soap->labbuf)\n    {\n      if (t)\n        SOAP_FREE(soap, t);\n      return soap->error = SOAP_EOM;\n    }\n    if (t)\n    {\n      (void)soap_memcpy((void*)soap->labbuf, soap->lablen, (const void*)t, soap->labidx);\n      SOAP_FREE(soap, t);\n    }"
            "    if (t && soap->lablen > 33554432)\n    {\n      soap->labbuf = (char*)zel_soap_realloc(soap, t, soap->lablen);\n      if (!soap->labbuf)\n      {\n        SOAP_FREE(soap, t);\n        soap->lablen = 0;\n        soap->labidx = 0;\n        return soap->error = SOAP_EOM;\n      }\n    }\n    else\n    {\n    soap->labbuf = (char*)SOAP_MALLOC(soap, soap->lablen);\n    if (!soap->labbuf)\n    {\n      if (t)\n        SOAP_FREE(soap, t);\n      return soap->error = SOAP_EOM;\n    }\n    if (t)\n    {\n      (void)soap_memcpy((void*)soap->labbuf, soap->lablen, (const void*)t, soap->labidx);\n      SOAP_FREE(soap, t);\n    }\n    }"
            1 "the growth of the look-aside buffer")
# The text is copied out of the buffer at the string's end; the string readers then copy it once
# more into their value. A buffer past 1 MiB is given back as soon as the text is copied out, so
# that a large text is held at most twice (buffer and copy, then copy and value) rather than three
# times; one past 32 MiB is first cut to its text (in place), so that the doubling's unused part
# is not held with the copy. Smaller buffers stay for the next string.
zel_rewrite(src "  t = soap_strdup(soap, soap->labbuf);\n  if (!t)\n    return NULL;\n#else\n  soap_size_block(soap, NULL, i + 1);"
            "  if (soap->lablen > 33554432)\n  {\n    size_t used = (size_t)(s - soap->labbuf) + 1;\n    char *cut = (char*)zel_soap_realloc(soap, soap->labbuf, used);\n    if (cut)\n    {\n      soap->labbuf = cut;\n      soap->lablen = soap->labidx = used;\n    }\n  }\n  t = soap_strdup(soap, soap->labbuf);\n  if (soap->lablen > 1048576)\n  {\n    SOAP_FREE(soap, soap->labbuf);\n    soap->labbuf = NULL;\n    soap->lablen = 0;\n    soap->labidx = 0;\n  }\n  if (!t)\n    return NULL;\n#else\n  soap_size_block(soap, NULL, i + 1);"
            1 "the copy of a string's text out of the look-aside buffer")

file(WRITE "${OUT}" "${src}")
