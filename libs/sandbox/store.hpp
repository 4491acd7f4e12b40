#pragma once
// The image store under the sandbox state directory: unpacked images with
// their completion marker, downloads in progress and private clones.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/manifest.hpp"

namespace ferrowlight_sandbox {

inline constexpr const char* complete_marker = ".ferrowlight-complete";

struct ImageStore {
  std::filesystem::path root;
  // Archives are taken from here instead of being downloaded.
  std::optional<std::filesystem::path> from_dir;
};

// `file` less its ".tar.zst" suffix.
std::string image_stem(const Image& image);
std::filesystem::path image_dir(const ImageStore& store, const Image& image);
bool image_complete(const ImageStore& store, const Image& image);
std::vector<const Image*> missing_images(const ImageStore& store, const Manifest& manifest);
// A complete private copy of a present image, sharing file contents by hard links.
std::filesystem::path clone_image(const ImageStore& store, const Image& image, const std::string& label);
// Creates the sandbox state directory; refuses one on an overlay file system,
// naming the identity's home variable as the way out.
void ensure_state_dir(const std::filesystem::path& path, std::string_view home_env = "FERROWLIGHT_HOME");
std::filesystem::path default_workspace_dir(const std::filesystem::path& sandbox_state, std::uint64_t number);
std::optional<std::filesystem::path> find_ca_bundle(const Manifest& manifest, const ImageStore& store);

}  // namespace ferrowlight_sandbox
