// Throughput of the cipher and digest cores written here (IDEA, masked IDEA,
// MD2), with Crypto++'s implementations of the same algorithms as the
// reference when it is available.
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

void setBytes(benchmark::State &state, std::size_t perIteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * perIteration));
}

// One block at a time, as the ECB and CBC modes call it.
void IdeaEncrypt(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto buf = input(n);
    qv::idea::KeySchedule ks;
    qv::idea::expandEncryptKey(KEY, ks);
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; i += 8)
            qv::idea::cryptBlock(ks, &buf[i], &buf[i]);
        benchmark::DoNotOptimize(buf.data());
    }
    setBytes(state, n);
}

void IdeaDecrypt(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto buf = input(n);
    qv::idea::KeySchedule enc, dec;
    qv::idea::expandEncryptKey(KEY, enc);
    qv::idea::invertKey(enc, dec);
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; i += 8)
            qv::idea::cryptBlock(dec, &buf[i], &buf[i]);
        benchmark::DoNotOptimize(buf.data());
    }
    setBytes(state, n);
}

void MaskedIdeaEncrypt(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto buf = input(n);
    qv::idea::KeySchedule ks;
    qv::idea::expandEncryptKey(KEY, ks);
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; i += 8)
            qv::idea::maskedEncryptBlock(ks, &buf[i], &buf[i]);
        benchmark::DoNotOptimize(buf.data());
    }
    setBytes(state, n);
}

// Both schedules, as a decryption Init makes them.
void IdeaKeySetup(benchmark::State &state) {
    qv::idea::KeySchedule enc, dec;
    for (auto _ : state) {
        qv::idea::expandEncryptKey(KEY, enc);
        qv::idea::invertKey(enc, dec);
        benchmark::DoNotOptimize(&dec);
    }
}

void Md2(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto buf = input(n);
    std::uint8_t digest[qv::MD2_DIGEST_SIZE];
    for (auto _ : state) {
        qv::Md2Context ctx;
        qv::md2Init(ctx);
        qv::md2Update(ctx, buf.data(), n);
        qv::md2Final(ctx, digest);
        benchmark::DoNotOptimize(digest);
    }
    setBytes(state, n);
}

BENCHMARK(IdeaEncrypt)->Arg(4096);
BENCHMARK(IdeaDecrypt)->Arg(4096);
BENCHMARK(MaskedIdeaEncrypt)->Arg(4096);
BENCHMARK(IdeaKeySetup);
BENCHMARK(Md2)->Arg(64)->Arg(4096);

#ifdef QV_HAVE_CRYPTOPP
void CryptoppIdeaEncrypt(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto buf = input(n);
    CryptoPP::IDEAEncryption cipher(KEY, sizeof KEY);
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; i += 8)
            cipher.ProcessBlock(&buf[i]);
        benchmark::DoNotOptimize(buf.data());
    }
    setBytes(state, n);
}

void CryptoppIdeaDecrypt(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto buf = input(n);
    CryptoPP::IDEADecryption cipher(KEY, sizeof KEY);
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; i += 8)
            cipher.ProcessBlock(&buf[i]);
        benchmark::DoNotOptimize(buf.data());
    }
    setBytes(state, n);
}

// Crypto++'s own bulk path over the same buffer.
void CryptoppIdeaEncryptBulk(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto buf = input(n);
    CryptoPP::IDEAEncryption cipher(KEY, sizeof KEY);
    for (auto _ : state) {
        cipher.AdvancedProcessBlocks(buf.data(), nullptr, buf.data(), n, 0);
        benchmark::DoNotOptimize(buf.data());
    }
    setBytes(state, n);
}

void CryptoppIdeaKeySetup(benchmark::State &state) {
    CryptoPP::IDEADecryption cipher;
    for (auto _ : state) {
        cipher.SetKey(KEY, sizeof KEY);
        benchmark::DoNotOptimize(&cipher);
    }
}

void CryptoppMd2(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto buf = input(n);
    std::uint8_t digest[CryptoPP::Weak::MD2::DIGESTSIZE];
    for (auto _ : state) {
        CryptoPP::Weak::MD2 md2;
        md2.Update(buf.data(), n);
        md2.Final(digest);
        benchmark::DoNotOptimize(digest);
    }
    setBytes(state, n);
}

BENCHMARK(CryptoppIdeaEncrypt)->Arg(4096);
BENCHMARK(CryptoppIdeaDecrypt)->Arg(4096);
BENCHMARK(CryptoppIdeaEncryptBulk)->Arg(4096);
BENCHMARK(CryptoppIdeaKeySetup);
BENCHMARK(CryptoppMd2)->Arg(64)->Arg(4096);
#endif

} // namespace

BENCHMARK_MAIN();
