/*
 * Turns PNG or ICO bytes, or raw RGBA bytes, into images held in the resource table, and gives
 * their pixels and size back by id. The three creating operations end in keep, which stores the
 * image and replies with its id; rgba and size look that id up again through find. Encoded input
 * goes through decode_image, which ends in image_from_rgba, so raw and decoded pixels pass the
 * same size checks. Pixels are held as four bytes each, rows packed without padding, while
 * GdkPixbuf may pad its rows, hence the row-by-row copies in both directions.
 */
#include "shell/services/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstring>

#include "platform/glib.hpp"
#include "shell/services/byte_arrays.hpp"
#include "shell/services/fs.hpp"
#include "shell/services/operations.hpp"
#include "shell/services/scope_cache.hpp"
#include "util/args.hpp"

namespace shell::services {

using util::Json;

namespace {

// Encoded images larger than this are refused before they are decoded.
constexpr std::size_t max_encoded_bytes = 16u << 20;

// The error's text; the error is freed.
std::string taken_error_text(GError* error) {
  return platform::glib::error_text(platform::glib::GPtr<GError>(error).get());
}

// substr clips to the length of the input, so bytes shorter than the magic compare unequal instead
// of being read past their end.
bool starts_with(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

// Ties the decoder to the flag its size signal sets. The destructor body runs before the members
// are released, so the decoder is closed on every early return while it and the flag still exist.
struct Loader {
  platform::glib::GPtr<GdkPixbufLoader> loader;
  bool too_large = false;
  ~Loader() { gdk_pixbuf_loader_close(loader.get(), nullptr); }  // a no-op when closed already
  // Only raises the flag; decode_image looks at it between pieces and once more after the last
  // one.
  static void on_size(GdkPixbufLoader*, int width, int height, gpointer data) {
    if (width > max_image_side || height > max_image_side) static_cast<Loader*>(data)->too_large = true;
  }
};

}  // namespace

// The caller owns the returned pixbuf; png hands it to a GPtr at once.
GdkPixbuf* Image::pixbuf() const {
  GdkPixbuf* out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width_, height_);
  const int stride = gdk_pixbuf_get_rowstride(out);
  guchar* pixels = gdk_pixbuf_get_pixels(out);
  const std::size_t row = static_cast<std::size_t>(width_) * 4;
  // The target advances by stride, the source by row: at width 3 a row is 12 bytes, but the
  // pixbuf's rows may start further apart.
  for (int y = 0; y < height_; ++y) std::memcpy(pixels + static_cast<std::size_t>(y) * stride, rgba_.data() + y * row, row);
  return out;
}

std::expected<std::string, std::string> Image::png() const {
  const platform::glib::GPtr<GdkPixbuf> pixels(pixbuf());
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(pixels.get(), &buffer, &size, "png", &error, nullptr);
  if (!saved) return std::unexpected("the image cannot be written as PNG: " + taken_error_text(error));
  const platform::glib::GText owned(buffer);
  // The size is passed because PNG data holds zero bytes, at which a plain C string would end. The
  // string is a copy, made before owned frees the buffer.
  return std::string(buffer, size);
}

std::expected<std::shared_ptr<Image>, std::string> image_from_rgba(std::string rgba, std::int64_t width,
                                                                   std::int64_t height) {
  // Must come before the multiplication and the casts below: it keeps negative sides from turning
  // into huge unsigned numbers and bounds the product.
  if (width < 1 || height < 1 || width > max_image_side || height > max_image_side)
    return std::unexpected("an image is 1 to " + std::to_string(max_image_side) + " pixels wide and high, not " +
                           std::to_string(width) + " x " + std::to_string(height));
  // The byte count must match exactly, so that readers can walk the pixels by width and height
  // alone: 2 x 3 pixels take 24 bytes.
  const auto expected = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
  if (rgba.size() != expected)
    return std::unexpected("an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels takes " +
                           std::to_string(expected) + " RGBA bytes, not " + std::to_string(rgba.size()));
  return std::make_shared<Image>(static_cast<int>(width), static_cast<int>(height), std::move(rgba));
}

std::expected<std::shared_ptr<Image>, std::string> decode_image(std::string_view bytes) {
  // The ICO magic needs its explicit length, since it begins with a zero byte: taken as a C string
  // it would be empty, and starts_with would accept any input.
  const char* type = starts_with(bytes, "\x89PNG\r\n\x1a\n")               ? "png"
                     : starts_with(bytes, std::string_view("\0\0\1\0", 4)) ? "ico"
                                                                            : nullptr;
  if (type == nullptr) return std::unexpected(std::string("the image is neither PNG nor ICO"));
  // Exactly 16777216 bytes still pass; one more is refused.
  if (bytes.size() > max_encoded_bytes)
    return std::unexpected("the image is larger than " + std::to_string(max_encoded_bytes) + " bytes");
  GError* error = nullptr;
  // Naming the type limits decoding to that one format, rather than letting the library pick among
  // all the decoders it has.
  GdkPixbufLoader* made = gdk_pixbuf_loader_new_with_type(type, &error);
  if (made == nullptr) return std::unexpected("no " + std::string(type) + " decoder: " + taken_error_text(error));
  Loader loader{platform::glib::GPtr<GdkPixbufLoader>(made)};
  // The signal keeps the address of loader, so this object must stay where it is for as long as
  // the decoder can emit.
  g_signal_connect(made, "size-prepared", G_CALLBACK(Loader::on_size), &loader);
  // In pieces, so that an image whose header names a size too large stops early.
  constexpr std::size_t piece = 64 * 1024;
  // substr shortens the last piece: 150000 bytes go in as 65536, 65536 and 18928.
  for (std::size_t done = 0; done < bytes.size() && !loader.too_large; done += piece) {
    const auto part = bytes.substr(done, piece);
    if (!gdk_pixbuf_loader_write(made, reinterpret_cast<const guchar*>(part.data()), part.size(), &error))
      return std::unexpected("the image cannot be decoded: " + taken_error_text(error));
  }
  if (loader.too_large)
    return std::unexpected("the image is larger than " + std::to_string(max_image_side) + " x " +
                           std::to_string(max_image_side) + " pixels");
  // Closing tells the decoder that no more data comes, so errors over incomplete data can still
  // surface here. It has to precede fetching the finished picture.
  if (!gdk_pixbuf_loader_close(made, &error)) return std::unexpected("the image cannot be decoded: " + taken_error_text(error));
  // This pixbuf belongs to the loader and must not be freed here; gdk_pixbuf_add_alpha returns a
  // new one, which owned releases.
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(made);
  if (decoded == nullptr) return std::unexpected(std::string("the image cannot be decoded: it holds no picture"));
  // The result has four channels whether or not the source had alpha, which the width * 4 below
  // relies on. FALSE means that no colour is made transparent.
  const platform::glib::GPtr<GdkPixbuf> owned(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  GdkPixbuf* with_alpha = owned.get();
  const int width = gdk_pixbuf_get_width(with_alpha);
  const int height = gdk_pixbuf_get_height(with_alpha);
  const int stride = gdk_pixbuf_get_rowstride(with_alpha);
  const guchar* pixels = gdk_pixbuf_read_pixels(with_alpha);
  std::string rgba;
  rgba.reserve(static_cast<std::size_t>(width) * height * 4);
  // Takes only the pixel bytes of each row and leaves out the padding up to the stride.
  for (int y = 0; y < height; ++y)
    rgba.append(reinterpret_cast<const char*>(pixels) + static_cast<std::size_t>(y) * stride,
                static_cast<std::size_t>(width) * 4);
  // The byte count fits by construction, but the side limits are tested again on the size actually
  // decoded.
  return image_from_rgba(std::move(rgba), width, height);
}

namespace {

// A new operation goes in at its sorted place, with the count 5 raised to match; the assertion
// below stops the build when the order is broken.
constexpr OperationTable<runtime::Reply (ImageService::*)(const Caller&, const util::Json&), 5> image_operations{{
    {"from_bytes", &ImageService::from_bytes},
    {"from_path", &ImageService::from_path},
    {"new", &ImageService::create},
    {"rgba", &ImageService::rgba},
    {"size", &ImageService::size},
}};
static_assert(sorted_table(image_operations));

}  // namespace

// A failed image passes its error on and takes no id.
runtime::Reply ImageService::keep(std::expected<std::shared_ptr<Image>, std::string> image) {
  if (!image) return std::unexpected(image.error());
  return Json(resources_.add(std::move(*image)));
}

// The returned shared pointer keeps the image alive while the caller uses it, whatever happens to
// the table entry meanwhile.
std::expected<std::shared_ptr<Image>, std::string> ImageService::find(std::int64_t rid) const {
  auto image = resources_.get<Image>(rid);
  if (!image) return std::unexpected(invalid_resource(rid));
  return image;
}

runtime::Reply ImageService::create(const Caller&, const Json& args) {
  util::args::Reader r(args, "image.new");
  const auto data = r.required<Json>("rgba");
  const auto width = r.required<std::int64_t>("width");
  const auto height = r.required<std::int64_t>("height");
  // One check covers all three reads, so none of the values may be used before it.
  if (!r.ok()) return std::unexpected(r.error());
  auto rgba = bytes_of(data);
  if (!rgba) return std::unexpected(rgba.error());
  return keep(image_from_rgba(std::move(*rgba), width, height));
}

runtime::Reply ImageService::from_bytes(const Caller&, const Json& args) {
  util::args::Reader r(args, "image.from_bytes");
  const auto data = r.required<Json>("bytes");
  if (!r.ok()) return std::unexpected(r.error());
  auto bytes = bytes_of(data);
  if (!bytes) return std::unexpected(bytes.error());
  return keep(decode_image(*bytes));
}

runtime::Reply ImageService::from_path(const Caller& caller, const Json& args) {
  util::args::Reader r(args, "image.from_path");
  const auto path = r.required<std::string>("path");
  if (!r.ok()) return std::unexpected(r.error());
  // The file system's read scopes decide, as for fs.read_file from the same page.
  const Caller reader{"fs.read_file", caller.window_label, caller.page_url};
  // Grants are looked up as if this window and page had called fs.read_file; without them the path
  // is refused before it is tested.
  const auto grants = grants_of(authority_, reader);
  if (!grants) return std::unexpected("forbidden path: " + path);
  // No base folder is passed, as this operation has no such option. The reading below must use the
  // tested path, not the text from the arguments.
  auto tested = files_.test_path(*grants, path, std::nullopt);
  if (!tested) return std::unexpected(tested.error());
  // One byte more than decode_image takes, so that a larger file is refused as such.
  auto bytes = read_tested_file(*tested, max_encoded_bytes + 1);
  if (!bytes) return std::unexpected(bytes.error());
  return keep(decode_image(*bytes));
}

runtime::Reply ImageService::rgba(const Caller&, const Json& args) {
  util::args::Reader r(args, "image.rgba");
  const auto rid = r.required<std::int64_t>("rid");
  if (!r.ok()) return std::unexpected(r.error());
  auto image = find(rid);
  if (!image) return std::unexpected(image.error());
  return bytes_json((*image)->rgba());
}

runtime::Reply ImageService::size(const Caller&, const Json& args) {
  util::args::Reader r(args, "image.size");
  const auto rid = r.required<std::int64_t>("rid");
  if (!r.ok()) return std::unexpected(r.error());
  auto image = find(rid);
  if (!image) return std::unexpected(image.error());
  return Json{{"width", (*image)->width()}, {"height", (*image)->height()}};
}

void ImageService::register_operations(ServiceRegistry& registry) {
  serve_operations(registry, image_service, *this, image_operations);
}

}  // namespace shell::services
