/*
 * Turns PNG or ICO bytes, or raw RGBA, into images that later calls reach by resource id. Encoded
 * input passes declared_size, which reads only headers; that size is leased from a shared pixel
 * budget, and decode_image refuses a picture that outgrows the lease. Reading and decoding are
 * posted to tasks_, then the result goes back to the main loop, which stores it and answers. Raw
 * RGBA is checked, leased and stored within the call. A failure on the way destroys the lease,
 * which gives its bytes back to the budget.
 */
#include "shell/services/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstring>
#include <mutex>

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
  // The temporary owner lives until the return value is built, so the text is taken before the
  // error is freed.
  return platform::glib::error_text(platform::glib::GPtr<GError>(error).get());
}

// substr clamps to the bytes there are, so input shorter than the magic compares unequal instead
// of being read past its end.
bool starts_with(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

constexpr std::string_view png_magic("\x89PNG\r\n\x1a\n", 8);
// The length must be given: the text starts with a zero byte, and a view made without it would be
// empty and match every input.
constexpr std::string_view ico_magic("\0\0\1\0", 4);

std::string too_large_text() {
  return "the image is larger than " + std::to_string(max_image_side) + " x " + std::to_string(max_image_side) +
         " pixels";
}

std::string more_than_declared() { return "the image holds more pixels than its header declares"; }

std::string undecodable(std::string_view why) { return "the image cannot be decoded: " + std::string(why); }

// The caller makes sure that at + 4 bytes exist; the index is not checked. The cast to unsigned
// char keeps bytes from 0x80 up from being sign-extended into the higher bits. The bytes 00 00 01
// 00 give 256.
std::uint32_t big_endian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
// Walks from the last byte to the first, so 00 01 00 00 gives 256. The same precondition as for
// big_endian32 holds.
std::uint32_t little_endian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
std::uint16_t little_endian16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// The size in the IHDR chunk, which a PNG stream holds first.
std::expected<ImageSize, std::string> png_size(std::string_view bytes) {
  // 24 bytes are the signature (8), the chunk's length (4) and type (4), then width and height (4
  // each). The length is tested first because substr throws when its start lies past the end.
  if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return std::unexpected(undecodable("no PNG header"));
  return ImageSize{big_endian32(bytes, 16), big_endian32(bytes, 20)};
}

// The largest size that the images of an ICO file declare, each in its own header (a bitmap
// header holds the colours and the mask: twice the height).
std::expected<ImageSize, std::string> ico_size(std::string_view bytes) {
  if (bytes.size() < 6) return std::unexpected(undecodable("no ICO header"));
  // A 16-bit count, so the loop below runs at most 65535 times whatever the file says.
  const std::size_t count = little_endian16(bytes, 4);
  if (count == 0) return std::unexpected(undecodable("the ICO file holds no image"));
  ImageSize largest;
  for (std::size_t i = 0; i < count; ++i) {
    // Directory entries of 16 bytes follow the 6-byte header: entry 0 starts at 6, entry 1 at 22.
    const std::size_t entry = 6 + 16 * i;
    if (entry + 16 > bytes.size()) return std::unexpected(undecodable("the ICO directory is cut short"));
    // The last field of an entry is where its image starts, counted from the start of the file.
    // The entry's own width and height are not used, as the image's header is what gets measured.
    const std::size_t offset = little_endian32(bytes, entry + 12);
    // The subtraction runs only once offset is known to be below the size, so it cannot wrap. 16
    // bytes cover the bitmap fields read at 4 and 8; png_size tests its own length.
    if (offset >= bytes.size() || bytes.size() - offset < 16) continue;  // the decoder finds nothing there either
    const auto image = bytes.substr(offset);
    ImageSize size;
    if (starts_with(image, png_magic)) {
      auto png = png_size(image);
      if (!png) return png;
      size = *png;
    } else {
      // The cast brings back the sign that the unsigned reader dropped. A stored height of 64
      // means 32 rows; -64, used for rows stored top down, gives -32 and then 32.
      size.width = static_cast<std::int32_t>(little_endian32(image, 4));
      size.height = static_cast<std::int32_t>(little_endian32(image, 8)) / 2;
      if (size.height < 0) size.height = -size.height;
      if (size.width < 0) size.width = -size.width;
    }
    // One oversized image refuses the whole file, and the test comes before the multiplication
    // below so that its factors are bounded.
    if (size.width > max_image_side || size.height > max_image_side) return std::unexpected(too_large_text());
    // Compared by area: 48 x 48 (2304) replaces 32 x 32 (1024). On a tie the earlier image stays.
    if (size.width * size.height > largest.width * largest.height) largest = size;
  }
  return largest;
}

// Neither side may be negative, as the cast would make it huge. 2 x 3 pixels take 24 bytes.
std::uint64_t rgba_bytes(std::int64_t width, std::int64_t height) {
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
}

// What the size callback needs, next to the decoder it belongs to. The signal holds this object's
// address, so it must not move once connected.
struct Loader {
  platform::glib::GPtr<GdkPixbufLoader> loader;
  std::uint64_t allowed = 0;  // the RGBA bytes the image may take
  bool too_large = false;
  std::string refusal;
  // The body runs before the members are destroyed, so the decoder is closed before its reference
  // is dropped, on early returns too.
  ~Loader() { gdk_pixbuf_loader_close(loader.get(), nullptr); }  // a no-op when closed already
  // Told the size before the decoder makes its pixel buffer: a size of 0 x 0 stops it there.
  static void on_size(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* self = static_cast<Loader*>(data);
    if (width > max_image_side || height > max_image_side)
      self->refusal = too_large_text();
    else if (rgba_bytes(width, height) > self->allowed)
      self->refusal = more_than_declared();
    if (self->refusal.empty()) return;
    // Set for both refusals, also when the image is merely larger than its lease. decode_image
    // reads it to tell this deliberate stop from a decoding error.
    self->too_large = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
};

}  // namespace

// Shared by the budget, its copies and its leases, so a lease can still give its bytes back after
// the budget object is gone. held never exceeds limit; the lock guards held.
struct PixelBudget::Lease::State {
  std::mutex lock;
  std::uint64_t limit = 0;
  std::uint64_t held = 0;
};

// The bytes held so far go back first, then the other lease's are taken over. The other is left
// with 0, so its destructor returns nothing twice.
PixelBudget::Lease& PixelBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    shrink_to(0);
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

PixelBudget::Lease::~Lease() { shrink_to(0); }

// Can only give bytes back: from 400 to 100 returns 300, while asking for 400 or more changes
// nothing. The lock covers the shared total but not the first look at bytes_, so one lease must
// not be used by two threads at once.
void PixelBudget::Lease::shrink_to(std::uint64_t bytes) {
  if (!budget_ || bytes >= bytes_) return;
  std::lock_guard guard(budget_->lock);
  budget_->held -= bytes_ - bytes;
  bytes_ = bytes;
}

PixelBudget::PixelBudget(std::uint64_t limit) : state_(std::make_shared<Lease::State>()) { state_->limit = limit; }

std::expected<PixelBudget::Lease, std::string> PixelBudget::lease(std::uint64_t bytes) {
  std::lock_guard guard(state_->lock);
  // Since held stays within limit, the subtraction cannot wrap, whereas held + bytes could. With a
  // limit of 1000 and 900 held, 100 more are granted and 101 refused.
  if (bytes > state_->limit - state_->held)
    return std::unexpected("the images hold too many pixels: " + std::to_string(state_->held) + " bytes held, " +
                           std::to_string(bytes) + " more asked, at most " + std::to_string(state_->limit) +
                           " together; close some images first");
  state_->held += bytes;
  // The moved-from temporary is destroyed while the guard still holds the lock. It relies on the
  // early return in shrink_to, which would otherwise lock the same mutex again.
  return Lease(state_, bytes);
}

std::uint64_t PixelBudget::held() const {
  std::lock_guard guard(state_->lock);
  return state_->held;
}

std::expected<ImageSize, std::string> declared_size(std::string_view bytes) {
  const bool png = starts_with(bytes, png_magic);
  if (!png && !starts_with(bytes, ico_magic)) return std::unexpected(std::string("the image is neither PNG nor ICO"));
  // Exactly 16777216 bytes still pass; one more is refused.
  if (bytes.size() > max_encoded_bytes)
    return std::unexpected("the image is larger than " + std::to_string(max_encoded_bytes) + " bytes");
  auto size = png ? png_size(bytes) : ico_size(bytes);
  if (size && (size->width > max_image_side || size->height > max_image_side)) return std::unexpected(too_large_text());
  return size;
}

// Makes a new pixbuf that the caller owns and must release; the image keeps its own pixels.
GdkPixbuf* Image::pixbuf() const {
  GdkPixbuf* out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width_, height_);
  const int stride = gdk_pixbuf_get_rowstride(out);
  guchar* pixels = gdk_pixbuf_get_pixels(out);
  const std::size_t row = static_cast<std::size_t>(width_) * 4;
  // Copied row by row because the pixbuf may pad its rows, while rgba_ holds them back to back.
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
  // Takes ownership only after success, when the buffer is set. The size is passed to the copy
  // since PNG data contains zero bytes.
  const platform::glib::GText owned(buffer);
  return std::string(buffer, size);
}

std::expected<std::shared_ptr<Image>, std::string> image_from_rgba(std::string rgba, std::int64_t width,
                                                                   std::int64_t height, PixelBudget::Lease lease) {
  // Tested before rgba_bytes, which needs sides that are not negative. On any refusal here the
  // lease parameter is destroyed and its bytes are free again.
  if (width < 1 || height < 1 || width > max_image_side || height > max_image_side)
    return std::unexpected("an image is 1 to " + std::to_string(max_image_side) + " pixels wide and high, not " +
                           std::to_string(width) + " x " + std::to_string(height));
  const auto expected = rgba_bytes(width, height);
  if (rgba.size() != expected)
    return std::unexpected("an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels takes " +
                           std::to_string(expected) + " RGBA bytes, not " + std::to_string(rgba.size()));
  return std::make_shared<Image>(static_cast<int>(width), static_cast<int>(height), std::move(rgba), std::move(lease));
}

std::expected<std::shared_ptr<Image>, std::string> decode_image(std::string_view bytes,
                                                                std::optional<PixelBudget::Lease> lease) {
  // The header first: a size too large is refused before the decoder sees a byte.
  const auto declared = declared_size(bytes);
  if (!declared) return std::unexpected(declared.error());
  const bool png = starts_with(bytes, png_magic);
  GError* error = nullptr;
  // Naming the type ties the loader to one decoder; without it gdk-pixbuf would choose among all
  // its installed formats by content.
  GdkPixbufLoader* made = gdk_pixbuf_loader_new_with_type(png ? "png" : "ico", &error);
  if (made == nullptr) return std::unexpected(std::string("no image decoder: ") + taken_error_text(error));
  Loader loader{platform::glib::GPtr<GdkPixbufLoader>(made)};
  // Without a lease the only bound is the largest square image allowed.
  loader.allowed = lease ? lease->bytes() : rgba_bytes(max_image_side, max_image_side);
  g_signal_connect(made, "size-prepared", G_CALLBACK(Loader::on_size), &loader);
  // In pieces, so that an image whose header names a size too large stops early.
  constexpr std::size_t piece = 64 * 1024;
  // substr shortens the last piece: 150000 bytes go in as 65536, 65536 and 18928.
  for (std::size_t done = 0; done < bytes.size() && !loader.too_large; done += piece) {
    const auto part = bytes.substr(done, piece);
    if (!gdk_pixbuf_loader_write(made, reinterpret_cast<const guchar*>(part.data()), part.size(), &error)) {
      // Stopping the decoder at 0 x 0 can itself make the write fail; the refusal then matters,
      // not the decoder's message.
      if (loader.too_large) break;
      return std::unexpected(undecodable(taken_error_text(error)));
    }
  }
  // Still set only after the break above, as the other failure path has freed it already.
  if (error != nullptr) g_error_free(error);
  if (loader.too_large) return std::unexpected(loader.refusal);
  error = nullptr;
  // Tells the decoder that the input has ended, so data cut short can be reported here.
  if (!gdk_pixbuf_loader_close(made, &error)) return std::unexpected(undecodable(taken_error_text(error)));
  // Borrowed from the loader, so it is valid only while the loader lives.
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(made);
  if (decoded == nullptr) return std::unexpected(undecodable("it holds no picture"));
  const int width = gdk_pixbuf_get_width(decoded);
  const int height = gdk_pixbuf_get_height(decoded);
  // Checks the size that was really decoded, not just the one announced by the signal.
  if (rgba_bytes(width, height) > loader.allowed) return std::unexpected(more_than_declared());
  // Gives a new copy with four channels whether or not the source had alpha, which the row copy
  // below counts on. FALSE means that no colour is made transparent.
  const platform::glib::GPtr<GdkPixbuf> owned(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  GdkPixbuf* with_alpha = owned.get();
  const int stride = gdk_pixbuf_get_rowstride(with_alpha);
  const guchar* pixels = gdk_pixbuf_read_pixels(with_alpha);
  std::string rgba;
  rgba.reserve(rgba_bytes(width, height));
  for (int y = 0; y < height; ++y)
    rgba.append(reinterpret_cast<const char*>(pixels) + static_cast<std::size_t>(y) * stride,
                static_cast<std::size_t>(width) * 4);
  if (!lease) return image_from_rgba(std::move(rgba), width, height);
  // The lease was taken for the largest size declared, and an ICO may decode to a smaller image.
  // With 64 x 64 leased (16384) and 32 x 32 decoded (4096), 12288 bytes go back.
  lease->shrink_to(rgba.size());
  return image_from_rgba(std::move(rgba), width, height, std::move(*lease));
}

namespace {

constexpr OperationTable<runtime::Reply (ImageService::*)(const Caller&, const util::Json&), 3> image_operations{{
    {"new", &ImageService::create},
    {"rgba", &ImageService::rgba},
    {"size", &ImageService::size},
}};
// An entry out of order stops the build here; the count in the table's type must grow with each
// new entry.
static_assert(sorted_table(image_operations));

// Kept apart because these answer through a reply channel after the call has returned, not by
// return value.
constexpr OperationTable<void (ImageService::*)(const Caller&, const util::Json&, runtime::ReplyChannel&), 2>
    decoding_operations{{
        {"from_bytes", &ImageService::from_bytes},
        {"from_path", &ImageService::from_path},
    }};
static_assert(sorted_table(decoding_operations));

// Runs `job` on the main thread, from its main loop: never on the calling thread, so that
// nothing runs once the loop has ended and the services are gone.
void on_main_thread(std::function<void()> job) {
  using Job = std::function<void()>;
  GSource* source = g_idle_source_new();
  // An idle source has a lower priority by default and could wait behind other events for long.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The job is owned by the source: the last function deletes it when the source is destroyed,
  // whether it ran or not. G_SOURCE_REMOVE makes it run once.
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Job*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
  // A null context means the default one, which the main loop serves; attaching from another
  // thread is allowed. The context then holds its own reference, so ours can be dropped.
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// The image that `bytes` encode, its pixels leased from `budget` at the size its header declares.
std::expected<std::shared_ptr<Image>, std::string> decode_within(std::string_view bytes, PixelBudget budget) {
  const auto size = declared_size(bytes);
  if (!size) return std::unexpected(size.error());
  // Leased before decoding, so a full budget refuses the image before its pixels are allocated. A
  // declared 256 x 256 asks for 262144 bytes.
  auto lease = budget.lease(rgba_bytes(size->width, size->height));
  if (!lease) return std::unexpected(lease.error());
  return decode_image(bytes, std::move(*lease));
}

}  // namespace

// The common end of create and of the decoding operations: an error passes through unchanged, an
// image becomes its id.
runtime::Reply ImageService::keep(std::expected<std::shared_ptr<Image>, std::string> image) {
  if (!image) return std::unexpected(image.error());
  auto rid = resources_.try_add(std::move(*image));
  if (!rid) return std::unexpected(rid.error());
  return Json(*rid);
}

void ImageService::decode_later(std::function<std::expected<std::string, std::string>()> read,
                                runtime::ReplyChannel& reply) {
  // The channel must outlive this call, so it is moved out of the caller's reference, which must
  // not be answered through afterwards. Sharing it also keeps the lambda below copyable, as
  // std::function requires.
  auto channel = std::make_shared<runtime::ReplyChannel>(std::move(reply));
  // The task gets its own copy of the budget, which counts against the same total, and only passes
  // `this` on. The service's members are then touched on the main loop alone.
  tasks_.post([this, read = std::move(read), budget = budget_, channel]() mutable {
    auto bytes = read();
    std::expected<std::shared_ptr<Image>, std::string> image = std::unexpected(std::string());
    if (bytes)
      image = decode_within(*bytes, std::move(budget));
    else
      image = std::unexpected(std::move(bytes.error()));
    // The table takes the image on the main thread, where the page's calls reach it.
    on_main_thread([this, image = std::move(image), channel]() mutable { channel->send(keep(std::move(image))); });
  });
}

// The shared pointer keeps the image alive for the caller even if the table drops it meanwhile.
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
  if (!r.ok()) return std::unexpected(r.error());
  auto rgba = bytes_of(data);
  if (!rgba) return std::unexpected(rgba.error());
  // Leased by the bytes received. If they do not match width x height, image_from_rgba refuses
  // them and the lease ends with it.
  auto lease = budget_.lease(rgba->size());
  if (!lease) return std::unexpected(lease.error());
  return keep(image_from_rgba(std::move(*rgba), width, height, std::move(*lease)));
}

void ImageService::from_bytes(const Caller&, const Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "image.from_bytes");
  const auto data = r.required<Json>("bytes");
  // Bad arguments are answered at once, before anything is posted.
  if (!r.ok()) return reply.fail(r.error());
  auto bytes = bytes_of(data);
  if (!bytes) return reply.fail(bytes.error());
  decode_later([bytes = std::move(*bytes)]() -> std::expected<std::string, std::string> { return std::move(bytes); },
               reply);
}

void ImageService::from_path(const Caller& caller, const Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "image.from_path");
  const auto path = r.required<std::string>("path");
  if (!r.ok()) return reply.fail(r.error());
  // The file system's read scopes decide, as for fs.read_file from the same page.
  const Caller reader{"fs.read_file", caller.window_label, caller.page_url};
  // Being allowed to call image.from_path is not enough: the same window and page must also hold
  // grants for fs.read_file.
  const auto grants = grants_of(authority_, reader);
  if (!grants) return reply.fail("forbidden path: " + path);
  // The path is tested before the task is posted, and only the tested path goes into it. This
  // operation has no base folder option, hence nullopt.
  auto tested = files_.test_path(*grants, path, std::nullopt);
  if (!tested) return reply.fail(tested.error());
  // One byte more than decode_image takes, so that a larger file is refused as such.
  decode_later([tested = std::move(*tested)] { return read_tested_file(tested, max_encoded_bytes + 1); }, reply);
}

// Gives four numbers per pixel, row after row, so 2 x 2 pixels give 16. The image stays in the
// table.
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
  serve_operations(registry, image_service, *this, decoding_operations);
}

}  // namespace shell::services
