// Image decoding: RGBA with a size, PNG and ICO bytes, and the faults of each.
#include "shell/services/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using shell::services::decode_image;
using shell::services::declared_size;
using shell::services::image_from_rgba;
using shell::services::PixelBudget;

// The peak resident memory of this process so far (VmHWM), in KiB.
long peak_resident_kib() {
  // VmHWM only rises while the process lives, so the difference between two readings also shows
  // memory that was taken and freed in between.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// Four pixels of 2 x 2, each of another colour and opacity.
const std::string pixels("\xff\x00\x00\xff"
                         "\x00\xff\x00\x80"
                         "\x00\x00\xff\x00"
                         "\x10\x20\x30\x40",
                         16);

// Low byte first, as the ICO format wants on any host: 0x0102 becomes 02 01.
void put16(std::string& out, std::uint16_t v) { out.append({static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}); }
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// An ICO file with one 32-bit 2 x 2 bitmap of `pixels`: BGRA rows bottom to top, then the
// (all clear) AND mask, one 32-bit row each.
std::string ico_of_pixels() {
  std::string bitmap;
  put32(bitmap, 40);  // BITMAPINFOHEADER
  put32(bitmap, 2);
  put32(bitmap, 4);  // twice the height: the colours and the mask
  put16(bitmap, 1);
  put16(bitmap, 32);
  // Compression (0 for none), data size, two resolutions and two colour counts: 24 bytes that
  // complete the header's 40.
  for (int i = 0; i < 6; ++i) put32(bitmap, 0);
  for (int y = 1; y >= 0; --y)
    for (int x = 0; x < 2; ++x) {
      // The first pixel written is x 0 of row 1, at byte 8 of `pixels`.
      const char* p = pixels.data() + (y * 2 + x) * 4;
      bitmap.append({p[2], p[1], p[0], p[3]});
    }
  for (int y = 0; y < 2; ++y) put32(bitmap, 0);
  std::string ico;
  // The directory header: a reserved zero, type 1 for an icon, and one entry.
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, 1);
  ico.append({2, 2, 0, 0});
  put16(ico, 1);
  put16(ico, 32);
  // The header's 40 bytes, 16 of colours and 8 of mask: 64.
  put32(ico, static_cast<std::uint32_t>(bitmap.size()));
  // Where the bitmap starts: after the 6-byte directory header and the one 16-byte entry.
  put32(ico, 22);
  return ico + bitmap;
}

// An ICO file whose one bitmap header declares `width` x `height` (with its mask: twice that high).
std::string ico_declaring(std::uint32_t width, std::uint32_t height) {
  std::string ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, 1);
  // One byte per side cannot hold sizes such as 60000, and zero stands for 256 in this format. The
  // declared size is therefore found only in the bitmap header further down.
  ico.append({0, 0, 0, 0});
  put16(ico, 1);
  put16(ico, 32);
  // The header and the 64 zero bytes that really follow it, however large the declared image is.
  put32(ico, 40 + 64);
  put32(ico, 22);
  put32(ico, 40);
  put32(ico, width);
  put32(ico, height * 2);
  put16(ico, 1);
  put16(ico, 32);
  for (int i = 0; i < 6; ++i) put32(ico, 0);
  return ico + std::string(64, '\0');
}

std::string fixture(const char* name) {
  // A file that cannot be opened gives an empty string, which the caller's check of the size then
  // catches.
  std::ifstream in(std::string(TAVRINCO_FIXTURES) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes over the caller's reference: the pixbuf must not be used after the call.
std::string png_of(GdkPixbuf* pixbuf) {
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  g_object_unref(pixbuf);
  std::string png(buffer, size);
  // GLib allocated the buffer, so it is freed with `g_free` once the string holds its copy.
  g_free(buffer);
  return png;
}

// Goes through the code's own encoder, so decoding the result tests the round trip; the ICO bytes
// are put together by hand and do not depend on it.
std::string png_of_pixels() {
  auto image = image_from_rgba(pixels, 2, 2);
  EXPECT_TRUE(image) << image.error();
  auto png = (*image)->png();
  EXPECT_TRUE(png) << png.error();
  return *png;
}

TEST(ImageDecoding, PngAndIcoGiveTheirPixelsBackAsRgba) {
  for (const auto& [name, bytes] : {std::pair{"png", png_of_pixels()}, std::pair{"ico", ico_of_pixels()}}) {
    auto image = decode_image(bytes);
    ASSERT_TRUE(image) << name << ": " << image.error();
    EXPECT_EQ((*image)->width(), 2) << name;
    EXPECT_EQ((*image)->height(), 2) << name;
    // The third pixel is fully transparent yet must keep its blue of 0xff, so colours may not be
    // multiplied by their alpha on the way.
    EXPECT_EQ((*image)->rgba(), pixels) << name;
  }
}

TEST(ImageDecoding, AnImageWithoutAlphaBecomesOpaque) {
  // PNG colour type 2 (RGB): the pixbuf has no alpha channel of its own.
  GdkPixbuf* rgb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 1, 1);
  // The colour is given as RRGGBBAA; with no alpha channel the last byte is dropped, and the
  // decoder has to supply 0xff.
  gdk_pixbuf_fill(rgb, 0x11223300);
  auto image = decode_image(png_of(rgb));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ((*image)->rgba(), std::string("\x11\x22\x33\xff"));
}

TEST(ImageDecoding, FaultsAreNamed) {
  const std::string png = png_of_pixels();
  // Only 5000 pixels in all, but the limit holds for each side and not just for the area.
  GdkPixbuf* wide = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 5000, 1);
  gdk_pixbuf_fill(wide, 0);
  const std::string huge = png_of(wide);
  struct Case {
    const char* name;
    std::string bytes;
    // Only the beginning is compared; what follows the colon is left open.
    const char* error_start;
  } cases[] = {
      {"truncated PNG", png.substr(0, png.size() / 2), "the image cannot be decoded: "},
      {"PNG signature only", png.substr(0, 8), "the image cannot be decoded: "},
      {"truncated ICO", ico_of_pixels().substr(0, 30), "the image cannot be decoded: "},
      {"JPEG", std::string("\xff\xd8\xff\xe0", 4) + std::string(100, '\0'), "the image is neither PNG nor ICO"},
      {"empty", "", "the image is neither PNG nor ICO"},
      {"too many pixels", huge, "the image is larger than 4096 x 4096 pixels"},
  };
  for (const auto& c : cases) {
    auto image = decode_image(c.bytes);
    ASSERT_FALSE(image) << c.name;
    EXPECT_TRUE(image.error().starts_with(c.error_start)) << c.name << ": " << image.error();
  }
}

TEST(ImageFromRgba, TheBytesMustFitTheSize) {
  // The range of the sides has to be checked apart from the byte count. A size of -2 x -2
  // multiplies to 4 pixels, which is exactly the 16 bytes given, and 1048576 squared times 4 wraps
  // to 0 in 32 bits, the length of the empty text.
  struct Case {
    std::string rgba;
    std::int64_t width, height;
    const char* error;
  } cases[] = {
      {pixels.substr(0, 12), 2, 2, "an image of 2 x 2 pixels takes 16 RGBA bytes, not 12"},
      {pixels, 4, 2, "an image of 4 x 2 pixels takes 32 RGBA bytes, not 16"},
      {"", 0, 0, "an image is 1 to 4096 pixels wide and high, not 0 x 0"},
      {pixels, -2, -2, "an image is 1 to 4096 pixels wide and high, not -2 x -2"},
      {"", 1 << 20, 1 << 20, "an image is 1 to 4096 pixels wide and high, not 1048576 x 1048576"},
  };
  for (const auto& c : cases) {
    auto image = image_from_rgba(c.rgba, c.width, c.height);
    ASSERT_FALSE(image) << c.error;
    EXPECT_EQ(image.error(), c.error);
  }
  // The same 16 bytes also fit 1 x 4, since 1 * 4 * 4 is 16.
  auto image = image_from_rgba(pixels, 1, 4);
  ASSERT_TRUE(image);
  EXPECT_EQ((*image)->rgba(), pixels);
}

}  // namespace

namespace {

TEST(ImageDecoding, AHeaderThatDeclaresTooManyPixelsIsRefusedBeforeAnyPixelIsMade) {
  // 68 bytes of PNG whose header declares 60000 x 60000 (14 GB of RGBA).
  const std::string huge = fixture("e2e/huge-header.png");
  // Makes sure the fixture was found and is the small file meant here.
  ASSERT_EQ(huge.size(), 68u);
  auto size = declared_size(png_of_pixels());
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 2);
  EXPECT_EQ(size->height, 2);
  size = declared_size(ico_of_pixels());
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 2);
  EXPECT_EQ(size->height, 2);

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"PNG of 60000 x 60000", huge},
      {"ICO of 60000 x 60000", ico_declaring(60000, 60000)},
      {"ICO of 4097 x 1", ico_declaring(4097, 1)},
  };
  // Read after the inputs are built, so that mainly the decoding counts.
  const long before = peak_resident_kib();
  for (const auto& c : cases) {
    EXPECT_EQ(declared_size(c.bytes).error(), "the image is larger than 4096 x 4096 pixels") << c.name;
    auto image = decode_image(c.bytes);
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error(), "the image is larger than 4096 x 4096 pixels") << c.name;
  }
  // An allowance of 16 MiB for incidental growth, far below the 14 GB that making the pixels would
  // take.
  EXPECT_LE(peak_resident_kib() - before, 16 * 1024) << "KiB more at the peak";
}

TEST(PixelBudget, LeasesHoldTheBudgetUntilTheyGo) {
  PixelBudget budget(100);
  auto first = budget.lease(60);
  ASSERT_TRUE(first);
  // 60 + 41 is 101, one over the budget; the 40 asked for below fills it exactly.
  auto refused = budget.lease(41);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the images hold too many pixels: 60 bytes held, 41 more asked, at most 100 together; close some images first");
  {
    auto second = budget.lease(40);
    ASSERT_TRUE(second);
    EXPECT_EQ(budget.held(), 100u);
    // Shrinking gives the difference back at once: 60 + 10 are held.
    second->shrink_to(10);
    EXPECT_EQ(budget.held(), 70u);
  }
  EXPECT_EQ(budget.held(), 60u);
  // A move hands the 60 bytes on without counting them twice; assigning an empty lease over it
  // then returns them.
  PixelBudget::Lease moved = std::move(*first);
  EXPECT_EQ(budget.held(), 60u);
  moved = PixelBudget::Lease();
  EXPECT_EQ(budget.held(), 0u);

  // An image holds its lease; one larger than its lease is not decoded.
  auto lease = budget.lease(16);
  ASSERT_TRUE(lease);
  auto image = decode_image(png_of_pixels(), std::move(*lease));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(budget.held(), 16u);
  // The lease went into the image, so dropping the image is what frees the budget.
  image->reset();
  EXPECT_EQ(budget.held(), 0u);
  // One byte short of the 16 needed. The refused decode must also give its lease back, or the
  // budget would leak with every failure.
  auto small = budget.lease(15);
  ASSERT_TRUE(small);
  EXPECT_EQ(decode_image(png_of_pixels(), std::move(*small)).error(),
            "the image holds more pixels than its header declares");
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
