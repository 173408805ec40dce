// Signing through the module against the bare private-key operation of the
// cryptographic library: C_Sign of a SHA-1 DigestInfo with the card's
// 1024-bit key, and RSA_private_encrypt with a 1024-bit key of the same
// form. The module runs on a fresh software card of its own. After the run
// the module's rate is printed as a fraction of the library's, from the
// best CPU time per signature of each (run with --benchmark_repetitions on a
// busy machine).
#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/openssl.h"
#include "pkcs11_src/cryptoki.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes sha1DigestInfo() {
    Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                  0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    const std::string message = "the document to sign";
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(message.data()), message.size(), md);
    info.insert(info.end(), md, md + sizeof md);
    return info;
}

// The module loaded over a card in a temporary directory, initialised, with
// one session open.
class LoadedModule {
  public:
    LoadedModule() {
        std::string templ = (std::filesystem::temp_directory_path() / "qvbench.XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = templ;
        setenv("QVCARD_DIR", dir_.c_str(), 1);
        handle_ = dlopen(QV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw std::runtime_error(dlerror());
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
        if (getList == nullptr || getList(&f_) != CKR_OK || f_->C_Initialize(nullptr) != CKR_OK ||
            f_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session_) != CKR_OK)
            throw std::runtime_error("the module does not start");
    }
    ~LoadedModule() {
        f_->C_CloseSession(session_);
        f_->C_Finalize(nullptr);
        dlclose(handle_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;

    CK_FUNCTION_LIST *f() const { return f_; }
    CK_SESSION_HANDLE session() const { return session_; }

  private:
    std::string dir_;
    void *handle_ = nullptr;
    CK_FUNCTION_LIST *f_ = nullptr;
    CK_SESSION_HANDLE session_ = 0;
};

void BM_CSignCardKey(benchmark::State &state) {
    LoadedModule module;
    Bytes info = sha1DigestInfo();
    std::uint8_t sig[128];
    for (auto _ : state) {
        CK_ULONG len = sizeof sig;
        if (module.f()->C_Sign(module.session(), info.data(), info.size(), sig, &len) != CKR_OK) {
            state.SkipWithError("C_Sign failed");
            break;
        }
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CSignCardKey)->Unit(benchmark::kMicrosecond);

void BM_OpenSslRsa1024Private(benchmark::State &state) {
    RSA *rsa = RSA_new();
    BIGNUM *e = BN_new();
    BN_set_word(e, RSA_F4);
    RSA_generate_key_ex(rsa, 1024, e, nullptr);
    BN_free(e);
    const Bytes info = sha1DigestInfo();
    std::uint8_t sig[128];
    for (auto _ : state) {
        if (RSA_private_encrypt(static_cast<int>(info.size()), info.data(), sig, rsa,
                                RSA_PKCS1_PADDING) != 128) {
            state.SkipWithError("RSA_private_encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
    RSA_free(rsa);
}
BENCHMARK(BM_OpenSslRsa1024Private)->Unit(benchmark::kMicrosecond);

// The console output, then C_Sign's rate over RSA_private_encrypt's.
class SignRatio : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            // Single runs, or the medians when only aggregates are reported.
            const bool counted = r.run_type == Run::RT_Iteration || r.aggregate_name == "median";
            if (!counted || r.error_occurred || r.iterations == 0) continue;
            const double t = r.cpu_accumulated_time / static_cast<double>(r.iterations);
            auto [it, fresh] = best_.try_emplace(r.run_name.function_name, t);
            if (!fresh) it->second = std::min(it->second, t);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto module = best_.find("BM_CSignCardKey");
        const auto raw = best_.find("BM_OpenSslRsa1024Private");
        if (module != best_.end() && raw != best_.end())
            std::printf("C_Sign runs at %.2f of RSA_private_encrypt's rate\n",
                        raw->second / module->second);
    }

  private:
    std::map<std::string, double> best_;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SignRatio reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
