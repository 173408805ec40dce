/*
 * Gives every icstore export a body that does nothing and returns 1, the same value as kFailed in
 * the card libraries' status codes, so each call reports failure.
 */
#include "cardlib/icstore.h"

extern "C" {
int QVIC_Initialize(void) { return 1; }
int QVIC_Finalize(void) { return 1; }
int QVIC_ChkUsrPIN(int, const unsigned char *) { return 1; }
int QVIC_ChgUsrPIN(int, const unsigned char *, const unsigned char *) { return 1; }
int QVIC_ReadUserEncCert(int, unsigned char *, uint32_t *) { return 1; }
int QVIC_WritePubData(const unsigned char *, uint32_t) { return 1; }
int QVIC_WritePriData(const unsigned char *, uint32_t) { return 1; }
int QVIC_SignDataRaw(int, const unsigned char *, uint32_t, unsigned char *, uint32_t *, int,
                     const unsigned char *, uint32_t) {
    return 1;
}
}
