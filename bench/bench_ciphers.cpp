// Throughput of C_EncryptUpdate over 1 MiB parts (DES-CBC, triple-DES-CBC,
// RC2-CBC, RC4) beside the same low-level library calls made directly. Each
// pair runs in the same process, one after the other; at the end the ratio
// module / direct of every pair is printed from the medians.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/openssl.h"
#include "pkcs11_src/cryptoki.h"

namespace {

// Each timed call processes 1,048,576 bytes. This is a multiple of the 8-byte DES and RC2 block,
// so CBC encryption of a part needs no padding and fills exactly PART output bytes.
constexpr std::size_t PART = 1 << 20;

// Key bytes shared by both sides. DES takes the first 8, triple-DES all 24, and RC2 and RC4 the
// first 16, so each module key matches the schedule that direct() builds from the same bytes.
const std::uint8_t KEY24[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01,
                                0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23};
const std::uint8_t IV[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef};

// The module with one session on a card in a temporary directory.
class ModuleSession {
  public:
    // Builds a new card directory, loads the module and opens a session each time a benchmark
    // function runs, outside the timed loop. Any failed step throws.
    ModuleSession() {
        char templ[] = "/tmp/qvbench.XXXXXX";
        if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = templ;
        // Set before the module is loaded and initialised, so the card lives in the directory made
        // above.
        setenv("QVCARD_DIR", dir_.c_str(), 1);
        handle_ = dlopen(QV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw std::runtime_error(dlerror());
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
        if (getList == nullptr || getList(&f) != CKR_OK) throw std::runtime_error("function list");
        if (f->C_Initialize(nullptr) != CKR_OK ||
            f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) !=
                CKR_OK) {
            throw std::runtime_error("C_Initialize / C_OpenSession");
        }
    }
    // C_Finalize must come before dlclose, because f points at the function list inside the loaded
    // library. Errors while removing the directory go into ec instead of being thrown.
    ~ModuleSession() {
        f->C_Finalize(nullptr);
        dlclose(handle_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Creates a session secret key with encrypt permission that holds len bytes of value, and
    // returns its handle. The template points at locals, including the type parameter, so it is
    // only valid during this call.
    CK_OBJECT_HANDLE key(CK_KEY_TYPE type, const std::uint8_t *value, CK_ULONG len) {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_VALUE, const_cast<std::uint8_t *>(value), len},
                            {CKA_ENCRYPT, &yes, 1}};
        CK_OBJECT_HANDLE h = 0;
        if (f->C_CreateObject(s, t, 4, &h) != CKR_OK) throw std::runtime_error("C_CreateObject");
        return h;
    }

    CK_FUNCTION_LIST *f = nullptr;
    CK_SESSION_HANDLE s = 0;

  private:
    std::string dir_;
    void *handle_ = nullptr;
};

enum class Cipher { Des, TripleDes, Rc2, Rc4 };

void viaModule(benchmark::State &state, Cipher c) {
    ModuleSession m;
    // 128 effective bits, the same figure RC2_set_key gets in direct(), with the shared IV copied
    // in. rc2 stays in scope for the whole function, so it outlives C_EncryptInit.
    CK_RC2_CBC_PARAMS rc2{128, {}};
    std::memcpy(rc2.iv, IV, 8);
    CK_MECHANISM mech{};
    CK_OBJECT_HANDLE key = 0;
    switch (c) {
    case Cipher::Des:
        mech = {CKM_DES_CBC, const_cast<std::uint8_t *>(IV), 8};
        key = m.key(CKK_DES, KEY24, 8);
        break;
    case Cipher::TripleDes:
        mech = {CKM_DES3_CBC, const_cast<std::uint8_t *>(IV), 8};
        key = m.key(CKK_DES3, KEY24, 24);
        break;
    case Cipher::Rc2:
        mech = {CKM_RC2_CBC, &rc2, sizeof rc2};
        key = m.key(CKK_RC2, KEY24, 16);
        break;
    case Cipher::Rc4:
        // RC4 is a stream cipher and takes no mechanism parameter.
        mech = {CKM_RC4, nullptr, 0};
        key = m.key(CKK_RC4, KEY24, 16);
        break;
    }
    // One C_EncryptInit serves all iterations. Each C_EncryptUpdate continues the same multi-part
    // operation, and no C_EncryptFinal is called.
    if (m.f->C_EncryptInit(m.s, &mech, key) != CKR_OK) {
        state.SkipWithError("C_EncryptInit failed");
        return;
    }
    std::vector<std::uint8_t> in(PART, 0x5a), out(PART);
    for (auto _ : state) {
        // Reset every iteration because C_EncryptUpdate writes the produced length back into len.
        CK_ULONG len = PART;
        if (m.f->C_EncryptUpdate(m.s, in.data(), PART, out.data(), &len) != CKR_OK) {
            state.SkipWithError("C_EncryptUpdate failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput is iterations × PART bytes; for example, 200 iterations in one second report 200
    // MiB/s.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * PART);
}

void direct(benchmark::State &state, Cipher c) {
    std::vector<std::uint8_t> in(PART, 0x5a), out(PART);
    // All three DES schedules and both the RC2 and RC4 keys are built whatever c is, outside the
    // timed loop.
    DES_key_schedule ks[3];
    RC2_KEY rc2;
    RC4_KEY rc4;
    DES_cblock iv;
    std::memcpy(iv, IV, 8);
    // Schedule i comes from bytes 8i to 8i+7 of KEY24, and the unchecked setter does no parity or
    // weak-key check. ks[0] alone serves single DES, built from the same first 8 bytes as the
    // module's DES key.
    for (int i = 0; i < 3; ++i) {
        DES_set_key_unchecked(
            reinterpret_cast<const_DES_cblock *>(const_cast<std::uint8_t *>(KEY24 + 8 * i)),
            &ks[i]);
    }
    // A 16-byte key with 128 effective bits, matching the module's CK_RC2_CBC_PARAMS.
    RC2_set_key(&rc2, 16, KEY24, 128);
    RC4_set_key(&rc4, 16, KEY24);
    const long n = static_cast<long>(PART);
    // iv is not reset between iterations. The CBC calls write the last ciphertext block back into
    // it, so each part continues the chain as successive C_EncryptUpdate calls do. RC4 likewise
    // carries its key-stream state in rc4.
    for (auto _ : state) {
        switch (c) {
        case Cipher::Des:
            DES_ncbc_encrypt(in.data(), out.data(), n, &ks[0], &iv, DES_ENCRYPT);
            break;
        case Cipher::TripleDes:
            DES_ede3_cbc_encrypt(in.data(), out.data(), n, &ks[0], &ks[1], &ks[2], &iv,
                                 DES_ENCRYPT);
            break;
        case Cipher::Rc2:
            RC2_cbc_encrypt(in.data(), out.data(), n, &rc2, iv, RC2_ENCRYPT);
            break;
        case Cipher::Rc4:
            RC4(&rc4, PART, in.data(), out.data());
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * PART);
}

// Keeps the median throughput of every benchmark for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    // Prints the runs first, then keeps the bytes_per_second counter of each "median" aggregate,
    // keyed by function name such as "direct/DES-CBC". All other runs are ignored.
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                const auto it = r.counters.find("bytes_per_second");
                if (it != r.counters.end()) medians[r.run_name.function_name] = it->second.value;
            }
        }
    }
    std::map<std::string, double> medians;
};

} // namespace

int main(int argc, char **argv) {
    const struct {
        const char *name;
        Cipher cipher;
    } ciphers[] = {{"DES-CBC", Cipher::Des},
                   {"DES3-CBC", Cipher::TripleDes},
                   {"RC2-CBC", Cipher::Rc2},
                   {"RC4", Cipher::Rc4}};
    for (const auto &c : ciphers) {
        const Cipher cipher = c.cipher;
        // Direct is registered before module for each cipher, so a pair runs back to back. cipher
        // is captured by value because the lambda is called after the loop has ended. Seven
        // repetitions with aggregates only produce the median that the reporter reads.
        benchmark::RegisterBenchmark((std::string("direct/") + c.name).c_str(),
                                     [cipher](benchmark::State &s) { direct(s, cipher); })
            ->Repetitions(7)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark((std::string("C_EncryptUpdate/") + c.name).c_str(),
                                     [cipher](benchmark::State &s) { viaModule(s, cipher); })
            ->Repetitions(7)
            ->ReportAggregatesOnly(true);
    }
    // Flags such as --benchmark_filter are parsed here, after registration, so they apply to the
    // names registered above.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nC_EncryptUpdate / direct (medians of this run)\n");
    for (const auto &c : ciphers) {
        // operator[] yields 0 for a name that did not run, so the raw > 0 test drops rows without
        // a direct median and never divides by zero.
        const double raw = reporter.medians[std::string("direct/") + c.name];
        const double mod = reporter.medians[std::string("C_EncryptUpdate/") + c.name];
        if (raw > 0) {
            // Bytes per second divided by 1<<20 gives MiB/s. For example, module at 80 MiB/s and
            // direct at 100 MiB/s print ratio 0.800.
            std::printf("  %-9s %8.1f MiB/s  %8.1f MiB/s  ratio %.3f\n", c.name, mod / (1 << 20),
                        raw / (1 << 20), mod / raw);
        }
    }
    benchmark::Shutdown();
    return 0;
}
