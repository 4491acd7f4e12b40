#pragma once
// The image manifest: which images every sandbox is built from, the host
// directories sessions mount and the variables sessions get.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowlight_sandbox {

// The manifest compiled into this executable (chosen when it is built).
extern const std::string_view EMBEDDED_MANIFEST;

enum class ImageType { Rootfs, Overlay, Ro };

struct Meta {
  std::uint32_t version = 0;
  std::string platform;
  std::string created;
  std::string release;
  std::string release_repo;
  std::string julia;
};

struct Image {
  std::string name;
  std::filesystem::path mount;
  ImageType type = ImageType::Ro;
  std::string file;
  std::string sha256;
  std::uint64_t size = 0;
  std::uint64_t unpacked_size = 0;
  std::uint64_t files = 0;
  std::string url;
};

struct HostMount {
  std::filesystem::path mount;
  std::string type;
  std::string host;
  std::string note;
};

struct Manifest {
  Meta manifest;
  std::vector<Image> image;
  std::vector<HostMount> mount;
  // std::map orders by byte value, which is the order sessions see.
  std::map<std::string, std::string> env;

  const Image& rootfs_image() const;
};

// Parses and validates a manifest text; throws base::Error.
Manifest load_manifest(std::string_view text);

}  // namespace ferrowlight_sandbox
