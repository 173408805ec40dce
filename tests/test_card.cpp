// The software card through the icstore library, checked with the qvcard tool.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "cardlib/icstore.h"
#include "common/lzo_image.h"
#include "tests/card_lib.h"

using namespace qvtest;

namespace {

// Each test runs the card library in-process on a fresh card directory and checks the results
// through the qvcard tool.
class Icstore : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(initialize(), 0);
        // Clearing after Initialize keeps that call out of the log, so each test's log checks see
        // only the calls the test itself makes.
        cardLogClear();
    }

    struct Signed {
        int status = -1;
        std::uint32_t length = 0;
        Bytes out;
    };
    // Signs into a buffer 16 bytes longer than the input, to see what the
    // card writes past the modulus.
    Signed sign(const Bytes &input, const std::string &key) {
        Signed r;
        // The 0xa5 fill shows which bytes the library wrote: any byte still 0xa5 past the reported
        // length was left untouched.
        r.out.assign(input.size() + 16, 0xa5);
        r.status =
            signDataRaw(3, input.data(), static_cast<std::uint32_t>(input.size()), r.out.data(),
                        &r.length, 3, reinterpret_cast<const unsigned char *>(key.data()),
                        static_cast<std::uint32_t>(key.size()));
        return r;
    }
    int checkPin(const char *pin) {
        return chkUsrPin(3, reinterpret_cast<const unsigned char *>(pin));
    }
    int writePublic(const Bytes &data) {
        return writePubData(data.data(), static_cast<std::uint32_t>(data.size()));
    }
    std::string file(const std::string &name) const { return card.dir() + "/" + name; }

    // Members are initialized in declaration order. The card therefore sets QVCARD_DIR before the
    // library is loaded, and every function pointer below is resolved after lib exists.
    TestCard card;
    CardLibrary lib{"libicstore.so"};
    decltype(&QVIC_Initialize) initialize = lib.get<decltype(QVIC_Initialize)>("QVIC_Initialize");
    decltype(&QVIC_Finalize) finalize = lib.get<decltype(QVIC_Finalize)>("QVIC_Finalize");
    decltype(&QVIC_ChkUsrPIN) chkUsrPin = lib.get<decltype(QVIC_ChkUsrPIN)>("QVIC_ChkUsrPIN");
    decltype(&QVIC_ChgUsrPIN) chgUsrPin = lib.get<decltype(QVIC_ChgUsrPIN)>("QVIC_ChgUsrPIN");
    decltype(&QVIC_ReadUserEncCert) readCert =
        lib.get<decltype(QVIC_ReadUserEncCert)>("QVIC_ReadUserEncCert");
    decltype(&QVIC_WritePubData) writePubData =
        lib.get<decltype(QVIC_WritePubData)>("QVIC_WritePubData");
    decltype(&QVIC_WritePriData) writePriData =
        lib.get<decltype(QVIC_WritePriData)>("QVIC_WritePriData");
    decltype(&QVIC_SignDataRaw) signDataRaw =
        lib.get<decltype(QVIC_SignDataRaw)>("QVIC_SignDataRaw");
};

// A fixed input that blockType1 expands into the 128-byte block most tests sign.
const Bytes kDigestInfo =
    fromHex("3021300906052b0e03021a05000414a9993e364706816aba3e25717850c26c9cd0d89d");

TEST_F(Icstore, FreshCardSignsWithDefaultKeyMatchingItsCertificate) {
    // A fresh card accepts this PIN.
    EXPECT_EQ(checkPin("12345678"), 0);
    std::uint8_t certBuffer[ICSTORE_CERT_BUFFER_SIZE];
    // The length starts at a nonzero value so the refusal test below can show that a failed read
    // leaves it untouched.
    std::uint32_t certLength = 1;
    ASSERT_EQ(readCert(3, certBuffer, &certLength), 0);
    const Bytes cert(certBuffer, certBuffer + certLength);
    EXPECT_EQ(cert, cardRead("cert"));
    const auto publicKey = publicKeyOfCertificate(cert);
    ASSERT_TRUE(publicKey);
    EXPECT_EQ(RSA_size(publicKey.get()), 128);

    const Bytes block = blockType1(kDigestInfo);
    const Signed s = sign(block, "gvbJga");
    ASSERT_EQ(s.status, 0);
    ASSERT_EQ(s.length, 128u);
    // The 16 bytes past the signature still hold the fill, so the card writes exactly the 128-byte
    // modulus length.
    EXPECT_EQ(Bytes(s.out.begin() + 128, s.out.end()), Bytes(16, 0xa5));
    // The public transform of the signature gives back the block, which shows that the default
    // signing key matches the card's certificate.
    EXPECT_EQ(publicTransform(publicKey.get(), Bytes(s.out.begin(), s.out.begin() + 128)), block);

    // A second Initialize keeps the card it found.
    ASSERT_EQ(finalize(), 0);
    // Initialize after Finalize must reopen the existing card directory and not make a new card.
    ASSERT_EQ(initialize(), 0);
    EXPECT_EQ(cardRead("cert"), cert);
}

TEST_F(Icstore, SignRefusesBadInputAndUnknownKeys) {
    const Bytes block = blockType1(kDigestInfo);
    // Every case must fail and must report a length of 0.
    const struct {
        const char *name;
        Bytes input;
        std::string key;
    } cases[] = {
        {"input one byte short", Bytes(block.begin() + 1, block.end()), "gvbJga"},
        {"input one byte long",
         [&] {
             Bytes b = block;
             b.push_back(0);
             return b;
         }(),
         "gvbJga"},
        {"input not below the modulus", Bytes(128, 0xff), "gvbJga"},
        {"name differs", block, "gvbJgb"},
        {"name with terminator", block, std::string("gvbJga\0", 7)},
        {"4-byte id not on the card", block, std::string("\x00\x00\x00\x01", 4)},
        {"empty name", block, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Signed s = sign(c.input, c.key);
        EXPECT_NE(s.status, 0);
        EXPECT_EQ(s.length, 0u);
    }
    std::uint32_t length = 0;
    // A null output buffer is refused, and the following call shows that a null key name is
    // refused too.
    EXPECT_NE(signDataRaw(3, block.data(), 128, nullptr, &length, 3,
                          reinterpret_cast<const unsigned char *>("gvbJga"), 6),
              0);
    EXPECT_NE(signDataRaw(3, block.data(), 128, Bytes(128).data(), &length, 3, nullptr, 6), 0);
}

TEST_F(Icstore, AddedKeyUnderFourByteIdSignsAndReplacementIsSeen) {
    TempDir keys;
    // The second round adds a new key under the same id. Its signature verifies only with the new
    // key, so the replacement must be read and not an earlier key.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto key = newRsaKey();
        ASSERT_EQ(qvcard({"add-key", "0000abcd", "--key",
                          writeKeyPem(keys.path(), "k" + std::to_string(round), key.get())})
                      .status,
                  0);
        const Bytes block = blockType1(toBytes("round " + std::to_string(round)));
        // These four raw bytes are the id the tool was given as 0000abcd, which is how the log
        // prints it.
        const Signed s = sign(block, std::string("\x00\x00\xab\xcd", 4));
        ASSERT_EQ(s.status, 0);
        ASSERT_EQ(s.length, 128u);
        EXPECT_EQ(publicTransform(key.get(), Bytes(s.out.begin(), s.out.begin() + 128)), block);
    }
    const auto log = cardLog();
    // Only the two signing calls are logged; the add-key runs through the tool and do not appear.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "icstore SignDataRaw in=128 key=0000abcd");
}

TEST_F(Icstore, ChangePinNeedsTheOldPin) {
    // A wrong old PIN is refused and leaves the PIN unchanged, as the next check shows.
    EXPECT_NE(chgUsrPin(3, reinterpret_cast<const unsigned char *>("87654321"),
                        reinterpret_cast<const unsigned char *>("1111")),
              0);
    EXPECT_EQ(checkPin("12345678"), 0);
    EXPECT_EQ(chgUsrPin(3, reinterpret_cast<const unsigned char *>("12345678"),
                        reinterpret_cast<const unsigned char *>("1111")),
              0);
    EXPECT_EQ(checkPin("1111"), 0);
    // After the change, the old PIN is refused, and so are a PIN one digit longer, an empty PIN
    // and a null pointer.
    EXPECT_NE(checkPin("12345678"), 0);
    EXPECT_NE(checkPin("11111"), 0);
    EXPECT_NE(checkPin(""), 0);
    EXPECT_NE(chkUsrPin(3, nullptr), 0);
}

TEST_F(Icstore, CertificateLargerThanTheBufferIsRefused) {
    // A certificate for the card key with enough name entries to pass 2048 bytes.
    const auto key = newRsaKey();
    qv::card::PkeyPtr pkey(EVP_PKEY_new());
    EVP_PKEY_set1_RSA(pkey.get(), key.get());
    qv::card::X509Ptr cert(X509_new());
    X509_NAME *name = X509_get_subject_name(cert.get());
    const std::string unit(60, 'u');
    // 40 entries of 60 characters give 2400 bytes of name values, plus their encoding overhead.
    for (int i = 0; i < 40; ++i)
        X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(unit.c_str()), -1, -1,
                                   0);
    // Issuer equals subject, and X509_sign below signs with the same key, so the certificate is
    // self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), pkey.get());
    ASSERT_GT(X509_sign(cert.get(), pkey.get(), EVP_sha256()), 0);
    TempDir files;
    const std::string certPath = files.path() + "/big.der";
    {
        qv::card::BioPtr bio(BIO_new_file(certPath.c_str(), "wb"));
        i2d_X509_bio(bio.get(), cert.get());
    }
    ASSERT_EQ(qvcard({"init", "--force", "--key", writeKeyPem(files.path(), "k.pem", key.get()),
                      "--cert", certPath})
                  .status,
              0);
    ASSERT_GT(cardRead("cert").size(), ICSTORE_CERT_BUFFER_SIZE);

    Bytes buffer(ICSTORE_CERT_BUFFER_SIZE, 0x5a);
    std::uint32_t length = 1;
    // The refusal leaves both the length and the 0x5a-filled buffer as they were.
    EXPECT_NE(readCert(3, buffer.data(), &length), 0);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(buffer, Bytes(ICSTORE_CERT_BUFFER_SIZE, 0x5a));
}

TEST_F(Icstore, DataAreasAreStoredAsWritten) {
    const Bytes full(ICSTORE_PUBLIC_AREA_MAX, 0x42);
    ASSERT_EQ(writePublic(full), 0);
    // An image of exactly the maximum size is accepted.
    EXPECT_EQ(cardRead("public"), full);
    // One byte more is refused and leaves the area as it was.
    EXPECT_NE(writePublic(Bytes(ICSTORE_PUBLIC_AREA_MAX + 1, 0x43)), 0);
    EXPECT_EQ(cardRead("public"), full);
    // An empty write empties the area.
    ASSERT_EQ(writePublic({}), 0);
    EXPECT_TRUE(cardRead("public").empty());

    // The private image is kept byte for byte; the tool sees through its LZO.
    const Bytes plain = toBytes("private objects private objects private objects");
    qv::SecureBytes image;
    ASSERT_TRUE(qv::compressImage(plain, image));
    const Bytes packed(image.begin(), image.end());
    ASSERT_EQ(writePriData(packed.data(), static_cast<std::uint32_t>(packed.size())), 0);
    // "private-image" returns the stored bytes unchanged, and "private" returns them decompressed.
    EXPECT_EQ(cardRead("private-image"), packed);
    EXPECT_EQ(cardRead("private"), plain);
    EXPECT_NE(writePriData(nullptr, 4), 0);

    // Refused calls are logged as well. The full write logs 1023, so ICSTORE_PUBLIC_AREA_MAX is
    // 1023 and the refused write is 1024; the null-pointer private write appears too.
    EXPECT_EQ(cardLog(), (std::vector<std::string>{
                             "icstore WritePubData len=1023", "icstore WritePubData len=1024",
                             "icstore WritePubData len=0",
                             "icstore WritePriData len=" + std::to_string(packed.size()),
                             "icstore WritePriData len=4"}));
}

TEST_F(Icstore, ArmedFaultsFailTheNamedOperation) {
    const Bytes data = toBytes("data");
    const Bytes block = blockType1(kDigestInfo);
    // With no count, only the next call fails; the call after it succeeds. A count of "2" fails
    // the next two calls, and "always" lasts until "--clear".
    ASSERT_EQ(qvcard({"fail", "WritePubData"}).status, 0);
    EXPECT_NE(writePublic(data), 0);
    // The faulted write left the area empty, as it was on the fresh card.
    EXPECT_TRUE(cardRead("public").empty()); // a faulted call changes nothing
    EXPECT_EQ(writePublic(data), 0);

    ASSERT_EQ(qvcard({"fail", "SignDataRaw", "2"}).status, 0);
    EXPECT_NE(sign(block, "gvbJga").status, 0);
    EXPECT_NE(sign(block, "gvbJga").status, 0);
    EXPECT_EQ(sign(block, "gvbJga").status, 0);

    ASSERT_EQ(qvcard({"fail", "ChkUsrPIN", "always"}).status, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(checkPin("12345678"), 0);
    // The fault armed for ChkUsrPIN does not spread to other operations.
    EXPECT_EQ(sign(block, "gvbJga").status, 0); // other operations are unaffected
    ASSERT_EQ(qvcard({"fail", "--clear"}).status, 0);
    EXPECT_EQ(checkPin("12345678"), 0);

    EXPECT_EQ(cardLog(), (std::vector<std::string>{
                             "icstore WritePubData len=4 fail",
                             "icstore WritePubData len=4",
                             "icstore SignDataRaw in=128 key=gvbJga fail",
                             "icstore SignDataRaw in=128 key=gvbJga fail",
                             "icstore SignDataRaw in=128 key=gvbJga",
                             "icstore ChkUsrPIN fail",
                             "icstore ChkUsrPIN fail",
                             "icstore ChkUsrPIN fail",
                             "icstore SignDataRaw in=128 key=gvbJga",
                             "icstore ChkUsrPIN",
                         }));
    // The tool rejects an operation name it does not know.
    EXPECT_NE(qvcard({"fail", "NoSuchOperation"}).status, 0);
}

TEST_F(Icstore, LogRecordsEveryCallUntilCleared) {
    std::uint8_t cert[ICSTORE_CERT_BUFFER_SIZE];
    std::uint32_t length = 1;
    ASSERT_EQ(readCert(3, cert, &length), 0);
    // Return values are ignored here: every call is logged whether or not it succeeds, and a
    // 4-byte key id is printed as hex.
    checkPin("0000");
    sign(blockType1(kDigestInfo), std::string("\x01\x02\x03\x04", 4));
    finalize();
    initialize();
    EXPECT_EQ(cardLog(), (std::vector<std::string>{"icstore ReadUserEncCert", "icstore ChkUsrPIN",
                                                   "icstore SignDataRaw in=128 key=01020304",
                                                   "icstore Finalize", "icstore Initialize"}));
    cardLogClear();
    EXPECT_TRUE(cardLog().empty());
}

TEST_F(Icstore, DamagedCardFilesFailWithoutCrashing) {
    const Bytes block = blockType1(kDigestInfo);
    const struct {
        const char *name;
        const char *file;
        std::string content; // written over the file; "" with remove set removes it
        bool remove;
        std::function<int()> call;
    } cases[] = {
        {"PIN digest truncated", "pin", "short", false, [&] { return checkPin("12345678"); }},
        {"PIN digest missing", "pin", "", true, [&] { return checkPin("12345678"); }},
        {"signing key garbage", "key-6776624a6761.der", "not a key", false,
         [&] { return sign(block, "gvbJga").status; }},
        {"signing key missing", "key-6776624a6761.der", "", true,
         [&] { return sign(block, "gvbJga").status; }},
        {"certificate missing", "cert.der", "", true,
         [&] {
             std::uint8_t buffer[ICSTORE_CERT_BUFFER_SIZE];
             std::uint32_t length = 1;
             return readCert(3, buffer, &length);
         }},
        {"certificate empty", "cert.der", "", false,
         [&] {
             std::uint8_t buffer[ICSTORE_CERT_BUFFER_SIZE];
             std::uint32_t length = 1;
             return readCert(3, buffer, &length);
         }},
        {"card marker missing", "card", "", true, [&] { return writePublic(toBytes("x")); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a re-initialized card, so earlier damage does not carry over.
        ASSERT_EQ(qvcard({"init", "--force"}).status, 0);
        // Because the key is already cached, the key cases show that damage made after caching
        // still makes signing fail.
        ASSERT_EQ(sign(block, "gvbJga").status, 0); // the key is now cached
        if (c.remove) {
            std::filesystem::remove(file(c.file));
        } else {
            std::ofstream(file(c.file), std::ios::binary | std::ios::trunc) << c.content;
        }
        // Each damaged file must turn into a nonzero return rather than a crash.
        EXPECT_NE(c.call(), 0);
    }
}

TEST_F(Icstore, FailedWriteKeepsTheOldContent) {
    ASSERT_EQ(writePublic(toBytes("old")), 0);
    // A directory where the write's temporary file would go makes it fail.
    const std::string blocker = file(".tmp-public.bin-" + std::to_string(getpid()));
    ASSERT_TRUE(std::filesystem::create_directory(blocker));
    EXPECT_NE(writePublic(toBytes("new")), 0);
    // The failed write left the old content in place.
    EXPECT_EQ(cardRead("public"), toBytes("old"));
    std::filesystem::remove(blocker);
    ASSERT_EQ(writePublic(toBytes("new")), 0);
    EXPECT_EQ(cardRead("public"), toBytes("new"));
    // Neither the failed write nor the later successful one leaves a temporary file behind.
    for (const auto &entry : std::filesystem::directory_iterator(card.dir()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
}

TEST_F(Icstore, WritesWaitForTheCardLock) {
    const int fd = open(file("lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Holding an exclusive flock on the card's lock file stalls the library's write in the thread
    // below.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        EXPECT_EQ(writePublic(toBytes("after")), 0);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // After 300 ms the writer is still blocked, and public.bin is still empty as on a fresh card.
    EXPECT_FALSE(done);
    EXPECT_EQ(std::filesystem::file_size(file("public.bin")), 0u);
    // Releasing the lock lets the blocked write finish, so the join below returns.
    flock(fd, LOCK_UN);
    close(fd);
    writer.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(cardRead("public"), toBytes("after"));
}

TEST_F(Icstore, TwoProcessesWritingLeaveWholeImages) {
    // Both processes use the library; the child inherits its open lock file.
    ASSERT_EQ(writePublic(Bytes(500, 'p')), 0);
    const Bytes mine(500, 'p'), theirs(1000, 'c');
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        // The child's failure count becomes its exit status; _exit skips the atexit handlers and
        // test teardown in the forked copy.
        for (int i = 0; i < 100; ++i)
            failures += writePublic(theirs) != 0;
        _exit(failures);
    }
    int failures = 0;
    for (int i = 0; i < 100; ++i) {
        failures += writePublic(mine) != 0;
        const Bytes seen = cardRead("public");
        // Every image read back must be wholly one writer's; anything else means the two writes
        // interleaved.
        if (seen != mine && seen != theirs) ADD_FAILURE() << "mixed image of " << seen.size();
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failures, 0);
    // 1 initial write + 100 parent writes + 100 child writes = 201 log lines, from both processes.
    EXPECT_EQ(cardLog().size(), 201u);
}

} // namespace
