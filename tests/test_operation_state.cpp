// Saved operation state: a digest saved part-way continues in another
// session, the byte image of each mechanism's context, the output-length
// protocol, and states that are refused without changing the session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"

using namespace qvtest;

namespace {

// The C API takes non-const pointers, while the test buffers are const.
CK_BYTE_PTR ptr(const Bytes &b) { return const_cast<CK_BYTE_PTR>(b.data()); }
CK_ULONG len(const Bytes &b) { return static_cast<CK_ULONG>(b.size()); }

// Reads a little-endian 32-bit word. The top byte is cast before shifting by 24, so a byte of 0x80
// or more is not shifted as a signed int. at() throws on a short buffer.
std::uint32_t wordAt(const Bytes &b, std::size_t at) {
    return static_cast<std::uint32_t>(b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 |
                                      static_cast<std::uint32_t>(b.at(at + 3)) << 24);
}
// Writes v back in the same little-endian order that wordAt reads.
void putWord(Bytes &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Mechanism {
    const char *name;
    CK_MECHANISM_TYPE type;
    // The full byte size of the saved image for that mechanism, whatever the amount of data fed
    // in.
    CK_ULONG stateLength;
};
constexpr Mechanism kMechanisms[] = {
    {"MD2", CKM_MD2, 156},
    {"MD5", CKM_MD5, 100},
    {"SHA-1", CKM_SHA_1, 104},
};

class OperationState : public ::testing::Test {
  protected:
    TestCard card;
    Module m;
    CK_FUNCTION_LIST *f = m.functions();
    // Declaration order matters: a initialises the library and opens a session, and only then can
    // open() create b.
    CK_SESSION_HANDLE a = initAndOpen(f);
    CK_SESSION_HANDLE b = open();

    CK_SESSION_HANDLE open() {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    void start(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE type, const Bytes &part) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        ASSERT_EQ(f->C_DigestInit(h, &mechanism), CKR_OK);
        ASSERT_EQ(f->C_DigestUpdate(h, ptr(part), len(part)), CKR_OK);
    }
    // Feeds the rest and finishes.
    std::string finish(CK_SESSION_HANDLE h, const Bytes &rest) {
        // 20 bytes fits SHA-1, the longest digest here. outLen is shrunk to 16 for MD2 and MD5.
        Bytes out(20);
        CK_ULONG outLen = len(out);
        EXPECT_EQ(f->C_Digest(h, ptr(rest), len(rest), out.data(), &outLen), CKR_OK);
        out.resize(outLen);
        return toHex(out);
    }
    std::string digestOf(CK_MECHANISM_TYPE type, const Bytes &msg) {
        start(a, type, {});
        return finish(a, msg);
    }
    // Uses the two-call protocol: a length query with a null buffer, then a fill into a buffer of
    // that length.
    Bytes save(CK_SESSION_HANDLE h) {
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_GetOperationState(h, nullptr, &n), CKR_OK);
        Bytes state(n);
        EXPECT_EQ(f->C_GetOperationState(h, state.data(), &n), CKR_OK);
        state.resize(n);
        return state;
    }
    CK_RV restore(CK_SESSION_HANDLE h, const Bytes &state) {
        CK_BYTE none = 0; // an empty state still comes with a pointer
        // Both key handles are passed as 0.
        return f->C_SetOperationState(h, state.empty() ? &none : ptr(state), len(state), 0, 0);
    }
};

TEST_F(OperationState, DigestSavedPartWayContinuesInAnotherSession) {
    Bytes message(200);
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<std::uint8_t>(i * 7);
    // Cuts on both sides of the MD2 (16-byte) and MD5/SHA-1 (64-byte) blocks.
    const std::size_t cuts[] = {0, 1, 15, 16, 17, 55, 56, 63, 64, 65, 130, 200};
    for (const Mechanism &mech : kMechanisms) {
        // The reference digest comes from session a over the whole message in one call.
        const std::string expected = digestOf(mech.type, message);
        for (std::size_t cut : cuts) {
            SCOPED_TRACE(std::string(mech.name) + " cut at " + std::to_string(cut));
            const Bytes head(message.begin(), message.begin() + cut);
            const Bytes tail(message.begin() + cut, message.end());
            start(a, mech.type, head);
            const Bytes state = save(a);
            // The image size is fixed for each mechanism, whatever the cut.
            ASSERT_EQ(state.size(), mech.stateLength);
            ASSERT_EQ(restore(b, state), CKR_OK);
            EXPECT_EQ(finish(b, tail), expected);
            // The saved session is untouched by the save.
            EXPECT_EQ(finish(a, tail), expected);
        }
    }
}

// The context fields after "abc": code and mechanism, the initial chaining
// values, 24 bits counted, three bytes buffered.
TEST_F(OperationState, ImageHoldsTheContextAsLittleEndianWords) {
    struct Field {
        std::size_t offset;
        std::uint32_t value;
    };
    struct Row {
        const Mechanism &mech;
        std::vector<Field> fields;
        std::size_t dataOffset;
    };
    // Offsets follow from the image sizes. MD5 keeps 64 data bytes at 32 to 95, then num at 96.
    // SHA-1 keeps them at 36 to 99, then num at 100. The bit count is 3 × 8 = 24.
    const Row rows[] = {
        // num, data[16] raw; cksm and state stay zero until a block is full.
        {kMechanisms[0], {{0, 5}, {4, CKM_MD2}, {8, 3}}, 12},
        // A..D, Nl, Nh, data[16], num.
        {kMechanisms[1],
         {{0, 5},
          {4, CKM_MD5},
          {8, 0x67452301},
          {12, 0xefcdab89},
          {16, 0x98badcfe},
          {20, 0x10325476},
          {24, 24},
          {28, 0},
          {96, 3}},
         32},
        // h0..h4, Nl, Nh, data[16], num.
        {kMechanisms[2],
         {{0, 5},
          {4, CKM_SHA_1},
          {8, 0x67452301},
          {12, 0xefcdab89},
          {16, 0x98badcfe},
          {20, 0x10325476},
          {24, 0xc3d2e1f0},
          {28, 24},
          {32, 0},
          {100, 3}},
         36},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mech.name);
        start(a, row.mech.type, toBytes("abc"));
        const Bytes state = save(a);
        ASSERT_EQ(state.size(), row.mech.stateLength);
        for (const Field &field : row.fields) {
            SCOPED_TRACE(testing::Message() << "offset " << field.offset);
            EXPECT_EQ(wordAt(state, field.offset), field.value);
        }
        EXPECT_EQ(Bytes(state.begin() + row.dataOffset, state.begin() + row.dataOffset + 3),
                  toBytes("abc"));
        // For MD2, bytes 28 to 155 are 32 words: the checksum from 28 and the state from 92. These
        // are zero because no 16-byte block has filled yet.
        if (row.mech.type == CKM_MD2) {
            EXPECT_EQ(Bytes(state.begin() + 28, state.end()), Bytes(128, 0));
        }
        // Ends the digest on a, so the next row starts from a fresh one.
        finish(a, {});
    }
}

// A short buffer gets CKR_BUFFER_TOO_SMALL, the needed length 100, and no bytes written. The
// digest keeps running: "ab" then "c" still yields MD5 of "abc".
TEST_F(OperationState, LengthQueryAndShortBufferKeepTheDigestRunning) {
    start(a, CKM_MD5, toBytes("ab"));
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_GetOperationState(a, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 100u);
    Bytes state(100, 0xEE);
    n = 99;
    EXPECT_EQ(f->C_GetOperationState(a, state.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(state, Bytes(100, 0xEE));
    n = 100;
    EXPECT_EQ(f->C_GetOperationState(a, state.data(), &n), CKR_OK);
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(finish(a, toBytes("c")), "900150983cd24fb0d6963f7d28e17f72");
}

// Without a digest in progress, before any digest or after one has finished, the query answers
// CKR_CRYPTOKI_NOT_INITIALIZED.
TEST_F(OperationState, NothingToSaveWithoutADigestInProgress) {
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_GetOperationState(a, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
    digestOf(CKM_SHA_1, toBytes("abc"));
    EXPECT_EQ(f->C_GetOperationState(a, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// Every refused state leaves the session's digest exactly as it was.
TEST_F(OperationState, RefusedStatesChangeNothing) {
    // md2 and sha1 serve as material for bad states. b is finished and then left with MD5 "ab" in
    // progress, and every refused restore must keep it that way.
    start(a, CKM_MD2, toBytes("abc"));
    const Bytes md2 = save(a);
    start(b, CKM_SHA_1, toBytes("abc"));
    const Bytes sha1 = save(b);
    finish(b, {});
    const Bytes md5 = [&] {
        start(b, CKM_MD5, toBytes("ab"));
        return save(b);
    }();

    auto cut = [](const Bytes &s, std::size_t n) { return Bytes(s.begin(), s.begin() + n); };
    auto with = [](Bytes s, std::size_t offset, std::uint32_t v) {
        putWord(s, offset, v);
        return s;
    };
    struct Case {
        const char *name;
        Bytes state;
        CK_RV rv;
    };
    // Images are refused when cut inside the 8-byte header or one byte short of the named
    // mechanism. The SHA-1 state cut to 100 bytes is refused, so the length is checked against the
    // mechanism inside the image. num must stay below the block size, 64 or 16, and each MD2
    // checksum and state word must fit in a byte. 28 + 12 is the fourth checksum word and 92 + 60
    // is the last state word.
    const Case cases[] = {
        {"empty", {}, CKR_SAVED_STATE_INVALID},
        {"code only", cut(md5, 4), CKR_SAVED_STATE_INVALID},
        {"seven bytes", cut(md5, 7), CKR_SAVED_STATE_INVALID},
        {"MD5 header only", cut(md5, 8), CKR_SAVED_STATE_INVALID},
        {"MD5 one byte short", cut(md5, 99), CKR_SAVED_STATE_INVALID},
        {"SHA-1 one byte short", cut(sha1, 103), CKR_SAVED_STATE_INVALID},
        {"MD2 one byte short", cut(md2, 155), CKR_SAVED_STATE_INVALID},
        {"SHA-1 state cut to MD5 length", cut(sha1, 100), CKR_SAVED_STATE_INVALID},
        {"unknown mechanism", with(md5, 4, CKM_SHA256), CKR_MECHANISM_INVALID},
        {"mechanism 0", with(md5, 4, 0), CKR_MECHANISM_INVALID},
        {"MD5 num 64", with(md5, 96, 64), CKR_SAVED_STATE_INVALID},
        {"MD5 num all ones", with(md5, 96, 0xFFFFFFFF), CKR_SAVED_STATE_INVALID},
        {"SHA-1 num 64", with(sha1, 100, 64), CKR_SAVED_STATE_INVALID},
        {"MD2 num 16", with(md2, 8, 16), CKR_SAVED_STATE_INVALID},
        {"MD2 checksum word above a byte", with(md2, 28 + 4 * 3, 0x100), CKR_SAVED_STATE_INVALID},
        {"MD2 state word above a byte", with(md2, 92 + 4 * 15, 0x1FF), CKR_SAVED_STATE_INVALID},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(restore(b, c.state), c.rv);
        EXPECT_EQ(save(b), md5);
    }
    // After every refusal, b still finishes MD5 of "abc".
    EXPECT_EQ(finish(b, toBytes("c")), "900150983cd24fb0d6963f7d28e17f72");
}

// A successful restore replaces whatever digest is in progress, SHA-1 here. Bytes past the 100
// that MD5 uses are ignored, so the same state also replaces the MD2 digest started later.
TEST_F(OperationState, RestoreReplacesTheDigestInProgress) {
    start(a, CKM_MD5, toBytes("ab"));
    Bytes state = save(a);
    start(b, CKM_SHA_1, toBytes("something else"));
    ASSERT_EQ(restore(b, state), CKR_OK);
    EXPECT_EQ(finish(b, toBytes("c")), "900150983cd24fb0d6963f7d28e17f72");
    // Bytes past the mechanism's state are not looked at.
    state.resize(state.size() + 8, 0xEE);
    start(b, CKM_MD2, toBytes("xyz"));
    ASSERT_EQ(restore(b, state), CKR_OK);
    EXPECT_EQ(finish(b, toBytes("c")), "900150983cd24fb0d6963f7d28e17f72");
}

} // namespace
