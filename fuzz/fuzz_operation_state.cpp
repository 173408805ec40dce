// Saved digest states as a host may hand them back: any byte string is
// either refused, leaving the digest in progress exactly as it was, or
// restored to a context that saves back to the same image and digests
// further data to the end.
//
// The digest code is compiled into this target; it stands in for the session
// and object stores with one session (handle 1) and no objects.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pkcs11_src/digest11.h"
#include "pkcs11_src/objects.h"

namespace qv {
namespace {
SessionRecord &theSession() {
    static SessionRecord session;
    return session;
}
} // namespace

CK_RV findSession(CK_SESSION_HANDLE hSession, SessionRecord *&session) {
    if (hSession != 1) return CKR_SESSION_HANDLE_INVALID;
    session = &theSession();
    return CKR_OK;
}
CK_RV findObject(CK_OBJECT_HANDLE, ObjectRecord *&) { return CKR_OBJECT_HANDLE_INVALID; }
const AttributeNode *findAttribute(const ObjectRecord *, CK_ATTRIBUTE_TYPE) { return nullptr; }
} // namespace qv

namespace {
void check(bool ok) {
    if (!ok) __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace qv;
    OperationSlot &slot = theSession().digest;
    // Each input meets an MD5 digest part-way through.
    slot.release();
    CK_MECHANISM md5{CKM_MD5, nullptr, 0};
    std::uint8_t ab[] = {'a', 'b'};
    check(digestInit(1, &md5) == CKR_OK && digestUpdate(1, ab, sizeof ab) == CKR_OK);
    std::vector<std::uint8_t> before;
    check(saveDigestState(slot, before) == CKR_OK);

    const CK_RV rv = restoreDigestState({data, size}, slot);
    std::vector<std::uint8_t> after;
    const CK_RV saved = saveDigestState(slot, after);
    if (rv != CKR_OK) {
        check(saved == CKR_OK && after == before);
        return 0;
    }
    // The code word is taken as given: a restored 0 leaves nothing in progress.
    if (saved != CKR_OK) {
        check(saved == CKR_CRYPTOKI_NOT_INITIALIZED && size >= 4 && data[0] == 0 && data[1] == 0 &&
              data[2] == 0 && data[3] == 0);
        return 0;
    }
    check(after.size() <= size && std::memcmp(after.data(), data, after.size()) == 0);

    std::vector<std::uint8_t> input(data, data + size);
    check(digestUpdate(1, input.data(), input.size()) == CKR_OK);
    std::uint8_t md[20];
    CK_ULONG mdLen = sizeof md;
    check(digestFinal(1, md, &mdLen) == CKR_OK && (mdLen == 16 || mdLen == 20));
    check(!slot.active());
    return 0;
}
