// An in-process stand-in for the card's data-area and certificate calls, for
// test programs that link the module's core directly. Include it in exactly
// one source file of such a program: its definitions take the place of the
// card library's for these calls.
#ifndef QV_TESTS_FAKE_CARD_H
#define QV_TESTS_FAKE_CARD_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "cardlib/icstore.h"

namespace fakecard {

struct Card {
    std::vector<std::uint8_t> publicData, privateData, certificate;
    int publicWrites = 0, privateWrites = 0, certificateReads = 0;
    bool failPublic = false, failPrivate = false;
};

inline Card &card() {
    static Card c;
    return c;
}

// One area write: counted, refused when asked to fail, else kept.
inline int store(std::vector<std::uint8_t> &area, int &writes, bool fail, const unsigned char *data,
                 uint32_t length) {
    ++writes;
    if (fail) return 1;
    area.assign(data, data + length);
    return 0;
}

} // namespace fakecard

extern "C" {

int QVIC_WritePubData(const unsigned char *data, uint32_t length) {
    auto &c = fakecard::card();
    return fakecard::store(c.publicData, c.publicWrites, c.failPublic, data, length);
}

int QVIC_WritePriData(const unsigned char *data, uint32_t length) {
    auto &c = fakecard::card();
    return fakecard::store(c.privateData, c.privateWrites, c.failPrivate, data, length);
}

int QVIC_ReadUserEncCert(int, unsigned char *buffer, uint32_t *length) {
    auto &c = fakecard::card();
    ++c.certificateReads;
    if (c.certificate.empty() || c.certificate.size() > ICSTORE_CERT_BUFFER_SIZE) return 1;
    std::memcpy(buffer, c.certificate.data(), c.certificate.size());
    *length = static_cast<uint32_t>(c.certificate.size());
    return 0;
}
}

#endif
