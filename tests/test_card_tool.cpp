// The qvcard tool's contract: provisioning, reading and writing card items.
#include <fstream>

#include <gtest/gtest.h>

#include "cardlib/icstore.h"
#include "tests/card_lib.h"

using namespace qvtest;

namespace {

// Writes data to name inside dir and returns the full path; writing the same name again replaces
// the earlier file.
std::string writeFile(const TempDir &dir, const std::string &name, const Bytes &data) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()), static_cast<long>(data.size()));
    return path;
}

TEST(CardTool, CommandsFindTheDefaultCardWhereThereIsNone) {
    const struct {
        const char *name;
        std::vector<std::string> args;
    } commands[] = {
        {"status", {"status"}},
        {"read", {"read", "public"}},
        {"present", {"present", "no"}},
        {"fail", {"fail", "Clear"}},
    };
    // Each command gets its own TestCard in its own iteration, so each shows that the command
    // alone creates the default card with its key and certificate.
    for (const auto &c : commands) {
        SCOPED_TRACE(c.name);
        TestCard card;
        const ToolResult r = qvcard(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string status = qvcard({"status"}).out;
        EXPECT_NE(status.find("keys: gvbJga (RSA 1024)\n"), std::string::npos) << status;
        EXPECT_NE(status.find("certificate: /CN=QV Card User"), std::string::npos) << status;
        // The card exists now: init wants --force.
        EXPECT_NE(qvcard({"init"}).status, 0);
    }
    TestCard card;
    // log is the exception: init still succeeds after it.
    EXPECT_EQ(qvcard({"log"}).status, 0);
    EXPECT_EQ(qvcard({"init"}).status, 0); // the log made no card
}

TEST(CardTool, InitTakesPinKeyAndCertificateAndRefusesToOverwrite) {
    TestCard card;
    TempDir files;
    ASSERT_EQ(qvcard({"init", "--pin", "2222"}).status, 0);
    const ToolResult again = qvcard({"init"});
    EXPECT_NE(again.status, 0);
    EXPECT_NE(again.err.find("--force"), std::string::npos);

    // A certificate of the test's own making, in PEM, for the test's key.
    const auto key = newRsaKey();
    qv::card::PkeyPtr pkey(EVP_PKEY_new());
    EVP_PKEY_set1_RSA(pkey.get(), key.get());
    qv::card::X509Ptr cert(X509_new());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Tool Test"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), pkey.get());
    ASSERT_GT(X509_sign(cert.get(), pkey.get(), EVP_sha256()), 0);
    const std::string certPath = files.path() + "/cert.pem";
    {
        qv::card::BioPtr bio(BIO_new_file(certPath.c_str(), "w"));
        PEM_write_bio_X509(bio.get(), cert.get());
    }
    // Public data written before the forced init must be gone after it.
    ASSERT_EQ(qvcard({"write", "public", writeFile(files, "pub", toBytes("old data"))}).status, 0);
    const ToolResult forced =
        qvcard({"init", "--force", "--pin", "3333", "--key",
                writeKeyPem(files.path(), "key.pem", key.get()), "--cert", certPath});
    ASSERT_EQ(forced.status, 0) << forced.err;

    // i2d_X509 with a null output returns the DER length; the second call writes into der and
    // advances p, which is why a copy of der.data() is passed.
    Bytes der(static_cast<std::size_t>(i2d_X509(cert.get(), nullptr)));
    unsigned char *p = der.data();
    i2d_X509(cert.get(), &p);
    EXPECT_EQ(cardRead("cert"), der);
    EXPECT_TRUE(cardRead("public").empty());
    EXPECT_NE(qvcard({"status"}).out.find("CN=Tool Test"), std::string::npos);

    const CardLibrary lib("libicstore.so");
    const auto checkPin = lib.get<decltype(QVIC_ChkUsrPIN)>("QVIC_ChkUsrPIN");
    const auto sign = lib.get<decltype(QVIC_SignDataRaw)>("QVIC_SignDataRaw");
    // After the forced init with --pin 3333 the first PIN 2222 no longer passes.
    EXPECT_NE(checkPin(3, reinterpret_cast<const unsigned char *>("2222")), 0);
    EXPECT_EQ(checkPin(3, reinterpret_cast<const unsigned char *>("3333")), 0);
    const Bytes block = blockType1(toBytes("tool"));
    Bytes signature(128);
    std::uint32_t length = 0;
    // Signing under the card's six-byte key id and verifying with the test's key shows that init
    // --key replaced the key stored under that id.
    ASSERT_EQ(sign(3, block.data(), 128, signature.data(), &length, 3,
                   reinterpret_cast<const unsigned char *>("gvbJga"), 6),
              0);
    EXPECT_EQ(publicTransform(key.get(), signature), block);
}

TEST(CardTool, ItemsReadBackAsWritten) {
    TestCard card;
    TempDir files;
    ASSERT_EQ(qvcard({"init"}).status, 0);
    // 300 repeated bytes plus a tail, so compression has something to shrink.
    const Bytes plain = toBytes(std::string(300, 'a') + "tail");
    const struct {
        const char *item;
        Bytes data;
    } items[] = {
        {"public", Bytes(1024, 0x11)},
        {"private-image", Bytes(10300, 0x22)},
        {"serial", {1, 2, 3, 4}},
        {"keyid", {9, 0}},
        {"private", plain},
        {"private", {}},
    };
    // Each item is written from a file and must read back byte for byte; an empty private item is
    // accepted too.
    for (const auto &c : items) {
        SCOPED_TRACE(c.item);
        const ToolResult r = qvcard({"write", c.item, writeFile(files, "in", c.data)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(cardRead(c.item), c.data);
    }
    // The private item was compressed on the way in.
    ASSERT_EQ(qvcard({"write", "private", writeFile(files, "in", plain)}).status, 0);
    EXPECT_LT(cardRead("private-image").size(), plain.size());

    const struct {
        const char *name;
        std::vector<std::string> args;
    } refused[] = {
        {"counter too long", {"write", "serial", writeFile(files, "five", Bytes(5, 1))}},
        {"public area too long", {"write", "public", writeFile(files, "big", Bytes(1025, 1))}},
        {"private area too long", {"write", "private", writeFile(files, "huge", Bytes(10241, 1))}},
        {"certificate is not written raw", {"write", "cert", writeFile(files, "c", Bytes(3, 1))}},
        {"unknown item", {"read", "secret"}},
        {"missing input", {"write", "public", files.path() + "/absent"}},
        {"bad key id", {"add-key", "xyz1"}},
        {"odd key id", {"add-key", "123"}},
        {"bad fault count", {"fail", "Clear", "-1"}},
        {"bad presence", {"present", "maybe"}},
    };
    // Every refused command must exit non-zero and explain itself on stderr.
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        const ToolResult r = qvcard(c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_FALSE(r.err.empty());
    }
    // The refused writes, the five-byte serial among them, left the stored serial as it was.
    EXPECT_EQ(cardRead("serial"), (Bytes{1, 2, 3, 4}));

    // An image that is no LZO data cannot be read as the private area.
    ASSERT_EQ(qvcard({"write", "private-image", writeFile(files, "junk", toBytes("junk"))}).status,
              0);
    // Reading the private item goes through its image, so an image that does not decompress makes
    // the read fail.
    EXPECT_NE(qvcard({"read", "private"}).status, 0);
}

TEST(CardTool, StatusSummarisesTheCard) {
    TestCard card;
    ASSERT_EQ(qvcard({"init"}).status, 0);
    ASSERT_EQ(qvcard({"add-key", "0000abcd"}).status, 0);
    ASSERT_EQ(qvcard({"fail", "SignDataRaw", "always"}).status, 0);
    ASSERT_EQ(qvcard({"present", "no"}).status, 0);
    const ToolResult r = qvcard({"status"});
    ASSERT_EQ(r.status, 0);
    // Each line must appear somewhere in the output; after init the public area holds 0 bytes and
    // the serial is empty.
    for (const char *line : {"PIN: set\n", "keys: 0000abcd (RSA 1024), gvbJga (RSA 1024)\n",
                             "certificate: /CN=QV Card User", "public area: 0 bytes\n",
                             "serial: empty\n", "faults: SignDataRaw always\n", "present: no\n"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    }
}

} // namespace
