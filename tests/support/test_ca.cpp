/*
 * Creates two certificate authorities and a set of leaf certificates by running openssl in a
 * temporary folder. The TestCa constructor drives a Maker, which writes each CA's folder and
 * configuration, then makes a key, a signing request and a signed certificate for each leaf. A CA
 * must exist before its leaves, because signing reads its configuration, certificate, key and
 * serial file. The resulting paths are kept in TestCa and point into the folder, so they are good
 * only as long as the TestCa object lives.
 */
#include "test_ca.h"

#include "external_process.h"

#include <stdexcept>
#include <vector>

namespace zeltest {

namespace {

// An `openssl ca` set-up: a database, serials, and one extension section per
// kind of certificate.
std::string caConfig(const std::string &caDir) {
    // openssl expands $dir to caDir. With copy_extensions = none the extensions of a leaf come
    // only from the section named on the command line, and the policy asks for nothing but a
    // common name.
    return "[ ca ]\n"
           "default_ca = test_ca\n"
           "[ test_ca ]\n"
           "dir = " +
           caDir +
           "\n"
           "database = $dir/index.txt\n"
           "new_certs_dir = $dir/issued\n"
           "serial = $dir/serial\n"
           "default_md = sha256\n"
           "policy = any_name\n"
           "unique_subject = no\n"
           "copy_extensions = none\n"
           "email_in_dn = no\n"
           "[ any_name ]\n"
           "commonName = supplied\n"
           "[ loopback ]\n"
           "basicConstraints = critical, CA:FALSE\n"
           "keyUsage = critical, digitalSignature, keyEncipherment\n"
           "extendedKeyUsage = serverAuth\n"
           "subjectAltName = IP:127.0.0.1, IP:::1, DNS:localhost, DNS:127.0.0.1\n"
           "[ wrong_host ]\n"
           "basicConstraints = critical, CA:FALSE\n"
           "keyUsage = critical, digitalSignature, keyEncipherment\n"
           "extendedKeyUsage = serverAuth\n"
           "subjectAltName = DNS:wrong-host.invalid\n"
           "[ client ]\n"
           "basicConstraints = critical, CA:FALSE\n"
           "keyUsage = critical, digitalSignature\n"
           "extendedKeyUsage = clientAuth\n";
}

// Runs the openssl steps in one folder with a shared log. A failing command throws out of run(),
// so later steps do not work on files that were not made.
class Maker {
public:
    // log_ is built from the member dir_, as the parameter has been moved from by then. This
    // relies on dir_ being declared before log_.
    explicit Maker(std::string dir) : dir_(std::move(dir)), log_(dir_ + "/openssl.log") {}

    std::string key(const std::string &name) {
        std::string path = dir_ + "/" + name + ".key";
        run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", path});
        return path;
    }

    // A CA: its own folder with database and serial, and a self-signed certificate.
    std::string ca(const std::string &name, const std::string &subject) {
        std::string caDir = dir_ + "/" + name;
        // Creating the issued folder with -p also creates caDir, which the files below are written
        // into.
        run({"mkdir", "-p", caDir + "/issued"});
        // openssl ca needs its database file to exist, even when no certificate has been issued
        // yet.
        writeTextFile(caDir + "/index.txt", "");
        // The serial is hexadecimal: the first leaf of each CA gets 1000, the next 1001.
        writeTextFile(caDir + "/serial", "1000\n");
        writeTextFile(caDir + "/ca.cnf", caConfig(caDir));
        // The key lands beside the CA folder, not in it: "trusted-ca" gives dir_/trusted-ca.key.
        // leaf() rebuilds that path from the folder name.
        std::string k = key(name);
        std::string cert = caDir + "/ca.pem";
        run({"openssl", "req", "-x509", "-new", "-key", k, "-subj", "/CN=" + subject, "-days", "30",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign", "-out", cert});
        return caDir;
    }

    // A leaf signed by the CA in caDir with the extension section ext and the
    // given validity ("-days N", or "-startdate X -enddate Y").
    CertificateFiles leaf(const std::string &caDir, const std::string &name, const std::string &ext,
                          const std::vector<std::string> &validity) {
        CertificateFiles out;
        out.key = key(name);
        std::string csr = dir_ + "/" + name + ".csr";
        // The common name is only the file name, such as "valid". The hosts a leaf is good for
        // come from subjectAltName in the extension section.
        run({"openssl", "req", "-new", "-key", out.key, "-subj", "/CN=" + name, "-out", csr});
        out.cert = dir_ + "/" + name + ".pem";
        // -batch keeps openssl from asking for confirmation, which would block a test. -notext
        // leaves out the readable dump, so the output is just the PEM block.
        std::vector<std::string> cmd = {"openssl",     "ca",
                                        "-batch",      "-notext",
                                        "-config",     caDir + "/ca.cnf",
                                        "-cert",       caDir + "/ca.pem",
                                        "-keyfile",    dir_ + "/" + caName(caDir) + ".key",
                                        "-extensions", ext,
                                        "-in",         csr,
                                        "-out",        out.cert};
        cmd.insert(cmd.end(), validity.begin(), validity.end());
        run(cmd);
        return out;
    }

    // Signs with the leaf's own key through openssl req, without a CA folder or configuration, so
    // the extensions are given on the command line.
    CertificateFiles selfSigned(const std::string &name) {
        CertificateFiles out;
        out.key = key(name);
        out.cert = dir_ + "/" + name + ".pem";
        run({"openssl", "req", "-x509", "-new", "-key", out.key, "-subj", "/CN=" + name, "-days",
             "30", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1", "-addext",
             "basicConstraints=critical,CA:FALSE", "-out", out.cert});
        return out;
    }

private:
    std::string caName(const std::string &caDir) const {
        // For "/tmp/x/trusted-ca" this gives "trusted-ca". Without a slash, npos + 1 wraps to 0
        // and the whole string is returned.
        return caDir.substr(caDir.find_last_of('/') + 1);
    }
    void run(const std::vector<std::string> &argv) { runProgramOrThrow(argv, log_, 60); }

    std::string dir_;
    std::string log_;
};

} // namespace

TestCa::TestCa() : dir_(makeTempDir("zel-test-ca")) {
    try {
        Maker make(dir_);
        std::string trusted = make.ca("trusted-ca", "zelcomms test CA");
        std::string unknown = make.ca("unknown-ca", "zelcomms untrusted CA");
        caFile_ = trusted + "/ca.pem";
        const std::vector<std::string> now = {"-days", "30"};
        valid_ = make.leaf(trusted, "valid", "loopback", now);
        // Fixed dates, so the window from 2020 to 2021 stays in the past however long the tests
        // are kept.
        const std::vector<std::string> past = {"-startdate", "20200101000000Z", "-enddate",
                                               "20210101000000Z"};
        expired_ = make.leaf(trusted, "expired", "loopback", past);
        notYetValid_ = make.leaf(trusted, "not-yet-valid", "loopback",
                                 {"-startdate", "20900101000000Z", "-enddate", "20910101000000Z"});
        wrongHost_ = make.leaf(trusted, "wrong-host", "wrong_host", now);
        // Same extension section and validity as valid_, so a client that rejects this one does so
        // because of the issuer.
        unknownCa_ = make.leaf(unknown, "unknown-ca-leaf", "loopback", now);
        expiredUnknownCa_ = make.leaf(unknown, "expired-unknown-ca-leaf", "loopback", past);
        expiredWrongHost_ = make.leaf(trusted, "expired-wrong-host", "wrong_host", past);
        client_ = make.leaf(trusted, "client", "client", now);
        selfSigned_ = make.selfSigned("self-signed");
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the folder is
        // removed here.
        removeTree(dir_);
        throw;
    }
}

TestCa::~TestCa() {
    removeTree(dir_);
}

} // namespace zeltest
