// The image service: images as resources of the shell's table, for the icons of menus and
// tray icons. Bytes travel as JSON arrays of numbers 0 to 255.
//
//   new {rgba: [bytes], width, height} -> rid; rgba holds 4 bytes a pixel, rows top to bottom,
//                                         exactly width * height * 4 of them
//   from_bytes {bytes: [bytes]}        -> rid of the decoded PNG or ICO image
//   from_path {path}                   -> rid of the decoded PNG or ICO file; the path passes
//                                         the file system's test for reading a file
//   rgba {rid}                         -> [bytes]
//   size {rid}                         -> {width, height}
//
// Images are at most max_image_side pixels wide and high.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "config/access.hpp"
#include "runtime/reply.hpp"
#include "shell/registry.hpp"
#include "shell/resource_table.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace shell::services {

inline constexpr std::string_view image_service = "image";
inline constexpr std::int64_t max_image_side = 4096;

class FsService;

// One image: its pixels as RGBA, 4 bytes a pixel, rows top to bottom without padding.
class Image final : public Resource {
 public:
  Image(int width, int height, std::string rgba) : width_(width), height_(height), rgba_(std::move(rgba)) {}
  int width() const { return width_; }
  int height() const { return height_; }
  const std::string& rgba() const { return rgba_; }
  // A new pixbuf with a copy of the pixels; the caller owns it.
  GdkPixbuf* pixbuf() const;
  // The image as a PNG file.
  std::expected<std::string, std::string> png() const;

 private:
  int width_;
  int height_;
  std::string rgba_;
};

// An image of `rgba` pixels of that size, or why there is none.
std::expected<std::shared_ptr<Image>, std::string> image_from_rgba(std::string rgba, std::int64_t width,
                                                                   std::int64_t height);
// The image that PNG or ICO `bytes` encode, or why they do not.
std::expected<std::shared_ptr<Image>, std::string> decode_image(std::string_view bytes);

class ImageService {
 public:
  // `files` tests the paths of from_path with the grants that fs.read_file would have for the
  // same caller.
  ImageService(ResourceTable& resources, FsService& files, const config::AccessAuthority& authority)
      : resources_(resources), files_(files), authority_(authority) {}

  runtime::Reply create(const Caller& caller, const util::Json& args);
  runtime::Reply from_bytes(const Caller& caller, const util::Json& args);
  runtime::Reply from_path(const Caller& caller, const util::Json& args);
  runtime::Reply rgba(const Caller& caller, const util::Json& args);
  runtime::Reply size(const Caller& caller, const util::Json& args);

  // The image of that id, or the reason there is none.
  std::expected<std::shared_ptr<Image>, std::string> find(std::int64_t rid) const;

  // Gives the registry's "image" service (registered already) its operations.
  void register_operations(ServiceRegistry& registry);

 private:
  runtime::Reply keep(std::expected<std::shared_ptr<Image>, std::string> image);

  ResourceTable& resources_;
  FsService& files_;
  const config::AccessAuthority& authority_;
};

}  // namespace shell::services
