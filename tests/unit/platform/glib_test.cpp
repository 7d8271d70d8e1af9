#include "platform/glib.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>

namespace {

using platform::glib::GPtr;

TEST(GLibOwnership, ReleasesEachTypeWithItsOwnUnref) {
  // A GObject: its last reference goes with the pointer.
  GObject* watched = nullptr;
  {
    GPtr<GMemoryInputStream> stream(G_MEMORY_INPUT_STREAM(g_memory_input_stream_new()));
    watched = G_OBJECT(stream.get());
    g_object_add_weak_pointer(watched, reinterpret_cast<gpointer*>(&watched));
  }
  EXPECT_EQ(watched, nullptr);

  // A hash table: its values are destroyed with it.
  int destroyed = 0;
  {
    GPtr<GHashTable> table(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                 [](gpointer counter) { ++*static_cast<int*>(counter); }));
    g_hash_table_insert(table.get(), const_cast<char*>("k"), &destroyed);
  }
  EXPECT_EQ(destroyed, 1);

  // Bytes: the free function of its data runs with the last reference.
  bool freed = false;
  {
    GPtr<GBytes> bytes(g_bytes_new_with_free_func("x", 1, [](gpointer flag) { *static_cast<bool*>(flag) = true; }, &freed));
  }
  EXPECT_TRUE(freed);

  GPtr<GVariant> variant(g_variant_ref_sink(g_variant_new_string("v")));
  EXPECT_STREQ(g_variant_get_string(variant.get(), nullptr), "v");
  platform::glib::GText text(g_strdup("owned"));
  EXPECT_STREQ(text.get(), "owned");
}

TEST(GLibOwnership, ErrorTextReadsTheMessageOrTheFallback) {
  GPtr<GError> error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the disk is full"));
  EXPECT_EQ(platform::glib::error_text(error.get()), "the disk is full");
  EXPECT_EQ(platform::glib::error_text(nullptr), "unknown error");
  EXPECT_EQ(platform::glib::error_text(nullptr, "no reason given"), "no reason given");
}

}  // namespace
