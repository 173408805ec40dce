// Throughput of the cipher and digest cores written here (IDEA, masked IDEA,
// MD2), with Crypto++'s implementations of the same algorithms as the
// reference when it is available. Compare rows of the same name: IdeaEncrypt
// with CryptoppIdeaEncrypt, Md2/4096 with CryptoppMd2/4096.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/idea.h"
#include "common/md2.h"

#ifdef QV_HAVE_CRYPTOPP
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/idea.h>
#include <cryptopp/md2.h>
#endif

namespace {

constexpr std::uint8_t KEY[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

std::vector<std::uint8_t> input(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return v;
}

// Runs block(p) over every 8-byte block of a buffer of range(0) bytes, in
// place and one block at a time, as the ECB and CBC modes call the cipher.
template <class Block> void overBlocks(benchmark::State &state, Block block) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto buf = input(n);
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; i += 8)
            block(&buf[i]);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Digests a message of range(0) bytes per iteration.
template <class Digest> void overMessage(benchmark::State &state, Digest digest) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto buf = input(n);
    for (auto _ : state)
        digest(buf.data(), n);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

struct Schedules {
    qv::idea::KeySchedule enc, dec;
    Schedules() {
        qv::idea::expandEncryptKey(KEY, enc);
        qv::idea::invertKey(enc, dec);
    }
};

void IdeaEncrypt(benchmark::State &state) {
    const Schedules ks;
    overBlocks(state, [&](std::uint8_t *p) { qv::idea::cryptBlock(ks.enc, p, p); });
}

void IdeaDecrypt(benchmark::State &state) {
    const Schedules ks;
    overBlocks(state, [&](std::uint8_t *p) { qv::idea::cryptBlock(ks.dec, p, p); });
}

void MaskedIdeaEncrypt(benchmark::State &state) {
    const Schedules ks;
    overBlocks(state, [&](std::uint8_t *p) { qv::idea::maskedEncryptBlock(ks.enc, p, p); });
}

// Both schedules, as a decryption Init makes them.
void IdeaKeySetup(benchmark::State &state) {
    for (auto _ : state) {
        Schedules ks;
        benchmark::DoNotOptimize(&ks);
    }
}

void Md2(benchmark::State &state) {
    overMessage(state, [](const std::uint8_t *p, std::size_t n) {
        std::uint8_t digest[qv::MD2_DIGEST_SIZE];
        qv::Md2Context ctx;
        qv::md2Init(ctx);
        qv::md2Update(ctx, p, n);
        qv::md2Final(ctx, digest);
        benchmark::DoNotOptimize(digest);
    });
}

BENCHMARK(IdeaEncrypt)->Arg(4096);
BENCHMARK(IdeaDecrypt)->Arg(4096);
BENCHMARK(MaskedIdeaEncrypt)->Arg(4096);
BENCHMARK(IdeaKeySetup);
BENCHMARK(Md2)->Arg(64)->Arg(4096);

#ifdef QV_HAVE_CRYPTOPP
template <class Cipher> void cryptoppBlocks(benchmark::State &state) {
    Cipher cipher(KEY, sizeof KEY);
    overBlocks(state, [&](std::uint8_t *p) { cipher.ProcessBlock(p); });
}

void CryptoppIdeaEncrypt(benchmark::State &state) {
    cryptoppBlocks<CryptoPP::IDEAEncryption>(state);
}

void CryptoppIdeaDecrypt(benchmark::State &state) {
    cryptoppBlocks<CryptoPP::IDEADecryption>(state);
}

// Crypto++'s own multi-block path over the same buffer.
void CryptoppIdeaEncryptBulk(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto buf = input(n);
    CryptoPP::IDEAEncryption cipher(KEY, sizeof KEY);
    for (auto _ : state) {
        cipher.AdvancedProcessBlocks(buf.data(), nullptr, buf.data(), n, 0);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void CryptoppIdeaKeySetup(benchmark::State &state) {
    CryptoPP::IDEADecryption cipher;
    for (auto _ : state) {
        cipher.SetKey(KEY, sizeof KEY);
        benchmark::DoNotOptimize(&cipher);
    }
}

void CryptoppMd2(benchmark::State &state) {
    overMessage(state, [](const std::uint8_t *p, std::size_t n) {
        std::uint8_t digest[CryptoPP::Weak::MD2::DIGESTSIZE];
        CryptoPP::Weak::MD2 md2;
        md2.Update(p, n);
        md2.Final(digest);
        benchmark::DoNotOptimize(digest);
    });
}

BENCHMARK(CryptoppIdeaEncrypt)->Arg(4096);
BENCHMARK(CryptoppIdeaDecrypt)->Arg(4096);
BENCHMARK(CryptoppIdeaEncryptBulk)->Arg(4096);
BENCHMARK(CryptoppIdeaKeySetup);
BENCHMARK(CryptoppMd2)->Arg(64)->Arg(4096);
#endif

} // namespace

BENCHMARK_MAIN();
