/* Card-access library "icstore": the operations the Cryptoki 2.0 module
 * calls. Every operation returns 0 on success and any other value on failure
 * (the software card answers 1 for a missing or damaged card, 2 for a bad
 * argument, 3 for a wrong PIN, 4 for an unknown key, 5 for data that does not
 * fit, 6 for a fault armed with `qvcard fail`). The module passes buffers it
 * owns and keeps ownership of them. A failed operation writes no output,
 * and one refused for its arguments changes nothing on the card. */
#ifndef QV_CARDLIB_ICSTORE_H
#define QV_CARDLIB_ICSTORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QV_BUILDING_CARDLIB)
#define QV_CARD_API __attribute__((visibility("default")))
#else
#define QV_CARD_API
#endif

/* Size of the buffer the module hands to QVIC_ReadUserEncCert. */
#define ICSTORE_CERT_BUFFER_SIZE 2048u
/* Largest public data image the card accepts. */
#define ICSTORE_PUBLIC_AREA_MAX 1023u

/* Creates the card on first use: user PIN "12345678", an RSA-1024 signing
 * key "gvbJga" and a self-signed certificate for it. */
QV_CARD_API int QVIC_Initialize(void);
QV_CARD_API int QVIC_Finalize(void);

/* pin is a NUL-terminated byte string (at most 256 bytes before the NUL);
 * the card compares its SHA-1 digest. keyNo is not looked at. A new PIN must
 * not be empty. */
QV_CARD_API int QVIC_ChkUsrPIN(int keyNo, const unsigned char *pin);
QV_CARD_API int QVIC_ChgUsrPIN(int keyNo, const unsigned char *oldPin, const unsigned char *newPin);

/* buffer holds ICSTORE_CERT_BUFFER_SIZE bytes; *length is set to the
 * certificate's length (a certificate that does not fit, or none, is a
 * failure). */
QV_CARD_API int QVIC_ReadUserEncCert(int keyNo, unsigned char *buffer, uint32_t *length);

/* More than ICSTORE_PUBLIC_AREA_MAX bytes are refused. */
QV_CARD_API int QVIC_WritePubData(const unsigned char *data, uint32_t length);
/* The image is stored exactly as written (at most 65536 bytes). */
QV_CARD_API int QVIC_WritePriData(const unsigned char *data, uint32_t length);

/* Raw RSA private-key transform of input with the key named by keyName
 * (keyNameLength bytes, no terminator): the signing key "gvbJga" or a key
 * stored under a 4-byte identifier. The input must be exactly as long as the
 * key's modulus (and below it as a number); output receives that many bytes
 * (never more than inputLength) and *outputLength is set to it. mode and
 * keyNo are not looked at. */
QV_CARD_API int QVIC_SignDataRaw(int mode, const unsigned char *input, uint32_t inputLength,
                                 unsigned char *output, uint32_t *outputLength, int keyNo,
                                 const unsigned char *keyName, uint32_t keyNameLength);

#ifdef __cplusplus
}
#endif

#endif
