// Certificates for TLS tests, made with the openssl command at test time in a
// temporary folder that the destructor removes.
//
// A test CA signs the server certificates; a second CA, which nobody trusts,
// signs the "unknown CA" one. The keys are P-256, so that making them all
// takes a fraction of a second.
#pragma once

#include <string>

namespace zeltest {

struct CertificateFiles {
    std::string cert; // PEM, the leaf first, then nothing else
    std::string key;  // PEM private key, unencrypted
};

class TestCa {
public:
    TestCa();  // throws std::runtime_error when openssl fails
    ~TestCa(); // removes the folder
    TestCa(const TestCa &) = delete;
    TestCa &operator=(const TestCa &) = delete;

    const std::string &dir() const { return dir_; }
    // The CA certificate to trust (PEM).
    const std::string &caFile() const { return caFile_; }

    // Valid now, for 127.0.0.1, ::1 and localhost, signed by the test CA. 127.0.0.1 is named
    // as a DNS entry too, for clients that match host names against DNS entries only.
    const CertificateFiles &valid() const { return valid_; }
    // For 127.0.0.1 and localhost, signed by the test CA, expired in 2021.
    const CertificateFiles &expired() const { return expired_; }
    // For 127.0.0.1 and localhost, signed by the test CA, valid only from 2090.
    const CertificateFiles &notYetValid() const { return notYetValid_; }
    // Valid now, signed by the test CA, for the host name "wrong-host.invalid" only.
    const CertificateFiles &wrongHost() const { return wrongHost_; }
    // Valid now, for 127.0.0.1 and localhost, signed by a CA that is not trusted.
    const CertificateFiles &unknownCa() const { return unknownCa_; }
    // Two problems at once: expired in 2021 and signed by the CA that is not trusted (for
    // 127.0.0.1 and localhost); expired in 2021 and for "wrong-host.invalid" only (signed by
    // the test CA).
    const CertificateFiles &expiredUnknownCa() const { return expiredUnknownCa_; }
    const CertificateFiles &expiredWrongHost() const { return expiredWrongHost_; }
    // Valid now, for 127.0.0.1 and localhost, signed by its own key.
    const CertificateFiles &selfSigned() const { return selfSigned_; }
    // A client certificate signed by the test CA, for servers that ask for one.
    const CertificateFiles &client() const { return client_; }

private:
    std::string dir_;
    std::string caFile_;
    CertificateFiles valid_, expired_, notYetValid_, wrongHost_, unknownCa_, selfSigned_, client_;
    CertificateFiles expiredUnknownCa_, expiredWrongHost_;
};

} // namespace zeltest
