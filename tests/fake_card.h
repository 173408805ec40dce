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

} // namespace fakecard

extern "C" {

int QVIC_WritePubData(const unsigned char *data, uint32_t length) {
    auto &c = fakecard::card();
    ++c.publicWrites;
    if (c.failPublic) return 1;
    c.publicData.assign(data, data + length);
    return 0;
}

int QVIC_WritePriData(const unsigned char *data, uint32_t length) {
    auto &c = fakecard::card();
    ++c.privateWrites;
    if (c.failPrivate) return 1;
    c.privateData.assign(data, data + length);
    return 0;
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
