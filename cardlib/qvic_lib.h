/* Card-access library "QVIC_LIB": the operations the Cryptoki 1.0 module
 * calls. Every operation returns a 16-bit status, 0 on success (the nonzero
 * values are those of icstore.h). PINs travel as the 20-byte SHA-1 digest of
 * the PIN, except the public PIN. A failed operation writes no output, and
 * one refused for its arguments changes nothing on the card. */
#ifndef QV_CARDLIB_QVIC_LIB_H
#define QV_CARDLIB_QVIC_LIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QV_BUILDING_CARDLIB)
#define QV_CARD_API __attribute__((visibility("default")))
#else
#define QV_CARD_API
#endif

typedef uint16_t QVIC_STATUS;

#define QVIC_PIN_DIGEST_SIZE 20u
#define QVIC_PUBLIC_AREA_BUFFER_SIZE 1024u
#define QVIC_PRIVATE_AREA_BUFFER_SIZE 10256u

/* Creates the card on first use, as icstore's QVIC_Initialize does. */
QV_CARD_API QVIC_STATUS QVIC_Initialize(void);
QV_CARD_API QVIC_STATUS QVIC_Finalize(void);

/* pin: 9 bytes, eight ASCII digits and a NUL; 0 for the public PIN. */
QV_CARD_API QVIC_STATUS QVIC_ChkPubPIN(const unsigned char *pin);
QV_CARD_API QVIC_STATUS QVIC_ChkUsrPIN(const unsigned char *pinDigest);
QV_CARD_API QVIC_STATUS QVIC_CreateUsrPIN(const unsigned char *pinDigest);
QV_CARD_API QVIC_STATUS QVIC_ChgUsrPIN(const unsigned char *oldPinDigest,
                                       const unsigned char *newPinDigest);

/* Empties the card's data areas, counters and added keys; the user PIN, the
 * signing key and the certificate stay. */
QV_CARD_API QVIC_STATUS QVIC_Clear(void);
/* Writes one byte: 1 when a card is in the reader, else 0. */
QV_CARD_API QVIC_STATUS QVIC_GetICExists(unsigned char *present);

/* buffer holds QVIC_PUBLIC_AREA_BUFFER_SIZE bytes; a stored area that does
 * not fit is a failure. Writes of more than that are refused. */
QV_CARD_API QVIC_STATUS QVIC_ReadPubData(unsigned char *buffer, uint32_t *length);
QV_CARD_API QVIC_STATUS QVIC_WritePubData(const unsigned char *data, uint32_t length);
/* buffer holds QVIC_PRIVATE_AREA_BUFFER_SIZE bytes; as the public area. The
 * image is stored exactly as written. */
QV_CARD_API QVIC_STATUS QVIC_ReadPriData(unsigned char *buffer, uint32_t *length);
QV_CARD_API QVIC_STATUS QVIC_WritePriData(const unsigned char *data, uint32_t length);

/* Counters: the card keeps the bytes written (at most 4; the module writes
 * the value little-endian, 2 bytes for the key identifier, 4 for the serial).
 * Reading fills value (at least 4 bytes) with them, zero-padded to 4, and
 * reports their number in *length: 0 on a fresh card. */
QV_CARD_API QVIC_STATUS QVIC_ReadKeyId(unsigned char *value, uint32_t *length);
QV_CARD_API QVIC_STATUS QVIC_WriteKeyId(const unsigned char *value, uint32_t length);
QV_CARD_API QVIC_STATUS QVIC_ReadSerialData(unsigned char *value, uint32_t *length);
QV_CARD_API QVIC_STATUS QVIC_WriteSerialData(const unsigned char *value, uint32_t length);

/* Stores an RSA signing key under a 2-byte key identifier, replacing any key
 * under it. Numbers are big-endian byte strings; components that do not make
 * one consistent key are refused. */
QV_CARD_API QVIC_STATUS QVIC_WriteRSASignPriKey(
    const unsigned char *modulus, uint16_t modulusLength, const unsigned char *publicExponent,
    uint16_t publicExponentLength, const unsigned char *privateExponent,
    uint16_t privateExponentLength, const unsigned char *prime1, uint16_t prime1Length,
    const unsigned char *prime2, uint16_t prime2Length, const unsigned char *exponent1,
    uint16_t exponent1Length, const unsigned char *exponent2, uint16_t exponent2Length,
    const unsigned char *coefficient, uint16_t coefficientLength, const unsigned char *keyId,
    uint16_t keyIdLength);

/* As icstore's QVIC_SignDataRaw, with a 2-byte key identifier. */
QV_CARD_API QVIC_STATUS QVIC_SignDataRaw(const unsigned char *input, uint32_t inputLength,
                                         unsigned char *output, uint32_t *outputLength, int mode,
                                         const unsigned char *keyId, uint32_t keyIdLength);

#ifdef __cplusplus
}
#endif

#endif
