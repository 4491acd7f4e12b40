// OpenSSL costs every process that links it some hundred page faults before
// main(): the loader relocates its tables (half a megabyte of pointers) even
// when nothing calls it, and `ls`, `attach` and `run` never do. So the
// program does not link it: each function used here is a jump through a
// slot, and the first call through any slot loads libssl (and libcrypto
// under it) and fills every slot.

#include "base/lazy_stubs.hpp"

// The one list of OpenSSL functions the program can call. X is applied to each name, with P handed
// through unchanged, so the same list can produce slots, lookups and stubs. List the functions
// that remain after OpenSSL's own macros are expanded: OPENSSL_free() needs CRYPTO_free, and the
// typed sk_ calls need the OPENSSL_sk_ functions. As the program doesn't link the library, a
// function that is called but not listed is left undefined at link time. Names are in byte order,
// capitals before lower case, which makes a duplicate easy to spot; every line but the last needs
// its backslash.
#define FL_OSSL_FUNCTIONS(X, P)                \
  X(P, ASN1_IA5STRING_new)                     \
  X(P, ASN1_INTEGER_free)                      \
  X(P, ASN1_INTEGER_to_BN)                     \
  X(P, ASN1_OCTET_STRING_free)                 \
  X(P, ASN1_OCTET_STRING_new)                  \
  X(P, ASN1_OCTET_STRING_set)                  \
  X(P, ASN1_STRING_get0_data)                  \
  X(P, ASN1_STRING_length)                     \
  X(P, ASN1_STRING_set)                        \
  X(P, ASN1_TIME_diff)                         \
  X(P, ASN1_TIME_set)                          \
  X(P, AUTHORITY_KEYID_free)                   \
  X(P, AUTHORITY_KEYID_new)                    \
  X(P, BIO_ctrl)                               \
  X(P, BIO_ctrl_pending)                       \
  X(P, BIO_free)                               \
  X(P, BIO_free_all)                           \
  X(P, BIO_new)                                \
  X(P, BIO_new_bio_pair)                       \
  X(P, BIO_new_mem_buf)                        \
  X(P, BIO_read)                               \
  X(P, BIO_s_mem)                              \
  X(P, BIO_write)                              \
  X(P, BN_CTX_free)                            \
  X(P, BN_CTX_new)                             \
  X(P, BN_bin2bn)                              \
  X(P, BN_bn2hex)                              \
  X(P, BN_cmp)                                 \
  X(P, BN_copy)                                \
  X(P, BN_free)                                \
  X(P, BN_is_one)                              \
  X(P, BN_is_zero)                             \
  X(P, BN_lebin2bn)                            \
  X(P, BN_lshift)                              \
  X(P, BN_mod_add)                             \
  X(P, BN_mod_exp)                             \
  X(P, BN_mod_inverse)                         \
  X(P, BN_mod_mul)                             \
  X(P, BN_mod_sqr)                             \
  X(P, BN_mod_sub)                             \
  X(P, BN_mul_word)                            \
  X(P, BN_new)                                 \
  X(P, BN_nnmod)                               \
  X(P, BN_rshift1)                             \
  X(P, BN_set_word)                            \
  X(P, BN_sub)                                 \
  X(P, BN_sub_word)                            \
  X(P, BN_to_ASN1_INTEGER)                     \
  X(P, CRYPTO_free)                            \
  X(P, CRYPTO_memcmp)                          \
  X(P, ERR_clear_error)                        \
  X(P, ERR_error_string_n)                     \
  X(P, ERR_get_error)                          \
  X(P, ERR_lib_error_string)                   \
  X(P, ERR_peek_last_error)                    \
  X(P, ERR_reason_error_string)                \
  X(P, EVP_DigestFinal_ex)                     \
  X(P, EVP_DigestInit_ex)                      \
  X(P, EVP_DigestSign)                         \
  X(P, EVP_DigestSignInit)                     \
  X(P, EVP_DigestUpdate)                       \
  X(P, EVP_DigestVerify)                       \
  X(P, EVP_DigestVerifyInit)                   \
  X(P, EVP_MD_CTX_free)                        \
  X(P, EVP_MD_CTX_new)                         \
  X(P, EVP_PKEY2PKCS8)                         \
  X(P, EVP_PKEY_CTX_free)                      \
  X(P, EVP_PKEY_CTX_new_from_name)             \
  X(P, EVP_PKEY_CTX_new_id)                    \
  X(P, EVP_PKEY_Q_keygen)                      \
  X(P, EVP_PKEY_free)                          \
  X(P, EVP_PKEY_fromdata)                      \
  X(P, EVP_PKEY_fromdata_init)                 \
  X(P, EVP_PKEY_get_bits)                      \
  X(P, EVP_PKEY_get_id)                        \
  X(P, EVP_PKEY_get_raw_public_key)            \
  X(P, EVP_PKEY_keygen)                        \
  X(P, EVP_PKEY_keygen_init)                   \
  X(P, EVP_PKEY_new_raw_private_key)           \
  X(P, EVP_PKEY_new_raw_public_key)            \
  X(P, EVP_sha256)                             \
  X(P, GENERAL_NAMES_free)                     \
  X(P, GENERAL_NAME_free)                      \
  X(P, GENERAL_NAME_new)                       \
  X(P, GENERAL_NAME_set0_value)                \
  X(P, HMAC)                                   \
  X(P, OPENSSL_cleanse)                        \
  X(P, OPENSSL_init_ssl)                       \
  X(P, OPENSSL_sk_new_null)                    \
  X(P, OPENSSL_sk_num)                         \
  X(P, OPENSSL_sk_pop_free)                    \
  X(P, OPENSSL_sk_push)                        \
  X(P, OPENSSL_sk_value)                       \
  X(P, OSSL_PARAM_construct_end)               \
  X(P, OSSL_PARAM_construct_octet_string)      \
  X(P, OSSL_PARAM_construct_utf8_string)       \
  X(P, PEM_read_PrivateKey)                    \
  X(P, PEM_read_bio)                           \
  X(P, PEM_read_bio_PrivateKey)                \
  X(P, PEM_read_bio_X509)                      \
  X(P, PEM_write_bio_PrivateKey)               \
  X(P, PEM_write_bio_X509)                     \
  X(P, PKCS8_PRIV_KEY_INFO_free)               \
  X(P, RAND_bytes)                             \
  X(P, SHA256)                                 \
  X(P, SHA512)                                 \
  X(P, SSL_CTX_ctrl)                           \
  X(P, SSL_CTX_free)                           \
  X(P, SSL_CTX_get_cert_store)                 \
  X(P, SSL_CTX_get_default_passwd_cb_userdata) \
  X(P, SSL_CTX_get_ex_data)                    \
  X(P, SSL_CTX_get_verify_callback)            \
  X(P, SSL_CTX_new)                            \
  X(P, SSL_CTX_set_alpn_protos)                \
  X(P, SSL_CTX_set_alpn_select_cb)             \
  X(P, SSL_CTX_set_cipher_list)                \
  X(P, SSL_CTX_set_ciphersuites)               \
  X(P, SSL_CTX_set_default_passwd_cb_userdata) \
  X(P, SSL_CTX_set_default_verify_paths)       \
  X(P, SSL_CTX_set_ex_data)                    \
  X(P, SSL_CTX_set_options)                    \
  X(P, SSL_CTX_set_verify)                     \
  X(P, SSL_CTX_use_PrivateKey)                 \
  X(P, SSL_CTX_use_certificate)                \
  X(P, SSL_accept)                             \
  X(P, SSL_connect)                            \
  X(P, SSL_ctrl)                               \
  X(P, SSL_free)                               \
  X(P, SSL_get0_param)                         \
  X(P, SSL_get_error)                          \
  X(P, SSL_get_ex_data)                        \
  X(P, SSL_get_ex_data_X509_STORE_CTX_idx)     \
  X(P, SSL_get_shutdown)                       \
  X(P, SSL_get_verify_callback)                \
  X(P, SSL_get_verify_mode)                    \
  X(P, SSL_new)                                \
  X(P, SSL_read)                               \
  X(P, SSL_set1_host)                          \
  X(P, SSL_set_bio)                            \
  X(P, SSL_set_ex_data)                        \
  X(P, SSL_set_verify)                         \
  X(P, SSL_shutdown)                           \
  X(P, SSL_write)                              \
  X(P, TLS_client_method)                      \
  X(P, TLS_method)                             \
  X(P, TLS_server_method)                      \
  X(P, X509V3_EXT_conf_nid)                    \
  X(P, X509V3_set_ctx)                         \
  X(P, X509_EXTENSION_free)                    \
  X(P, X509_NAME_add_entry_by_txt)             \
  X(P, X509_NAME_free)                         \
  X(P, X509_NAME_get_text_by_NID)              \
  X(P, X509_NAME_new)                          \
  X(P, X509_NAME_oneline)                      \
  X(P, X509_PUBKEY_free)                       \
  X(P, X509_PUBKEY_get0_param)                 \
  X(P, X509_PUBKEY_set)                        \
  X(P, X509_STORE_CTX_free)                    \
  X(P, X509_STORE_CTX_get0_param)              \
  X(P, X509_STORE_CTX_get_current_cert)        \
  X(P, X509_STORE_CTX_get_error_depth)         \
  X(P, X509_STORE_CTX_get_ex_data)             \
  X(P, X509_STORE_CTX_init)                    \
  X(P, X509_STORE_CTX_new)                     \
  X(P, X509_STORE_CTX_set_purpose)             \
  X(P, X509_STORE_add_cert)                    \
  X(P, X509_STORE_free)                        \
  X(P, X509_STORE_new)                         \
  X(P, X509_VERIFY_PARAM_set1_host)            \
  X(P, X509_VERIFY_PARAM_set1_ip_asc)          \
  X(P, X509_add1_ext_i2d)                      \
  X(P, X509_add_ext)                           \
  X(P, X509_check_ca)                          \
  X(P, X509_check_host)                        \
  X(P, X509_check_ip_asc)                      \
  X(P, X509_check_private_key)                 \
  X(P, X509_free)                              \
  X(P, X509_get0_authority_key_id)             \
  X(P, X509_get0_notAfter)                     \
  X(P, X509_get0_notBefore)                    \
  X(P, X509_get0_serialNumber)                 \
  X(P, X509_get0_subject_key_id)               \
  X(P, X509_get_ext_d2i)                       \
  X(P, X509_get_extended_key_usage)            \
  X(P, X509_get_extension_flags)               \
  X(P, X509_get_key_usage)                     \
  X(P, X509_get_pathlen)                       \
  X(P, X509_get_subject_name)                  \
  X(P, X509_getm_notAfter)                     \
  X(P, X509_getm_notBefore)                    \
  X(P, X509_new)                               \
  X(P, X509_set_issuer_name)                   \
  X(P, X509_set_pubkey)                        \
  X(P, X509_set_serialNumber)                  \
  X(P, X509_set_subject_name)                  \
  X(P, X509_set_version)                       \
  X(P, X509_sign)                              \
  X(P, X509_verify_cert)                       \
  X(P, a2i_IPADDRESS)                          \
  X(P, d2i_PublicKey)                          \
  X(P, d2i_X509)                               \
  X(P, i2d_PKCS8_PRIV_KEY_INFO)                \
  X(P, i2d_PUBKEY)                             \
  X(P, i2d_X509)

namespace {
// The versioned name ties the program to one binary interface. OpenSSL's headers compile
// constants, macros and signatures into the callers, so the headers used for the build must belong
// to the same major version as this library; changing the number means rebuilding against matching
// headers and checking that each listed name is still exported. The name without a version is no
// substitute: it is commonly installed only with the development files, and could lead to another
// major version.
constexpr const char* library_soname = "libssl.so.3";
}

// The three expansions belong together and must get the same prefix and the same list, so that
// each name has a slot, a lookup that fills it and a stub that jumps through it. Take EVP_sha256:
// if it is the first call made, its stub leads to the loader, which fills the slots of all names,
// so a later SSL_new goes straight to the library. A new function therefore needs only its line in
// the list, and nothing here changes.
FL_LAZY_SLOTS(ossl, FL_OSSL_FUNCTIONS)

// A handle's symbols include those of the libraries it needs, so
// libcrypto's are found through libssl's.
FL_LAZY_LOADER(ossl, FL_OSSL_FUNCTIONS, library_soname)

FL_LAZY_STUBS(ossl, FL_OSSL_FUNCTIONS)
