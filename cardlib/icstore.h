/* Card-access library "icstore": the operations the Cryptoki 2.0 module
 * calls. Every operation returns 0 on success and any other value on failure.
 * The module passes buffers it owns and keeps ownership of them. */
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

QV_CARD_API int QVIC_Initialize(void);
QV_CARD_API int QVIC_Finalize(void);

/* pin is a NUL-terminated byte string. */
QV_CARD_API int QVIC_ChkUsrPIN(int keyNo, const unsigned char *pin);
QV_CARD_API int QVIC_ChgUsrPIN(int keyNo, const unsigned char *oldPin,
                               const unsigned char *newPin);

/* buffer holds ICSTORE_CERT_BUFFER_SIZE bytes; *length is set to the
 * certificate's length (a certificate that does not fit is a failure). */
QV_CARD_API int QVIC_ReadUserEncCert(int keyNo, unsigned char *buffer, uint32_t *length);

QV_CARD_API int QVIC_WritePubData(const unsigned char *data, uint32_t length);
QV_CARD_API int QVIC_WritePriData(const unsigned char *data, uint32_t length);

/* Raw RSA private-key transform of input with the key named by keyName
 * (keyNameLength bytes, no terminator). The input must be exactly as long as
 * the key's modulus; output receives that many bytes (never more than
 * inputLength) and *outputLength is set to it. */
QV_CARD_API int QVIC_SignDataRaw(int mode, const unsigned char *input, uint32_t inputLength,
                                 unsigned char *output, uint32_t *outputLength, int keyNo,
                                 const unsigned char *keyName, uint32_t keyNameLength);

#ifdef __cplusplus
}
#endif

#endif
