// Included by the SOAP runtime's header (WITH_SOAPDEFS_H) in everything that uses the runtime.
// Every block the runtime takes or gives back (its allocation macros, with the runtime context
// as argument) passes the context's memory account (soap/memory_account.h), which refuses a
// block past the context's budget.
#ifndef ZEL_SOAPDEFS_H
#define ZEL_SOAPDEFS_H

#include <stddef.h>

struct soap;

void *zel_soap_malloc(struct soap *soap, size_t size);
void zel_soap_free(struct soap *soap, void *block);
// Charges value bytes made outside the runtime's blocks (1), or refuses them (0).
int zel_soap_charge(struct soap *soap, size_t bytes);
// Called where the runtime empties its table of ids (the account keeps an index over it).
void zel_soap_forget_ids(struct soap *soap);

#define SOAP_MALLOC(soap, size) zel_soap_malloc((soap), (size))
#define SOAP_FREE(soap, ptr) zel_soap_free((soap), (void *)(ptr))

#endif
