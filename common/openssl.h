// The one place that opts into OpenSSL's deprecated low-level interfaces
// (DES_*, RC2_*, RC4, MD5_*, SHA1_*, RSA_*). Include this header instead of
// the OpenSSL headers themselves.
#ifndef QV_COMMON_OPENSSL_H
#define QV_COMMON_OPENSSL_H

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rc2.h>
#include <openssl/rc4.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#endif
