// Bounded fuzz runs of the SSH key and certificate readers, built with ASan
// and UBSan:
//
//   ssh_cert_fuzz [--seconds N] [--seed S]
//
// Seeds: the key and certificate lines in testdata/fuzz (made by
// ssh-keygen, signed by another authority) and certificates our own
// authority issues. Mutated lines go to the public key reader, mutated
// blobs to the certificate reader and to the check of a user's certificate.
// A reader may refuse with base::Error; anything else escaping aborts, and
// so does a mutated certificate that passes the check with another key id,
// serial or role than the unmutated one.
#include <cstdio>
#include <string>
#include <typeinfo>

#include "base/error.hpp"
#include "base/fuzz.hpp"
#include "core/identity_key.hpp"
#include "proto/records.hpp"
#include "ssh/ca.hpp"
#include "ssh/wire.hpp"

namespace ssh = zezozuzizovu::ssh;

namespace {

using base::fuzz::fault;

template <class F>
void refused_or_ok(const char* what, F&& f) {
  base::fuzz::refused_or_ok<base::Error>(what, std::forward<F>(f));
}

std::string blob_of(const std::string& line) {
  auto sp = line.find(' ');
  auto rest = line.substr(sp + 1);
  auto blob = ssh::base64_decode(rest.substr(0, rest.find_first_of(" \n")));
  if (!blob) fault("a seed is not base64: " + line);
  return {blob->begin(), blob->end()};
}

}  // namespace

int main(int argc, char** argv) {
  auto args = base::fuzz::parse_args(argc, argv, "ssh_cert_fuzz");
  std::mt19937 rng(args.seed);
  base::SecretKey seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i * 7 + 1);
  zezozuzizovu::IdentitySecret secret(seed);
  const ssh::SshCa ca = ssh::build_ssh_ca(secret, "fuzz.example.org", "dunecell");

  const auto lines = base::fuzz::read_corpus(FERROWLIGHT_SOURCE_DIR "/src/ssh/testdata/fuzz");
  std::vector<std::string> blobs;
  std::vector<std::string> keys;
  for (const auto& l : lines) {
    blobs.push_back(blob_of(l));
    if (l.find("-cert-v01@openssh.com ") == std::string::npos) keys.push_back(l);
  }
  // Ours verify, so the mutations reach the checks after the signature.
  std::vector<ssh::VerifiedCert> ours;
  size_t first_ours = blobs.size();
  for (const auto& k : keys) {
    for (bool read_only : {false, true}) {
      auto issued = ssh::issue_user_cert(ca, k, read_only ? "viewer" : "laptop", read_only, 30, std::nullopt);
      blobs.push_back(blob_of(issued.certificate));
      ours.push_back(ssh::verify_user_cert(ca, ssh::as_bytes(blobs.back())));
    }
  }
  const std::vector<std::string> tokens = {std::string("\0\0\0\x0b", 4) + "ssh-ed25519",
                                           std::string("\0\0\0\x20", 4) + "ssh-ed25519-cert-v01@openssh.com",
                                           std::string("\xff\xff\xff\xff", 4), std::string("\0\0\0\0", 4)};

  size_t runs = base::fuzz::run_for(args.seconds, rng, [&](std::mt19937& r) {
    const size_t pick = r() % blobs.size();
    std::string b = blobs[pick];
    base::fuzz::mutate(b, r, tokens);
    refused_or_ok("certificate", [&] { ssh::parse_certificate(ssh::as_bytes(b)); });
    refused_or_ok("user certificate", [&] {
      auto v = ssh::verify_user_cert(ca, ssh::as_bytes(b));
      if (pick < first_ours) fault("another authority's certificate passed the check");
      const auto& was = ours[pick - first_ours];
      if (v.key_id != was.key_id || v.serial != was.serial || v.access != was.access)
        fault("a changed certificate passed the check with other fields");
    });
    std::string l = lines[r() % lines.size()];
    base::fuzz::mutate(l, r, {" ", "\t", "ssh-ed25519 ", "AAAA", "=", "\n"});
    refused_or_ok("key line", [&] { ssh::parse_public_key_line(l); });
  });
  std::printf("%zu runs\n", runs);
  return runs > 0 ? 0 : 1;
}
