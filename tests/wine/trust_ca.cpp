// zel-trust-ca.exe add|remove CA.pem: puts the test CA into the root stores of the Wine prefix
// (the current user's and the machine's), or takes it out again. Test set-up only: a process
// reads the root store once, so the suite runs this in a process of its own before its first
// TLS exchange.
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 3 || (std::string(argv[1]) != "add" && std::string(argv[1]) != "remove")) {
        std::fprintf(stderr, "usage: zel-trust-ca add|remove CA.pem\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    DWORD size = 0;
    if (pem.empty() ||
        !CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
        return 1;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
        return 1;
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
    if (cert == nullptr)
        return 1;
    // The current user's and the machine's own registry stores (not the host's roots that
    // the machine's store shows too): now and then, under load, a process of the suite did not
    // see a root of the current user's store alone.
    bool ok = true;
    for (const DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_A, 0, 0, location, "Root");
        if (store == nullptr) {
            ok = false;
            continue;
        }
        // Every run makes a new CA of the same name: one left by an earlier run that ended
        // early would stand in the way of the new one's chains, so each of that name goes first.
        for (;;) {
            PCCERT_CONTEXT old =
                CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME,
                                           &cert->pCertInfo->Subject, nullptr);
            if (old == nullptr)
                break;
            CertDeleteCertificateFromStore(old); // frees the context
        }
        if (std::string(argv[1]) == "add")
            ok = CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING,
                                                  nullptr) != FALSE &&
                 ok;
        CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        CertCloseStore(store, 0);
    }
    CertFreeCertificateContext(cert);
    return ok ? 0 : 1;
}
