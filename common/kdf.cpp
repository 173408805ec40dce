/*
 * Derives keys from passwords and SSL 3.0 secrets. The helpers md5Of, sha1Of and md2Of hash byte
 * strings in one call and wipe their contexts. pkcs5Derive repeatedly hashes password ‖ salt
 * inside one fixed work buffer, and PBE_HASHES tells it where the key and IV lie in the digest.
 * pkcs12DeriveSha1 hashes a diversifier with the repeated salt and password, then adds each output
 * block back into that input. ssl3MasterSecret and ssl3KeyMaterial both build 16-byte blocks with
 * ssl3Block; the key material first checks the block count from ssl3KeyBlockCount and then cuts
 * the block into slices.
 */
#include "common/kdf.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>

#include "common/md2.h"
#include "common/openssl.h"

namespace qv::kdf {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Digests of a list of byte strings; the contexts are wiped afterwards.
void md5Of(std::initializer_list<Bytes> parts, std::uint8_t out[MD5_DIGEST_LENGTH]) {
    MD5_CTX ctx;
    MD5_Init(&ctx);
    for (Bytes p : parts)
        MD5_Update(&ctx, p.data(), p.size());
    MD5_Final(out, &ctx);
    wipe(&ctx, sizeof ctx);
}

void sha1Of(std::initializer_list<Bytes> parts, std::uint8_t out[SHA_DIGEST_LENGTH]) {
    SHA_CTX ctx;
    SHA1_Init(&ctx);
    for (Bytes p : parts)
        SHA1_Update(&ctx, p.data(), p.size());
    SHA1_Final(out, &ctx);
    wipe(&ctx, sizeof ctx);
}

void md2Of(Bytes data, std::uint8_t out[MD2_DIGEST_SIZE]) {
    Md2Context ctx;
    md2Init(ctx);
    md2Update(ctx, data.data(), data.size());
    md2Final(ctx, out);
    wipe(&ctx, sizeof ctx);
}

// digestSize is how many bytes each iteration rehashes, ivOffset is where the 8-byte IV starts in
// the final digest, and maxKey is the longest key allowed. For MD2 and MD5 the key is capped at 8,
// so it cannot overlap the IV at bytes 8 to 15.
struct PbeHashInfo {
    PbeHash hash;
    std::size_t digestSize;
    std::size_t ivOffset;
    std::size_t maxKey;
};

constexpr std::array<PbeHashInfo, 3> PBE_HASHES{{
    {PbeHash::Md2, MD2_DIGEST_SIZE, 8, 8},
    {PbeHash::Md5, MD5_DIGEST_LENGTH, 8, 8},
    {PbeHash::Sha1, SHA_DIGEST_LENGTH, 12, SHA_DIGEST_LENGTH},
}};

// A hash value missing from the table falls back to the first entry, MD2.
const PbeHashInfo &pbeInfo(PbeHash hash) noexcept {
    for (const PbeHashInfo &info : PBE_HASHES)
        if (info.hash == hash) return info;
    return PBE_HASHES[0];
}

constexpr std::size_t PKCS12_U = SHA_DIGEST_LENGTH; // output block of SHA-1
constexpr std::size_t PKCS12_V = 64;                // input block of SHA-1

// Appends copies of src to out until it reaches a multiple of 64 bytes
// covering src (nothing for an empty src).
void repeatToBlocks(Bytes src, SecureBytes &out) {
    if (src.empty()) return;
    // Rounds src up to whole 64-byte blocks and repeats it cyclically: 20 bytes give 64, and 65
    // bytes give 128.
    const std::size_t len = PKCS12_V * ((src.size() + PKCS12_V - 1) / PKCS12_V);
    for (std::size_t i = 0; i < len; ++i)
        out.push_back(src[i % src.size()]);
}

constexpr std::array<std::string_view, SSL3_MAX_BLOCKS> SSL3_LABELS{
    "A", "BB", "CCC", "DDDD", "EEEEE", "FFFFFF", "GGGGGGG", "HHHHHHHH", "IIIIIIIII", "JJJJJJJJJJ",
};

// One 16-byte block: MD5(secret ‖ SHA-1(label_i ‖ secret ‖ first ‖ second)).
void ssl3Block(std::size_t i, Bytes secret, Bytes first, Bytes second,
               std::uint8_t out[SSL3_BLOCK_SIZE]) {
    // i must be below SSL3_MAX_BLOCKS. ssl3MasterSecret uses only 0 to 2, and ssl3KeyMaterial
    // checks its count before calling.
    const std::string_view label = SSL3_LABELS[i];
    WipedArray<SHA_DIGEST_LENGTH> inner;
    sha1Of({Bytes(reinterpret_cast<const std::uint8_t *>(label.data()), label.size()), secret,
            first, second},
           inner.data());
    md5Of({secret, Bytes(inner.data(), inner.size())}, out);
}

// There is no bounds check here, so pos + n must fit in block; ssl3KeyMaterial's block count
// guarantees that.
SecureBytes sliceOf(Bytes block, std::size_t &pos, std::size_t n) {
    SecureBytes out(block.begin() + static_cast<std::ptrdiff_t>(pos),
                    block.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    return out;
}

SecureBytes md5Bytes(std::initializer_list<Bytes> parts, std::size_t keep) {
    WipedArray<MD5_DIGEST_LENGTH> digest;
    md5Of(parts, digest.data());
    // keep must be at most 16; the export IV length is checked against this before the call.
    return SecureBytes(digest.data(), digest.data() + keep);
}

} // namespace

std::size_t pbeDigestSize(PbeHash hash) noexcept { return pbeInfo(hash).digestSize; }

bool pkcs5Derive(PbeHash hash, std::span<const std::uint8_t> password,
                 std::span<const std::uint8_t> salt, std::size_t iterations,
                 std::span<std::uint8_t> key, std::span<std::uint8_t, PBE_IV_SIZE> iv) {
    const PbeHashInfo &info = pbeInfo(hash);
    // The check subtracts instead of adding password and salt sizes, so huge sizes cannot wrap the
    // test.
    if (password.size() > PBE_WORK_SIZE || salt.size() > PBE_WORK_SIZE - password.size())
        return false;
    if (key.size() > info.maxKey) return false;

    WipedArray<PBE_WORK_SIZE> work;
    std::copy(password.begin(), password.end(), work.data());
    std::copy(salt.begin(), salt.end(), work.data() + password.size());
    std::size_t length = password.size() + salt.size();
    // Each pass hashes the first length bytes and writes the digest over the start of work. Input
    // and output overlap, but every helper reads all its input before writing the digest.
    for (std::size_t i = 0; i < iterations; ++i) {
        const Bytes in(work.data(), length);
        switch (hash) {
        case PbeHash::Md2:
            md2Of(in, work.data());
            break;
        case PbeHash::Md5:
            md5Of({in}, work.data());
            break;
        case PbeHash::Sha1:
            sha1Of({in}, work.data());
            break;
        }
        // After the first pass only the digest is rehashed, never the rest of the salt.
        length = info.digestSize;
    }
    std::copy_n(work.data(), key.size(), key.begin());
    // The IV comes from bytes 8 to 15 (MD2, MD5) or 12 to 19 (SHA-1), all inside the digest.
    std::copy_n(work.data() + info.ivOffset, PBE_IV_SIZE, iv.begin());
    return true;
}

void pkcs12DeriveSha1(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      std::uint8_t id, std::size_t iterations, std::span<std::uint8_t> out) {
    SecureBytes input; // I = S ‖ P
    repeatToBlocks(salt, input);
    repeatToBlocks(password, input);
    const std::array<std::uint8_t, PKCS12_V> diversifier = [id] {
        std::array<std::uint8_t, PKCS12_V> d{};
        d.fill(id);
        return d;
    }();

    WipedArray<PKCS12_U> a;
    WipedArray<PKCS12_V> b;
    for (std::size_t done = 0; done < out.size();) {
        // Each block is A = H^iterations(D ‖ I). The inner loop starts at 1, so 0 iterations still
        // hashes once.
        sha1Of({Bytes(diversifier), Bytes(input)}, a.data());
        for (std::size_t r = 1; r < iterations; ++r)
            sha1Of({Bytes(a.data(), PKCS12_U)}, a.data());
        const std::size_t n = std::min(PKCS12_U, out.size() - done);
        std::copy_n(a.data(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += n;
        // Leaves the loop before adjusting I, which is not needed after the last block.
        if (done == out.size()) break;

        // Every 64-byte block I_j of I becomes (I_j + B + 1) mod 2^512, with B
        // the output block repeated to 64 bytes.
        for (std::size_t i = 0; i < PKCS12_V; ++i)
            b.bytes[i] = a.bytes[i % PKCS12_U];
        for (std::size_t j = 0; j < input.size(); j += PKCS12_V) {
            // The carry starts at 1 to supply the "+ 1". The bytes are added big-endian from the
            // last one, and the carry out of the first byte is dropped (mod 2^512). For example,
            // 0xFF + 0x00 + 1 stores 0x00 and carries 1.
            unsigned carry = 1;
            for (std::size_t i = PKCS12_V; i-- > 0;) {
                carry += static_cast<unsigned>(input[j + i]) + b.bytes[i];
                input[j + i] = static_cast<std::uint8_t>(carry);
                carry >>= 8;
            }
        }
    }
}

void ssl3MasterSecret(std::span<const std::uint8_t, SSL3_SECRET_SIZE> preMaster,
                      std::span<const std::uint8_t> clientRandom,
                      std::span<const std::uint8_t> serverRandom,
                      std::span<std::uint8_t, SSL3_SECRET_SIZE> master) {
    // 48 / 16 gives three blocks, labelled A, BB and CCC, with the client random before the server
    // random.
    for (std::size_t i = 0; i < SSL3_SECRET_SIZE / SSL3_BLOCK_SIZE; ++i)
        ssl3Block(i, preMaster, clientRandom, serverRandom, master.data() + i * SSL3_BLOCK_SIZE);
}

std::size_t ssl3KeyBlockCount(std::size_t macBits, std::size_t keyBits, std::size_t ivBits,
                              bool isExport) noexcept {
    // Each size is capped first so that the sum cannot wrap; a capped size
    // already calls for more than the maximum number of blocks.
    constexpr std::size_t cap = 64 * (SSL3_MAX_BLOCKS + 1);
    // cap is 704 bits. A capped size alone gives 704 / 64 + 1 = 12 blocks, which is over the limit
    // of 10, and three capped sizes sum to at most 2112, so nothing wraps.
    const std::size_t sum =
        std::min(macBits, cap) + std::min(keyBits, cap) + (isExport ? 0 : std::min(ivBits, cap));
    // For example, 128-bit MACs, 128-bit keys and 64-bit IVs sum to 320 bits, giving 6 blocks (96
    // bytes) against the 80 bytes needed.
    return sum / 64 + 1;
}

bool ssl3KeyMaterial(std::span<const std::uint8_t, SSL3_SECRET_SIZE> master,
                     std::span<const std::uint8_t> clientRandom,
                     std::span<const std::uint8_t> serverRandom, std::size_t macBits,
                     std::size_t keyBits, std::size_t ivBits, bool isExport, Ssl3KeyMaterial &out) {
    const std::size_t blocks = ssl3KeyBlockCount(macBits, keyBits, ivBits, isExport);
    // The sizes become bytes, and any bits beyond a whole byte are dropped.
    const std::size_t m = macBits / 8, k = keyBits / 8, v = ivBits / 8;
    if (blocks > SSL3_MAX_BLOCKS) return false;
    if (isExport && v > MD5_DIGEST_LENGTH) return false;

    WipedArray<SSL3_MAX_BLOCKS * SSL3_BLOCK_SIZE> keyBlock;
    for (std::size_t i = 0; i < blocks; ++i)
        ssl3Block(i, master, serverRandom, clientRandom, keyBlock.data() + i * SSL3_BLOCK_SIZE);

    // The block count always leaves room for 2m + 2k (+ 2v) bytes.
    const Bytes block(keyBlock.data(), blocks * SSL3_BLOCK_SIZE);
    std::size_t pos = 0;
    out.clientMac = sliceOf(block, pos, m);
    out.serverMac = sliceOf(block, pos, m);
    out.clientKey = sliceOf(block, pos, k);
    out.serverKey = sliceOf(block, pos, k);
    if (!isExport) {
        out.clientIv = sliceOf(block, pos, v);
        out.serverIv = sliceOf(block, pos, v);
        return true;
    }
    // In export mode the key slices feed the final keys, so the 16-byte digests replace them.
    out.clientKey = md5Bytes({Bytes(out.clientKey), clientRandom, serverRandom}, MD5_DIGEST_LENGTH);
    out.serverKey = md5Bytes({Bytes(out.serverKey), serverRandom, clientRandom}, MD5_DIGEST_LENGTH);
    out.clientIv = md5Bytes({clientRandom, serverRandom}, v);
    out.serverIv = md5Bytes({serverRandom, clientRandom}, v);
    return true;
}

} // namespace qv::kdf
