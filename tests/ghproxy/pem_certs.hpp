/*
 * Reads a PEM file into memory and turns each certificate into DER bytes, in file order. Reading
 * stops at the first failure, which is also how the end of the data shows, so a file that cannot
 * be opened gives an empty list.
 */
#pragma once
// The certificates of a PEM file as DER, for the test harnesses' extra roots.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/pem.h>

inline std::vector<std::vector<uint8_t>> read_pem_certs(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::vector<std::vector<uint8_t>> out;
  // The BIO reads straight from text without copying it, so text has to outlive it.
  BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The first call, with no buffer, only measures. The second writes and moves its pointer past
    // the end, hence the separate p.
    int len = i2d_X509(cert, nullptr);
    std::vector<uint8_t> der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    out.push_back(std::move(der));
    X509_free(cert);
  }
  BIO_free(bio);
  return out;
}
