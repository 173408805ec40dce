// Digest throughput and call cost through the module, each beside OpenSSL
// doing the same work directly: C_DigestUpdate over 1 MiB parts, and
// C_DigestInit + C_Digest of 64 bytes against init-update-final. The ratios
// of each pair are printed after the run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/openssl.h"
#include "pkcs11_src/cryptoki.h"

namespace {

// Shared by every module benchmark. They are set once in main before any benchmark runs, and all
// benchmarks use this one session, one after another.
CK_FUNCTION_LIST *g_f = nullptr;
CK_SESSION_HANDLE g_session = 0;

struct Algorithm {
    const char *name;
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG digestLength;
    // The same work done straight through OpenSSL.
    void (*rawUpdate)(const std::vector<unsigned char> &part, benchmark::State &state);
    void (*rawOneShot)(const unsigned char *data, std::size_t n, unsigned char *md);
};

// Mirrors moduleUpdate: one context, one Update of the whole part per iteration, and Final only
// after the loop, so only the Update calls are timed. md has 20 bytes, room for both the 16-byte
// MD5 and the 20-byte SHA-1 result.
template <class Ctx, int (*Init)(Ctx *), int (*Update)(Ctx *, const void *, std::size_t),
          int (*Final)(unsigned char *, Ctx *)>
void rawUpdate(const std::vector<unsigned char> &part, benchmark::State &state) {
    Ctx ctx;
    Init(&ctx);
    for (auto _ : state)
        Update(&ctx, part.data(), part.size());
    unsigned char md[20];
    Final(md, &ctx);
    benchmark::DoNotOptimize(md);
}

// A complete init-update-final per call, the OpenSSL counterpart of C_DigestInit followed by
// C_Digest.
template <class Ctx, int (*Init)(Ctx *), int (*Update)(Ctx *, const void *, std::size_t),
          int (*Final)(unsigned char *, Ctx *)>
void rawOneShot(const unsigned char *data, std::size_t n, unsigned char *md) {
    Ctx ctx;
    Init(&ctx);
    Update(&ctx, data, n);
    Final(md, &ctx);
}

// Each entry binds the matching OpenSSL context type and functions into the two templates.
const Algorithm kAlgorithms[] = {
    {"MD5", CKM_MD5, 16, rawUpdate<MD5_CTX, MD5_Init, MD5_Update, MD5_Final>,
     rawOneShot<MD5_CTX, MD5_Init, MD5_Update, MD5_Final>},
    {"SHA-1", CKM_SHA_1, 20, rawUpdate<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final>,
     rawOneShot<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final>},
};

constexpr std::size_t kPart = 1 << 20;
constexpr std::size_t kSmall = 64;

void moduleUpdate(benchmark::State &state, const Algorithm *a) {
    std::vector<unsigned char> part(kPart, 0x5A);
    CK_MECHANISM mechanism{a->mechanism, nullptr, 0};
    // Init before the loop and Final after it leave only C_DigestUpdate inside the timed loop.
    if (g_f->C_DigestInit(g_session, &mechanism) != CKR_OK) state.SkipWithError("C_DigestInit");
    for (auto _ : state)
        g_f->C_DigestUpdate(g_session, part.data(), kPart);
    unsigned char md[20];
    CK_ULONG mdLen = sizeof md;
    // Ends the digest operation, which frees the shared session for the next benchmark's
    // C_DigestInit. mdLen starts at 20, enough for either digest.
    if (g_f->C_DigestFinal(g_session, md, &mdLen) != CKR_OK) state.SkipWithError("C_DigestFinal");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPart));
}

void opensslUpdate(benchmark::State &state, const Algorithm *a) {
    std::vector<unsigned char> part(kPart, 0x5A);
    a->rawUpdate(part, state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPart));
}

// Measures time per call, not throughput, so no byte count is set. data holds 1, 2, 3 followed by
// 61 zero bytes.
void moduleInitDigest(benchmark::State &state, const Algorithm *a) {
    unsigned char data[kSmall] = {1, 2, 3};
    unsigned char md[20];
    CK_MECHANISM mechanism{a->mechanism, nullptr, 0};
    for (auto _ : state) {
        CK_ULONG mdLen = sizeof md;
        // C_Digest ends the operation it completes, so each iteration needs its own C_DigestInit
        // on the session.
        g_f->C_DigestInit(g_session, &mechanism);
        if (g_f->C_Digest(g_session, data, kSmall, md, &mdLen) != CKR_OK) {
            state.SkipWithError("C_Digest");
            break;
        }
        benchmark::DoNotOptimize(md);
    }
}

void opensslInitDigest(benchmark::State &state, const Algorithm *a) {
    unsigned char data[kSmall] = {1, 2, 3};
    unsigned char md[20];
    for (auto _ : state) {
        a->rawOneShot(data, kSmall, md);
        benchmark::DoNotOptimize(md);
    }
}

// Console output plus, at the end, each module figure as a fraction of the
// OpenSSL figure of the same name: the inverse ratio of their CPU time per
// iteration, the best of all repetitions (the machine is shared; the best
// run is the one least disturbed).
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            // Only plain iterations that completed are counted. Aggregates, runs with errors and
            // runs with no iterations are skipped.
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
            // CPU seconds per iteration; for example, 0.5 s over 250,000 iterations gives 2 µs.
            const double t = r.cpu_accumulated_time / static_cast<double>(r.iterations);
            // The first time seen under a name is stored, and later ones replace it only when
            // smaller, which leaves the best repetition.
            auto [it, fresh] = perIteration_.try_emplace(r.benchmark_name(), t);
            if (!fresh && t < it->second) it->second = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto &[name, moduleTime] : perIteration_) {
            // Pairs each "module/" entry with the "openssl/" entry of the same suffix; substr(7)
            // drops the 7 characters of "module/". An entry without a partner prints nothing.
            if (name.rfind("module/", 0) != 0) continue;
            auto raw = perIteration_.find("openssl/" + name.substr(7));
            if (raw == perIteration_.end()) continue;
            // OpenSSL time over module time gives the module's rate as a fraction of OpenSSL's.
            // For example, 2.0 µs against 2.5 µs prints 0.800.
            std::printf("ratio %-28s %.3f of raw OpenSSL\n", name.substr(7).c_str(),
                        raw->second / moduleTime);
        }
    }

  private:
    std::map<std::string, double> perIteration_;
};

} // namespace

// Initialize runs first so the benchmark flags are removed from argv before the card is set up.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // A software card of its own, removed at the end.
    char dirTemplate[] = "/tmp/qvbench.XXXXXX";
    const char *cardDir = mkdtemp(dirTemplate);
    // QVCARD_DIR is set before the module is loaded. Failure to make the directory or set the
    // variable ends the program with status 1.
    if (cardDir == nullptr || setenv("QVCARD_DIR", cardDir, 1) != 0) return 1;

    void *module = dlopen(QV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    auto getList = module
                       ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"))
                       : nullptr;
    // Each check runs only if the ones before it succeeded, so g_f is dereferenced only after
    // C_GetFunctionList returned CKR_OK. The session is a read-only serial session on slot 1.
    if (getList == nullptr || getList(&g_f) != CKR_OK || g_f->C_Initialize(nullptr) != CKR_OK ||
        g_f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &g_session) != CKR_OK) {
        std::fprintf(stderr, "cannot load and open %s\n", QV_MODULE_PATH);
        return 1;
    }

    for (const Algorithm &a : kAlgorithms) {
        const std::string n = a.name;
        // Each algorithm registers its four benchmarks with a pointer into kAlgorithms, which
        // lives for the whole program.
        benchmark::RegisterBenchmark(("module/DigestUpdate_1MiB/" + n).c_str(), moduleUpdate, &a);
        benchmark::RegisterBenchmark(("openssl/DigestUpdate_1MiB/" + n).c_str(), opensslUpdate, &a);
        benchmark::RegisterBenchmark(("module/Init+Digest_64B/" + n).c_str(), moduleInitDigest, &a);
        benchmark::RegisterBenchmark(("openssl/Init+Digest_64B/" + n).c_str(), opensslInitDigest,
                                     &a);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Finalised after all benchmarks have run, then the card directory is removed.
    g_f->C_Finalize(nullptr);
    std::filesystem::remove_all(cardDir);
    return 0;
}
