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
// Resizes a block taken with zel_soap_malloc (or takes one for null), in place where the system
// can; only a growth is charged, by what it adds. Null when refused; the block then stays.
void *zel_soap_realloc(struct soap *soap, void *block, size_t size);
// Charges value bytes made outside the runtime's blocks (1), or refuses them (0).
int zel_soap_charge(struct soap *soap, size_t bytes);
// Called where the runtime empties its table of ids (the account keeps an index over it).
void zel_soap_forget_ids(struct soap *soap);

#define SOAP_MALLOC(soap, size) zel_soap_malloc((soap), (size))
#define SOAP_FREE(soap, ptr) zel_soap_free((soap), (void *)(ptr))

#ifdef __cplusplus
#include <new>

// Records that the system had no memory for an object of `bytes`.
void zel_soap_no_memory(struct soap *soap, size_t bytes);

// The objects the runtime makes for read values (strings, structures) are charged too; they live
// until the values are released with the operation's other data.
template <typename T> T *zel_soap_new(struct soap *soap) {
    if (!zel_soap_charge(soap, sizeof(T)))
        return NULL;
    T *object = new (std::nothrow) T;
    if (object == NULL)
        zel_soap_no_memory(soap, sizeof(T));
    return object;
}

template <typename T> T *zel_soap_new_array(struct soap *soap, size_t n) {
    if (n > (size_t)-1 / sizeof(T) || !zel_soap_charge(soap, n * sizeof(T)))
        return NULL;
    T *objects = new (std::nothrow) T[n];
    if (objects == NULL)
        zel_soap_no_memory(soap, n * sizeof(T));
    return objects;
}

#define SOAP_NEW(soap, type) zel_soap_new<type>(soap)
#define SOAP_NEW_ARRAY(soap, type, n) zel_soap_new_array<type>((soap), (n))
#endif

#endif
