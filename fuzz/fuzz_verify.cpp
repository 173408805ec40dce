// Fuzzes PKCS#1 block formatting and parsing, DigestInfo building, and the
// verification operations (RSA with every mechanism, CBC-MACs, recovery) with
// hostile data, signatures, parameters and part splits. The operations run
// in-process on a software card in a temporary directory.
//
// Input: [selector][flags][parameter][split] then the bytes under test.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/openssl.h"
#include "common/pkcs1.h"
#include "pkcs11_src/library.h"
#include "pkcs11_src/objects.h"
#include "pkcs11_src/session.h"
#include "pkcs11_src/sign.h"

namespace {

// Aborts after printing the failed condition's text and position; the do-while wrapper keeps it
// one statement, so it can follow an unbraced if.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__);                 \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

using Bytes = std::vector<std::uint8_t>;

// Big-endian bytes with no leading zeros, the form given to CKA_MODULUS and CKA_PUBLIC_EXPONENT.
Bytes bn(const BIGNUM *n) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    return out;
}

struct World {
    // The generated key pair; its private half signs genuine inputs, while the token receives only
    // the public half as rsaKey.
    RSA *rsa = nullptr;
    CK_OBJECT_HANDLE rsaKey = 0;
    // Secret keys: DES, two- and three-key triple DES, IDEA, RC2, masked IDEA,
    // and values too short for their ciphers.
    std::array<CK_OBJECT_HANDLE, 8> macKeys{};
    CK_SESSION_HANDLE session = 0;
};

CK_OBJECT_HANDLE create(std::vector<CK_ATTRIBUTE> templ) {
    CK_OBJECT_HANDLE h = 0;
    FUZZ_CHECK(qv::createObject(0, templ.data(), templ.size(), &h) == CKR_OK);
    return h;
}

World &world() {
    // Built once on first use and shared by all inputs: a fresh temporary directory is named in
    // QVCARD_DIR before the library is initialised, then one serial session is opened.
    static World w = [] {
        World made;
        std::string dir = (std::filesystem::temp_directory_path() / "qvfuzz.XXXXXX").string();
        FUZZ_CHECK(mkdtemp(dir.data()) != nullptr);
        setenv("QVCARD_DIR", dir.c_str(), 1);
        FUZZ_CHECK(qv::initializeLibrary(nullptr) == CKR_OK);
        FUZZ_CHECK(qv::openSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &made.session) ==
                   CKR_OK);

        made.rsa = RSA_new();
        BIGNUM *e = BN_new();
        BN_set_word(e, RSA_F4);
        // A 1024-bit key with exponent 65537, so the modulus and its signatures are 128 bytes.
        FUZZ_CHECK(RSA_generate_key_ex(made.rsa, 1024, e, nullptr) == 1);
        BN_free(e);
        CK_OBJECT_CLASS pub = CKO_PUBLIC_KEY, secret = CKO_SECRET_KEY;
        CK_BBOOL yes = CK_TRUE;
        Bytes n = bn(RSA_get0_n(made.rsa)), ex = bn(RSA_get0_e(made.rsa));
        made.rsaKey = create({{CKA_CLASS, &pub, sizeof pub},
                              {CKA_VERIFY, &yes, sizeof yes},
                              {CKA_MODULUS, n.data(), n.size()},
                              {CKA_PUBLIC_EXPONENT, ex.data(), ex.size()}});
        // In macKeys order: 8, 16 and 24 bytes for DES and the two triple DES keys, 16 for IDEA,
        // RC2 and masked IDEA, then 7 and 1.
        const std::size_t lengths[] = {8, 16, 24, 16, 16, 16, 7, 1};
        for (std::size_t i = 0; i < made.macKeys.size(); ++i) {
            Bytes value(lengths[i]);
            for (std::size_t j = 0; j < value.size(); ++j)
                value[j] = static_cast<std::uint8_t>(0x11 * (i + 1) + j);
            made.macKeys[i] = create({{CKA_CLASS, &secret, sizeof secret},
                                      {CKA_VERIFY, &yes, sizeof yes},
                                      {CKA_VALUE, value.data(), value.size()}});
        }
        return made;
    }();
    return w;
}

// Sixteen entries; the first five are the RSA mechanisms, which the rsa test below picks out by
// type number.
constexpr CK_MECHANISM_TYPE MECHANISMS[] = {
    CKM_RSA_PKCS,         CKM_RSA_X_509,        CKM_MD2_RSA_PKCS,
    CKM_MD5_RSA_PKCS,     CKM_SHA1_RSA_PKCS,    CKM_RC2_MAC,
    CKM_RC2_MAC_GENERAL,  CKM_DES_MAC,          CKM_DES_MAC_GENERAL,
    CKM_DES3_MAC,         CKM_DES3_MAC_GENERAL, CKM_IDEA_MAC,
    CKM_IDEA_MAC_GENERAL, CKM_MASKED_IDEA_MAC,  CKM_MASKED_IDEA_MAC_GENERAL,
    CKM_VENDOR_SIGN_7,
};

// Formatting never writes a block it cannot fill, and a parsed block's data
// lies inside the block.
void fuzzBlocks(std::uint8_t flags, std::uint8_t parameter, std::span<const std::uint8_t> in) {
    // k runs from 0 to 255; mode and type are drawn freely, so type 3 and mismatched mode-type
    // pairs reach the formatter.
    const std::size_t k = parameter;
    const int mode = flags & 1;
    const int type = (flags >> 1) & 3;
    // The extra 0xA5 byte past the k-byte span catches any write beyond the block.
    Bytes block(k + 1, 0xA5);
    const bool formatted = qv::formatPkcs1Block(mode, in, std::span(block).first(k), type);
    FUZZ_CHECK(block[k] == 0xA5);
    if (formatted) {
        FUZZ_CHECK(in.size() + 11 <= k && block[0] == 0 && block[1] == type);
        // The data fills the block's last in.size() bytes with the separator just before it;
        // block.end() - 1 skips the guard byte.
        FUZZ_CHECK(block[k - in.size() - 1] == 0);
        FUZZ_CHECK(std::equal(in.begin(), in.end(), block.end() - 1 - in.size()));
        if (type == 1)
            FUZZ_CHECK(std::all_of(block.begin() + 2, block.end() - 2 - in.size(),
                                   [](std::uint8_t b) { return b == 0xFF; }));
    }
    std::size_t offset = 0, length = 0;
    // in is parsed as a k-byte block, so only inputs exactly parameter bytes long can pass.
    if (qv::parsePkcs1Block(in, k, offset, length))
        FUZZ_CHECK(in.size() == k && offset + length == k && length + 11 <= k);

    // parameter % 3 picks the digest kind; up to 20 input bytes are passed as the digest, into
    // flags % 36 bytes of room.
    const auto kind = static_cast<qv::DigestKind>(parameter % 3);
    std::array<std::uint8_t, qv::DIGEST_INFO_MAX> info{};
    const std::size_t n = qv::buildDigestInfo(kind, in.first(std::min<std::size_t>(in.size(), 20)),
                                              std::span(info).first(flags % 36));
    // A non-zero result is the whole encoding: for SHA-1, 15 prefix bytes and 20 digest bytes give
    // 35.
    if (n != 0) FUZZ_CHECK(n == qv::digestInfoPrefix(kind).size() + qv::digestLength(kind));
}

Bytes mechanismParameter(CK_MECHANISM_TYPE type, std::uint8_t parameter) {
    // Mostly well-formed, sometimes short or out of range.
    const CK_ULONG macLength = parameter % 11;
    // Bit 7 set gives 0 bits, otherwise a multiple of 8 up to 1032; parameter 5 gives 40 bits and
    // a MAC length of 5.
    const CK_ULONG bits = parameter & 0x80 ? 0 : CK_ULONG{8} * (parameter % 130);
    std::vector<CK_ULONG> words;
    if (type == CKM_RC2_MAC)
        words = {bits};
    else if (type == CKM_RC2_MAC_GENERAL)
        words = {bits, macLength};
    else
        words = {macLength};
    Bytes out(words.size() * sizeof(CK_ULONG));
    std::memcpy(out.data(), words.data(), out.size());
    // One parameter value in seven drops the last byte, leaving the structure one byte short.
    if (parameter % 7 == 0) out.pop_back();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 4) return 0;
    World &w = world();
    const std::uint8_t selector = data[0], flags = data[1], parameter = data[2];
    const std::span<const std::uint8_t> rest(data + 4, size - 4);
    fuzzBlocks(flags, parameter, rest);

    // The low four bits of selector pick the mechanism and the next three the MAC key, so any MAC
    // key meets any MAC mechanism; 0x35 gives RC2_MAC with key 3.
    const CK_MECHANISM_TYPE type = MECHANISMS[selector % std::size(MECHANISMS)];
    const bool rsa = type <= CKM_SHA1_RSA_PKCS;
    const CK_OBJECT_HANDLE key = rsa ? w.rsaKey : w.macKeys[(selector >> 4) % w.macKeys.size()];
    Bytes param = mechanismParameter(type, parameter);
    CK_MECHANISM mech{type, param.empty() && (flags & 0x40) ? nullptr : param.data(), param.size()};

    // split runs from 0 to rest.size(); the bytes before it are the message, the rest the
    // signature.
    const std::size_t split = data[3] % (rest.size() + 1);
    Bytes message(rest.begin(), rest.begin() + static_cast<long>(split));
    Bytes signature(rest.begin() + static_cast<long>(split), rest.end());
    // Sometimes a genuine signature, so that the comparisons are reached.
    if (rsa && (flags & 0x08) && type == CKM_RSA_PKCS && message.size() <= 117) {
        signature.resize(128);
        RSA_private_encrypt(static_cast<int>(message.size()), message.data(), signature.data(),
                            w.rsa, RSA_PKCS1_PADDING);
    }

    if (flags & 0x20) {
        // Recovery: length query, a buffer of the fuzzed size, then a proper one.
        if (qv::verifyRecoverInit(w.session, &mech, key) == CKR_OK) {
            // A length query with a null buffer comes first; the reported length must fit the
            // 128-byte modulus.
            CK_ULONG len = 0;
            CK_RV rv =
                qv::verifyRecover(w.session, signature.data(), signature.size(), nullptr, &len);
            if (rv == CKR_OK) {
                FUZZ_CHECK(len <= 128);
                // Room of 0 to 129 bytes with one spare byte behind it; a success must report a
                // length within that room.
                Bytes out(parameter % 130 + 1);
                CK_ULONG room = out.size() - 1;
                rv = qv::verifyRecover(w.session, signature.data(), signature.size(), out.data(),
                                       &room);
                FUZZ_CHECK(rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL);
                FUZZ_CHECK(rv != CKR_OK || room <= out.size() - 1);
            }
        }
    } else if (qv::verifyInit(w.session, &mech, key) == CKR_OK) {
        if (flags & 0x10) {
            // Multi-part, in parts whose lengths come from the message itself.
            std::size_t at = 0;
            CK_RV rv = CKR_OK;
            while (at < message.size() && rv == CKR_OK) {
                // A part's length is the byte at its start modulo 40, clipped to what is left; a
                // zero-length part is still sent, and the cursor then moves by one so the loop
                // ends.
                const std::size_t n = std::min<std::size_t>(message[at] % 40, message.size() - at);
                rv = qv::verifyUpdate(w.session, message.data() + at, n);
                at += n == 0 ? 1 : n;
            }
            if (rv == CKR_OK) qv::verifyFinal(w.session, signature.data(), signature.size());
        } else {
            qv::verify(w.session, message.data(), message.size(), signature.data(),
                       signature.size());
        }
    }
    // Nothing is left active for the next input.
    qv::SessionRecord *session = nullptr;
    FUZZ_CHECK(qv::findSession(w.session, session) == CKR_OK);
    // endVerify runs after successful, failed and refused operations alike, so the check below
    // covers every path.
    qv::endVerify(*session);
    FUZZ_CHECK(!session->verify.active());
    return 0;
}
