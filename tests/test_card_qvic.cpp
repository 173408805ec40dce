// The software card through the QVIC_LIB library.
#include <fstream>

#include <gtest/gtest.h>

#include "cardlib/qvic_lib.h"
#include "tests/card_lib.h"

using namespace qvtest;

namespace {

// Returns the 20-byte SHA-1 digest of text; the QVIC_LIB user-PIN calls below are handed this
// digest, not the PIN text.
Bytes sha1(const std::string &text) {
    Bytes digest(SHA_DIGEST_LENGTH);
    SHA1(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest.data());
    return digest;
}

// Writes n as unsigned big-endian bytes with no leading zero bytes, so a 1024-bit modulus gives
// 128 bytes, which the card log reports as mod=128.
Bytes bigEndian(const BIGNUM *n) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    return out;
}

class QvicLib : public ::testing::Test {
  protected:
    // Every test starts from an initialised library and an empty card log, so log[0] in
    // StoredKeySignsUnderItsTwoByteId is the first call that test makes.
    void SetUp() override {
        ASSERT_EQ(initialize(), 0);
        cardLogClear();
    }

    // Hands key to the card under id, as key-pair generation does.
    QVIC_STATUS storeKey(RSA *key, const Bytes &id) {
        // Reads the eight components from key without taking ownership; key must carry its factors
        // and CRT values as well as n, e and d.
        const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qinv;
        RSA_get0_key(key, &n, &e, &d);
        RSA_get0_factors(key, &p, &q);
        RSA_get0_crt_params(key, &dp, &dq, &qinv);
        // The array order n, e, d, p, q, dp, dq, qinv is the argument order of writeRsaKey, so
        // each parts[i] goes out next to its own length.
        const Bytes parts[] = {bigEndian(n), bigEndian(e),  bigEndian(d),  bigEndian(p),
                               bigEndian(q), bigEndian(dp), bigEndian(dq), bigEndian(qinv)};
        // Lengths are narrowed to 16 bits; the components of the 1024-bit keys used here are at
        // most 128 bytes.
        const auto len = [](const Bytes &b) { return static_cast<std::uint16_t>(b.size()); };
        return writeRsaKey(parts[0].data(), len(parts[0]), parts[1].data(), len(parts[1]),
                           parts[2].data(), len(parts[2]), parts[3].data(), len(parts[3]),
                           parts[4].data(), len(parts[4]), parts[5].data(), len(parts[5]),
                           parts[6].data(), len(parts[6]), parts[7].data(), len(parts[7]),
                           id.data(), len(id));
    }
    QVIC_STATUS sign(const Bytes &input, const Bytes &id, Bytes &out) {
        // out is sized to the input first so the library has a buffer of that size to write into;
        // for a 128-byte block that is room for a 128-byte signature.
        out.assign(input.size(), 0);
        std::uint32_t length = 0;
        const QVIC_STATUS status =
            signDataRaw(input.data(), static_cast<std::uint32_t>(input.size()), out.data(), &length,
                        3, id.data(), static_cast<std::uint32_t>(id.size()));
        // On success out is cut to the length the library reports; on failure it is emptied so
        // bytes from an earlier call cannot pass a comparison.
        out.resize(status == 0 ? length : 0);
        return status;
    }
    // Works for any writer with the public-data writer's signature; the tests pass the private,
    // key-id and serial writers through it as well.
    QVIC_STATUS write(decltype(&QVIC_WritePubData) fn, const Bytes &data) {
        return fn(data.data(), static_cast<std::uint32_t>(data.size()));
    }

    // Members are built in declaration order: the card exists before the library is loaded, and
    // lib exists before the bound members below, whose initialisers call lib.get.
    TestCard card;
    CardLibrary lib{"libQVIC_LIB.so"};
// Declares a member typed as a pointer to the named library function and fills it with the symbol
// of the same name looked up in lib.
#define QV_BIND(member, name) decltype(&name) member = lib.get<decltype(name)>(#name)
    QV_BIND(initialize, QVIC_Initialize);
    QV_BIND(chkPubPin, QVIC_ChkPubPIN);
    QV_BIND(chkUsrPin, QVIC_ChkUsrPIN);
    QV_BIND(createUsrPin, QVIC_CreateUsrPIN);
    QV_BIND(chgUsrPin, QVIC_ChgUsrPIN);
    QV_BIND(clear, QVIC_Clear);
    QV_BIND(getIcExists, QVIC_GetICExists);
    QV_BIND(readPubData, QVIC_ReadPubData);
    QV_BIND(writePubData, QVIC_WritePubData);
    QV_BIND(readPriData, QVIC_ReadPriData);
    QV_BIND(writePriData, QVIC_WritePriData);
    QV_BIND(readKeyId, QVIC_ReadKeyId);
    QV_BIND(writeKeyId, QVIC_WriteKeyId);
    QV_BIND(readSerialData, QVIC_ReadSerialData);
    QV_BIND(writeSerialData, QVIC_WriteSerialData);
    QV_BIND(writeRsaKey, QVIC_WriteRSASignPriKey);
    QV_BIND(signDataRaw, QVIC_SignDataRaw);
#undef QV_BIND
};

TEST_F(QvicLib, PinsTravelAsDigestsAndServeBothLibraries) {
    // Only the digest of the right PIN passes; the digest of a PIN one digit off is refused.
    EXPECT_EQ(chkUsrPin(sha1("12345678").data()), 0);
    EXPECT_NE(chkUsrPin(sha1("12345679").data()), 0);
    // The PIN in plain text is refused even with more bytes behind it than a digest has.
    EXPECT_NE(chkUsrPin(reinterpret_cast<const unsigned char *>("12345678\0............")), 0);
    // The public PIN, unlike the user PIN, is passed as plain text.
    EXPECT_EQ(chkPubPin(reinterpret_cast<const unsigned char *>("60718293")), 0);
    EXPECT_NE(chkPubPin(reinterpret_cast<const unsigned char *>("60718294")), 0);

    ASSERT_EQ(createUsrPin(sha1("4321").data()), 0);
    EXPECT_EQ(chkUsrPin(sha1("4321").data()), 0);
    // A change needs the current PIN: with the old 12345678 it fails, and 4321 still passes
    // afterwards.
    EXPECT_NE(chgUsrPin(sha1("12345678").data(), sha1("9999").data()), 0);
    EXPECT_EQ(chkUsrPin(sha1("4321").data()), 0);
    // After a change made with the right old PIN, that old PIN no longer passes.
    ASSERT_EQ(chgUsrPin(sha1("4321").data(), sha1("9999").data()), 0);
    EXPECT_NE(chkUsrPin(sha1("4321").data()), 0);

    // The same card seen through icstore, which takes the PIN itself.
    const CardLibrary icstore("libicstore.so");
    // icstore's ChkUsrPIN takes an int before the PIN and the PIN as plain text; it accepts 9999,
    // set through QVIC_LIB, so both libraries see one card.
    const auto icCheck = icstore.get<int(int, const unsigned char *)>("QVIC_ChkUsrPIN");
    EXPECT_EQ(icCheck(3, reinterpret_cast<const unsigned char *>("9999")), 0);
    EXPECT_NE(icCheck(3, reinterpret_cast<const unsigned char *>("4321")), 0);
    EXPECT_EQ(cardLog().back(), "icstore ChkUsrPIN");
}

TEST_F(QvicLib, CountersKeepTheBytesWritten) {
    const struct {
        const char *name;
        decltype(&QVIC_ReadKeyId) read;
        decltype(&QVIC_WriteKeyId) write;
        const char *item;
        Bytes value;
    } counters[] = {
        {"key id", readKeyId, writeKeyId, "keyid", {0x01, 0x00}},
        {"serial", readSerialData, writeSerialData, "serial", {0x07, 0x01, 0x00, 0x00}},
    };
    // Each row runs the same checks on one counter: its read and write functions and the card item
    // they store into.
    for (const auto &c : counters) {
        SCOPED_TRACE(c.name);
        // The buffer of 9s and a length of 77 show whether a read really sets them; a fresh card
        // must report length 0.
        std::uint8_t value[4] = {9, 9, 9, 9};
        std::uint32_t length = 77;
        ASSERT_EQ(c.read(value, &length), 0);
        EXPECT_EQ(length, 0u); // a fresh card

        ASSERT_EQ(c.write(c.value.data(), static_cast<std::uint32_t>(c.value.size())), 0);
        EXPECT_EQ(cardRead(c.item), c.value);
        // Refilling with 9s before the second read checks that the read zeroes the unused tail:
        // key id 01 00 reads back as 01 00 00 00 with length 2.
        std::fill(value, value + 4, 9);
        ASSERT_EQ(c.read(value, &length), 0);
        EXPECT_EQ(length, c.value.size());
        Bytes expected = c.value;
        expected.resize(4, 0);
        EXPECT_EQ(Bytes(value, value + 4), expected);

        // Five bytes is one more than the four-byte read buffer holds; the write is refused and
        // the stored value stays as it was.
        const Bytes tooLong(5, 1);
        EXPECT_NE(c.write(tooLong.data(), 5), 0);
        EXPECT_EQ(cardRead(c.item), c.value);
    }
}

TEST_F(QvicLib, ReadsNeverPassTheirBuffers) {
    const struct {
        const char *name;
        decltype(&QVIC_ReadPubData) read;
        decltype(&QVIC_WritePubData) write;
        const char *item;
        std::size_t capacity;
    } areas[] = {
        {"public", readPubData, writePubData, "public", QVIC_PUBLIC_AREA_BUFFER_SIZE},
        {"private", readPriData, writePriData, "private-image", QVIC_PRIVATE_AREA_BUFFER_SIZE},
    };
    for (const auto &a : areas) {
        SCOPED_TRACE(a.name);
        // The read functions take no buffer size, so the buffer must hold capacity bytes; a write
        // of exactly capacity bytes is accepted and reads back in full.
        const Bytes full(a.capacity, 0x33);
        ASSERT_EQ(write(a.write, full), 0);
        Bytes buffer(a.capacity + 8, 0);
        std::uint32_t length = 0;
        ASSERT_EQ(a.read(buffer.data(), &length), 0);
        EXPECT_EQ(length, a.capacity);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(a.capacity)), full);

        // A longer image is refused and the stored one stays.
        EXPECT_NE(write(a.write, Bytes(a.capacity + 1, 0x44)), 0);
        EXPECT_EQ(cardRead(a.item), full);
    }

    // A private image stored by other means that is longer than the buffer
    // fails to read, and nothing is written.
    TempDir files;
    // The qvcard tool stores this image, one byte longer than writePriData accepts, so the read
    // side meets an image larger than its buffer.
    const std::string longer = files.path() + "/longer";
    std::ofstream(longer, std::ios::binary) << std::string(QVIC_PRIVATE_AREA_BUFFER_SIZE + 1, 'x');
    ASSERT_EQ(qvcard({"write", "private-image", longer}).status, 0);
    Bytes guard(QVIC_PRIVATE_AREA_BUFFER_SIZE + 8, 0xee);
    // length starts at 7 and all capacity+8 guard bytes at 0xee, so a failed read that wrote
    // anything, even past the buffer's end, would show.
    std::uint32_t length = 7;
    EXPECT_NE(readPriData(guard.data(), &length), 0);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(guard, Bytes(QVIC_PRIVATE_AREA_BUFFER_SIZE + 8, 0xee));
}

TEST_F(QvicLib, ClearKeepsPinSigningKeyAndCertificate) {
    // The certificate is read before any change so it can be compared after clear.
    const Bytes cert = cardRead("cert");
    ASSERT_EQ(createUsrPin(sha1("2468").data()), 0);
    ASSERT_EQ(write(writePubData, toBytes("pub")), 0);
    ASSERT_EQ(write(writePriData, toBytes("pri")), 0);
    ASSERT_EQ(write(writeKeyId, {1, 0}), 0);
    ASSERT_EQ(write(writeSerialData, {5, 0, 0, 0}), 0);
    const auto key = newRsaKey();
    ASSERT_EQ(storeKey(key.get(), {0x00, 0x01}), 0);

    ASSERT_EQ(clear(), 0);
    // clear must empty all four of these items.
    for (const char *item : {"public", "private-image", "keyid", "serial"}) {
        SCOPED_TRACE(item);
        EXPECT_TRUE(cardRead(item).empty());
    }
    Bytes out;
    // The key stored under 00 01 is gone after clear, so signing with that id fails.
    EXPECT_NE(sign(blockType1(toBytes("x")), {0x00, 0x01}, out), 0);
    // The PIN set before clear still passes, the certificate keeps its bytes, and status still
    // lists the key entry a default card shows.
    EXPECT_EQ(chkUsrPin(sha1("2468").data()), 0);
    EXPECT_EQ(cardRead("cert"), cert);
    const std::string status = qvcard({"status"}).out;
    EXPECT_NE(status.find("keys: gvbJga (RSA 1024)\n"), std::string::npos) << status;
}

TEST_F(QvicLib, StoredKeySignsUnderItsTwoByteId) {
    const auto key = newRsaKey();
    const Bytes id = {0x00, 0x02};
    ASSERT_EQ(storeKey(key.get(), id), 0);
    const Bytes block = blockType1(toBytes("v1 signature"));
    Bytes out;
    ASSERT_EQ(sign(block, id, out), 0);
    // A 1024-bit key gives a 128-byte signature; applying the public key to it must give back the
    // padded block exactly.
    ASSERT_EQ(out.size(), 128u);
    EXPECT_EQ(publicTransform(key.get(), out), block);

    // Signing needs an id of exactly two bytes that names a stored key; a three-byte id is refused
    // when storing too.
    EXPECT_NE(sign(block, {0x00, 0x03}, out), 0);       // no such key
    EXPECT_NE(sign(block, {0x00, 0x00, 0x02}, out), 0); // ids are two bytes
    EXPECT_NE(storeKey(key.get(), {0x00, 0x00, 0x04}), 0);
    // Components that do not belong together are refused.
    const auto other = newRsaKey();
    // mixed takes n, e and d from key but the factors and CRT values from other; RSA_set0_* take
    // ownership of the BN_dup copies, which RSA_free releases.
    RSA *mixed = RSA_new();
    const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qinv;
    RSA_get0_key(key.get(), &n, &e, &d);
    RSA_get0_factors(other.get(), &p, &q);
    RSA_get0_crt_params(other.get(), &dp, &dq, &qinv);
    RSA_set0_key(mixed, BN_dup(n), BN_dup(e), BN_dup(d));
    RSA_set0_factors(mixed, BN_dup(p), BN_dup(q));
    RSA_set0_crt_params(mixed, BN_dup(dp), BN_dup(dq), BN_dup(qinv));
    EXPECT_NE(storeKey(mixed, {0x00, 0x05}), 0);
    RSA_free(mixed);

    // With the log cleared in SetUp, its first two entries are this test's store and sign, with
    // the modulus length in bytes and the id as hex, 00 02 becoming 0002.
    const auto log = cardLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "QVIC_LIB WriteRSASignPriKey mod=128 key=0002");
    EXPECT_EQ(log[1], "QVIC_LIB SignDataRaw in=128 key=0002");
}

TEST_F(QvicLib, PresenceFollowsTheFlagAndWritesOneByte) {
    // The presence answer set through the tool must reach the flag: no gives 0, yes gives 1.
    for (const auto &[answer, expected] : {std::pair{"no", 0}, std::pair{"yes", 1}}) {
        SCOPED_TRACE(answer);
        ASSERT_EQ(qvcard({"present", answer}).status, 0);
        // All four bytes start at 0xaa, so writing more than flag[0] would change flag[1].
        std::uint8_t flag[4] = {0xaa, 0xaa, 0xaa, 0xaa};
        ASSERT_EQ(getIcExists(flag), 0);
        EXPECT_EQ(flag[0], expected);
        EXPECT_EQ(flag[1], 0xaa);
    }
    // The tool arms a fault for GetICExists; the next call fails, and the log records the failure.
    ASSERT_EQ(qvcard({"fail", "GetICExists"}).status, 0);
    std::uint8_t flag = 0;
    EXPECT_NE(getIcExists(&flag), 0);
    EXPECT_EQ(cardLog().back(), "QVIC_LIB GetICExists fail");
}

} // namespace
