// A host of the encryption functions for the tests: a session on a fresh
// card, key objects made with C_CreateObject, and the calls of one operation
// run through the output-length protocol (length query, too-small buffer,
// then the real call).
#ifndef QV_TESTS_CIPHER_HOST_H
#define QV_TESTS_CIPHER_HOST_H

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "tests/harness.h"

namespace qvtest {

// A template whose values it owns.
class Template {
  public:
    Template &bytes(CK_ATTRIBUTE_TYPE type, const Bytes &value) {
        values_.push_back(value);
        attrs_.push_back({type, values_.back().empty() ? nullptr : values_.back().data(),
                          static_cast<CK_ULONG>(values_.back().size())});
        return *this;
    }
    Template &word(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        Bytes b(sizeof value);
        std::memcpy(b.data(), &value, sizeof value);
        return bytes(type, b);
    }
    Template &flag(CK_ATTRIBUTE_TYPE type, bool value) {
        return bytes(type, Bytes{static_cast<std::uint8_t>(value ? 1 : 0)});
    }
    CK_ATTRIBUTE *data() { return attrs_.data(); }
    CK_ULONG size() const { return static_cast<CK_ULONG>(attrs_.size()); }

  private:
    std::deque<Bytes> values_;
    std::vector<CK_ATTRIBUTE> attrs_;
};

enum class Dir { Encrypt, Decrypt };

class CipherHost : public ::testing::Test {
  protected:
    void SetUp() override { s = initAndOpen(f); }
    void TearDown() override { f->C_Finalize(nullptr); }

    CK_OBJECT_HANDLE create(Template &t) {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(f->C_CreateObject(s, t.data(), t.size(), &h), CKR_OK);
        return h;
    }
    // A secret key that may encrypt and decrypt.
    CK_OBJECT_HANDLE secretKey(CK_KEY_TYPE type, const Bytes &value) {
        Template t;
        t.word(CKA_CLASS, CKO_SECRET_KEY)
            .word(CKA_KEY_TYPE, type)
            .bytes(CKA_VALUE, value)
            .flag(CKA_ENCRYPT, true)
            .flag(CKA_DECRYPT, true);
        return create(t);
    }

    CK_RV init(Dir d, CK_MECHANISM_TYPE type, const Bytes &param, CK_OBJECT_HANDLE key) {
        CK_MECHANISM mech{type, param.empty() ? nullptr : const_cast<std::uint8_t *>(param.data()),
                          static_cast<CK_ULONG>(param.size())};
        return d == Dir::Encrypt ? f->C_EncryptInit(s, &mech, key)
                                 : f->C_DecryptInit(s, &mech, key);
    }

    CK_RV whole(Dir d, Bytes &in, CK_BYTE_PTR out, CK_ULONG *len) {
        return d == Dir::Encrypt ? f->C_Encrypt(s, in.data(), size(in), out, len)
                                 : f->C_Decrypt(s, in.data(), size(in), out, len);
    }
    CK_RV update(Dir d, Bytes &in, CK_BYTE_PTR out, CK_ULONG *len) {
        CK_BYTE_PTR p = in.empty() ? nullptr : in.data();
        return d == Dir::Encrypt ? f->C_EncryptUpdate(s, p, size(in), out, len)
                                 : f->C_DecryptUpdate(s, p, size(in), out, len);
    }
    CK_RV finish(Dir d, CK_BYTE_PTR out, CK_ULONG *len) {
        return d == Dir::Encrypt ? f->C_EncryptFinal(s, out, len) : f->C_DecryptFinal(s, out, len);
    }

    // Asks the length, offers one byte too few when it is not 0, then takes
    // the output; the operation must survive the first two calls. When the
    // query answers only an upper bound (exact false), an empty buffer is
    // offered first to learn the exact length.
    template <class Call> Bytes protocol(Call call, const char *what, bool exact = true) {
        SCOPED_TRACE(what);
        CK_ULONG need = 0xdead;
        EXPECT_EQ(call(nullptr, &need), CKR_OK);
        Bytes out(need + 1, 0xee);
        if (!exact && need > 0) {
            CK_ULONG probe = 0;
            const CK_RV rv = call(out.data(), &probe);
            if (rv == CKR_OK) return Bytes{};
            EXPECT_EQ(rv, CKR_BUFFER_TOO_SMALL);
            EXPECT_LE(probe, need);
            need = probe;
        }
        if (need > 0) {
            CK_ULONG small = need - 1;
            EXPECT_EQ(call(out.data(), &small), CKR_BUFFER_TOO_SMALL);
            EXPECT_EQ(small, need);
        }
        CK_ULONG len = static_cast<CK_ULONG>(out.size());
        EXPECT_EQ(call(out.data(), &len), CKR_OK);
        EXPECT_EQ(len, need);
        out.resize(len);
        return out;
    }

    // The single-part call, through the whole protocol.
    Bytes oneShot(Dir d, Bytes in, bool exact = true) {
        return protocol([&](CK_BYTE_PTR o, CK_ULONG *l) { return whole(d, in, o, l); }, "whole",
                        exact);
    }
    // The parts in order (sizes summing to in.size()), then the final call.
    Bytes byParts(Dir d, const Bytes &in, const std::vector<std::size_t> &sizes) {
        Bytes out;
        std::size_t at = 0;
        for (std::size_t n : sizes) {
            Bytes part(in.begin() + static_cast<std::ptrdiff_t>(at),
                       in.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
            const Bytes o = protocol(
                [&](CK_BYTE_PTR p, CK_ULONG *l) { return update(d, part, p, l); }, "update");
            out.insert(out.end(), o.begin(), o.end());
        }
        const Bytes o =
            protocol([&](CK_BYTE_PTR p, CK_ULONG *l) { return finish(d, p, l); }, "final");
        out.insert(out.end(), o.begin(), o.end());
        return out;
    }

    // True when the operation in that direction has ended (a call answers
    // that it was not initialised).
    bool ended(Dir d) {
        CK_ULONG len = 0;
        return finish(d, nullptr, &len) == CKR_CRYPTOKI_NOT_INITIALIZED;
    }

    static CK_ULONG size(const Bytes &b) { return static_cast<CK_ULONG>(b.size()); }

    TestCard card;
    Module m;
    CK_FUNCTION_LIST *f = m.functions();
    CK_SESSION_HANDLE s = 0;
};

} // namespace qvtest

#endif
