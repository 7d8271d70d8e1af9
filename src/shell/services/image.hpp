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
// Images are at most max_image_side pixels wide and high: the size an encoded image declares
// is read from its header and refused before any pixel is decoded. The live images together
// hold at most max_image_pixel_bytes of RGBA; a new image beyond that fails until others are
// closed. Files are read and images decoded on the task pool, never on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/access.hpp"
#include "runtime/reply.hpp"
#include "runtime/tasks.hpp"
#include "shell/registry.hpp"
#include "shell/resource_table.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace shell::services {

inline constexpr std::string_view image_service = "image";
inline constexpr std::int64_t max_image_side = 4096;
// What the live images hold together: four images of the largest size.
inline constexpr std::uint64_t max_image_pixel_bytes = std::uint64_t{256} << 20;

class FsService;

// The RGBA bytes that live images hold, against a limit. A lease is taken before an image's
// pixels are made and given back when the image goes.
class PixelBudget {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    std::uint64_t bytes() const { return bytes_; }
    // Gives back what the lease holds beyond `bytes`.
    void shrink_to(std::uint64_t bytes);

   private:
    friend class PixelBudget;
    struct State;
    Lease(std::shared_ptr<State> budget, std::uint64_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    std::shared_ptr<State> budget_;
    std::uint64_t bytes_ = 0;
  };

  explicit PixelBudget(std::uint64_t limit);
  // A lease of `bytes`, or why the budget has no room for them.
  std::expected<Lease, std::string> lease(std::uint64_t bytes);
  std::uint64_t held() const;

 private:
  std::shared_ptr<Lease::State> state_;
};

// The size an encoded image declares.
struct ImageSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The size that the header of PNG or ICO `bytes` declares (for an ICO, the largest of its
// images), read without decoding; fails as decode_image does for bytes that are no such
// image or declare more than max_image_side pixels a side.
std::expected<ImageSize, std::string> declared_size(std::string_view bytes);

// One image: its pixels as RGBA, 4 bytes a pixel, rows top to bottom without padding.
class Image final : public Resource {
 public:
  Image(int width, int height, std::string rgba, PixelBudget::Lease lease = {})
      : width_(width), height_(height), rgba_(std::move(rgba)), lease_(std::move(lease)) {}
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
  PixelBudget::Lease lease_;
};

// An image of `rgba` pixels of that size, or why there is none.
std::expected<std::shared_ptr<Image>, std::string> image_from_rgba(std::string rgba, std::int64_t width,
                                                                   std::int64_t height, PixelBudget::Lease lease = {});
// The image that PNG or ICO `bytes` encode, or why they do not. With a lease, the image holds
// it, and an image larger than the lease is refused before its pixels are made.
std::expected<std::shared_ptr<Image>, std::string> decode_image(std::string_view bytes,
                                                                std::optional<PixelBudget::Lease> lease = std::nullopt);

class ImageService {
 public:
  // `files` tests the paths of from_path with the grants that fs.read_file would have for the
  // same caller; `tasks` reads and decodes.
  ImageService(ResourceTable& resources, FsService& files, const config::AccessAuthority& authority,
               runtime::TaskPool& tasks, std::uint64_t pixel_bytes = max_image_pixel_bytes)
      : resources_(resources), files_(files), authority_(authority), tasks_(tasks), budget_(pixel_bytes) {}

  runtime::Reply create(const Caller& caller, const util::Json& args);
  void from_bytes(const Caller& caller, const util::Json& args, runtime::ReplyChannel& reply);
  void from_path(const Caller& caller, const util::Json& args, runtime::ReplyChannel& reply);
  runtime::Reply rgba(const Caller& caller, const util::Json& args);
  runtime::Reply size(const Caller& caller, const util::Json& args);

  // The image of that id, or the reason there is none.
  std::expected<std::shared_ptr<Image>, std::string> find(std::int64_t rid) const;

  // Gives the registry's "image" service (registered already) its operations.
  void register_operations(ServiceRegistry& registry);

 private:
  runtime::Reply keep(std::expected<std::shared_ptr<Image>, std::string> image);
  // Decodes the bytes that `read` gives on the task pool and answers `reply` on the main
  // thread with the new image's id.
  void decode_later(std::function<std::expected<std::string, std::string>()> read, runtime::ReplyChannel& reply);

  ResourceTable& resources_;
  FsService& files_;
  const config::AccessAuthority& authority_;
  runtime::TaskPool& tasks_;
  PixelBudget budget_;
};

}  // namespace shell::services
