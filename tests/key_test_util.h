// Helpers of the key-management tests: templates that own their values, the
// card-area entry format, triple DES computed here with OpenSSL, and reading a
// session key's value back by wrapping it.
#ifndef QV_TESTS_KEY_TEST_UTIL_H
#define QV_TESTS_KEY_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <utility>
#include <vector>

#include "common/openssl.h"
#include "tests/area_image.h"
#include "tests/harness.h"

namespace keytest {

using qvtest::Bytes;

inline Bytes ulongBytes(CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// A template whose entries point into values it owns.
class Template {
  public:
    Template() = default;
    Template(const Template &other) { *this = other; }
    Template &operator=(const Template &other) {
        entries_.clear();
        values_.clear();
        for (std::size_t i = 0; i < other.entries_.size(); ++i)
            add(other.entries_[i].type, other.values_[i]);
        return *this;
    }
    Template &add(CK_ATTRIBUTE_TYPE type, Bytes value) {
        values_.push_back(std::move(value));
        Bytes &v = values_.back();
        entries_.push_back({type, v.empty() ? nullptr : v.data(), static_cast<CK_ULONG>(v.size())});
        return *this;
    }
    Template &word(CK_ATTRIBUTE_TYPE type, CK_ULONG v) { return add(type, ulongBytes(v)); }
    Template &flag(CK_ATTRIBUTE_TYPE type, bool v) {
        return add(type, Bytes{static_cast<std::uint8_t>(v ? 1 : 0)});
    }
    CK_ATTRIBUTE *data() { return entries_.empty() ? nullptr : entries_.data(); }
    CK_ULONG count() const { return static_cast<CK_ULONG>(entries_.size()); }
    const std::vector<CK_ATTRIBUTE> &entries() const { return entries_; }

  private:
    std::vector<CK_ATTRIBUTE> entries_;
    std::deque<Bytes> values_; // stable addresses
};

// One object's entry in a card area: its attributes in order.
struct AreaEntry {
    areaimage::Attrs attributes;
    std::vector<CK_ATTRIBUTE_TYPE> types() const {
        std::vector<CK_ATTRIBUTE_TYPE> t;
        for (const auto &a : attributes)
            t.push_back(a.first);
        return t;
    }
    const Bytes *find(CK_ATTRIBUTE_TYPE type) const {
        for (const auto &a : attributes)
            if (a.first == type) return &a.second;
        return nullptr;
    }
};

// The entries of the card's public area.
inline std::vector<AreaEntry> publicEntries() {
    std::vector<areaimage::Attrs> lists;
    EXPECT_TRUE(areaimage::parseImage(qvtest::cardRead("public"), lists));
    std::vector<AreaEntry> entries;
    for (auto &list : lists)
        entries.push_back({std::move(list)});
    return entries;
}

// Digests and byte-string helpers of the reference computations.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes md5(const Bytes &in) {
    Bytes out(MD5_DIGEST_LENGTH);
    MD5(in.data(), in.size(), out.data());
    return out;
}

inline Bytes sha1(const Bytes &in) {
    Bytes out(SHA_DIGEST_LENGTH);
    SHA1(in.data(), in.size(), out.data());
    return out;
}

inline Bytes slice(const Bytes &b, std::size_t from, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Triple DES with a 16-byte (K1 K2 K1) or 24-byte key.
struct Des3 {
    DES_key_schedule ks[3];
    explicit Des3(const Bytes &key) {
        for (int i = 0; i < 3; ++i) {
            const std::size_t at =
                (i == 2 && key.size() == 16) ? 0 : 8 * static_cast<std::size_t>(i);
            DES_cblock block;
            std::memcpy(block, key.data() + at, 8);
            DES_set_key_unchecked(&block, &ks[i]);
        }
    }
    Bytes ecb(const Bytes &in, bool encrypt) {
        Bytes out(in.size());
        for (std::size_t i = 0; i + 8 <= in.size(); i += 8)
            DES_ecb3_encrypt(
                reinterpret_cast<const_DES_cblock *>(const_cast<std::uint8_t *>(in.data() + i)),
                reinterpret_cast<DES_cblock *>(out.data() + i), &ks[0], &ks[1], &ks[2],
                encrypt ? DES_ENCRYPT : DES_DECRYPT);
        return out;
    }
    Bytes cbc(const Bytes &in, const Bytes &iv, bool encrypt) {
        Bytes out(in.size());
        DES_cblock chain;
        std::memcpy(chain, iv.data(), 8);
        DES_ede3_cbc_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &ks[0], &ks[1],
                             &ks[2], &chain, encrypt ? DES_ENCRYPT : DES_DECRYPT);
        return out;
    }
    Bytes cbcPadEncrypt(Bytes in, const Bytes &iv) {
        const std::size_t pad = 8 - in.size() % 8;
        in.insert(in.end(), pad, static_cast<std::uint8_t>(pad));
        return cbc(in, iv, true);
    }
};

// The key the tests wrap session keys under to read their values back.
inline const Bytes READBACK_KEY =
    qvtest::fromHex("0123456789abcdeffedcba987654321089abcdef01234567");
inline const Bytes READBACK_IV = qvtest::fromHex("1122334455667788");

inline CK_OBJECT_HANDLE createObject(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, Template t) {
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(f->C_CreateObject(s, t.data(), t.count(), &h), CKR_OK);
    return h;
}

inline CK_OBJECT_HANDLE des3WrappingKey(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s,
                                        const Bytes &key) {
    return createObject(f, s,
                        Template()
                            .word(CKA_CLASS, CKO_SECRET_KEY)
                            .word(CKA_KEY_TYPE, key.size() == 16 ? CKK_DES2 : CKK_DES3)
                            .flag(CKA_WRAP, true)
                            .flag(CKA_UNWRAP, true)
                            .add(CKA_VALUE, key));
}

// A key's CKA_VALUE, read by wrapping it with triple DES CBC-PAD and
// decrypting the result here.
inline Bytes readKeyValue(CK_FUNCTION_LIST *f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
    const CK_OBJECT_HANDLE wrapping = des3WrappingKey(f, s, READBACK_KEY);
    Bytes iv = READBACK_IV;
    CK_MECHANISM m{CKM_DES3_CBC_PAD, iv.data(), static_cast<CK_ULONG>(iv.size())};
    Bytes wrapped(600);
    CK_ULONG len = static_cast<CK_ULONG>(wrapped.size());
    EXPECT_EQ(f->C_WrapKey(s, &m, wrapping, key, wrapped.data(), &len), CKR_OK);
    EXPECT_EQ(f->C_DestroyObject(s, wrapping), CKR_OK);
    wrapped.resize(len);
    Bytes plain = Des3(READBACK_KEY).cbc(wrapped, READBACK_IV, false);
    if (plain.empty() || plain.back() == 0 || plain.back() > 8) {
        ADD_FAILURE() << "bad padding in the read-back wrap";
        return {};
    }
    plain.resize(plain.size() - plain.back());
    return plain;
}

// A session on a fresh card through the loaded module.
class KeyTest : public ::testing::Test {
  protected:
    qvtest::TestCard card;
    qvtest::Module module;
    CK_FUNCTION_LIST *f = module.functions();
    CK_SESSION_HANDLE s = qvtest::initAndOpen(f);

    // True while the store holds an object with that handle.
    bool exists(CK_OBJECT_HANDLE h) {
        CK_ULONG size = 0;
        return f->C_GetObjectSize(s, h, &size) == CKR_OK;
    }
};

} // namespace keytest

#endif
