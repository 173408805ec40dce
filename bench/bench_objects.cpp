// Cost of creating and destroying a session data object through the module,
// with 0, 1,000 and 10,000 other objects already in the store. The pair
// should cost about the same at every size.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "pkcs11_src/cryptoki.h"

namespace {

// The module on a card of its own in a temporary directory.
struct Host {
    void *library = nullptr;
    CK_FUNCTION_LIST *f = nullptr;
    std::string cardDir;

    // Makes the card directory and loads the module without initialising it; each benchmark run
    // initialises it itself. A failed mkdtemp leaves cardDir empty. A failed load or symbol lookup
    // leaves f null, which the benchmark reports as an error.
    Host() {
        std::string templ = (std::filesystem::temp_directory_path() / "qvbench.XXXXXX").string();
        if (mkdtemp(templ.data()) != nullptr) cardDir = templ;
        setenv("QVCARD_DIR", cardDir.c_str(), 1);
        library = dlopen(QV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return;
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
        if (get == nullptr || get(&f) != CKR_OK) f = nullptr;
    }
    ~Host() {
        if (f != nullptr) f->C_Finalize(nullptr);
        if (library != nullptr) dlclose(library);
        std::error_code ec;
        if (!cardDir.empty()) std::filesystem::remove_all(cardDir, ec);
    }
};

// Built on the first benchmark call and destroyed at program exit, so every size shares one loaded
// module.
Host &host() {
    static Host h;
    return h;
}

void CreateDestroySessionObject(benchmark::State &state) {
    CK_FUNCTION_LIST *f = host().f;
    if (f == nullptr) {
        state.SkipWithError("module not loaded");
        return;
    }
    // A fresh store for every size.
    f->C_Finalize(nullptr);
    CK_SESSION_HANDLE session = 0;
    if (f->C_Initialize(nullptr) != CKR_OK ||
        f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
            CKR_OK) {
        state.SkipWithError("module does not initialise");
        return;
    }
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    char label[] = "bench";
    unsigned char value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The label length excludes the NUL, so CKA_LABEL is the 5 bytes "bench". CK_FALSE for
    // CKA_TOKEN makes these session objects.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                        {CKA_TOKEN, &no, sizeof no},
                        {CKA_LABEL, label, sizeof label - 1},
                        {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE h = 0;
    // Fills the store with range(0) objects first: 0, 1,000 or 10,000.
    for (int64_t i = 0; i < state.range(0); ++i) {
        if (f->C_CreateObject(session, t, 4, &h) != CKR_OK) {
            state.SkipWithError("C_CreateObject failed");
            return;
        }
    }
    // Each create is undone by a destroy, so the store holds range(0) objects at the start of
    // every iteration.
    for (auto _ : state) {
        f->C_CreateObject(session, t, 4, &h);
        f->C_DestroyObject(session, h);
    }
    state.counters["objects"] = static_cast<double>(state.range(0));
}

BENCHMARK(CreateDestroySessionObject)->Arg(0)->Arg(1000)->Arg(10000);

} // namespace

BENCHMARK_MAIN();
