// The key-value store over real files in a temporary data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/services/store.hpp"
#include "temp_dir.hpp"
#include "util/os_error.hpp"

namespace {

namespace fs = std::filesystem;
using util::Json;

// Flattens a reply into one string so that success and failure are both checked with a single
// comparison: a null reply reads "ok null", the JSON string again reads ok "again" with its
// quotes, and a failure reads "error " and its message.
std::string text_of(const runtime::Reply& reply) { return reply ? "ok " + reply->dump() : "error " + reply.error(); }

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so an empty result alone does not prove that the file exists.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each test gets its own temporary folder, table and service. The data folder is only named here,
// not created, so a test that needs files beforehand makes it first, and the others show what the
// service does without it.
class Store : public ::testing::Test {
 protected:
  Store()
      : data(tmp.path() / "data" / "app"),
        store([this] { return std::expected<fs::path, std::string>(data); }, resources) {}

  // Null defaults leave the argument out altogether instead of sending a null. A failed load
  // throws, because the method must return an id and gtest's ASSERT macros need a void function;
  // gtest reports the exception as a test failure.
  std::int64_t load(const std::string& path, const Json& defaults = nullptr) {
    Json args{{"path", path}};
    if (!defaults.is_null()) args["defaults"] = defaults;
    auto rid = store.run("load", args);
    if (!rid || !rid->is_number_integer()) throw std::runtime_error("load failed: " + text_of(rid));
    return rid->get<std::int64_t>();
  }
  // The arguments are taken by value so that the id can be added without changing the caller's
  // object.
  std::string call(std::string_view operation, std::int64_t rid, Json args = Json::object()) {
    args["rid"] = rid;
    return text_of(store.run(operation, args));
  }

  // Declaration order matters: data is built from tmp, and the service is given the resource
  // table. Destruction runs the other way, so the service goes before the table and the folder.
  testsupport::TempDir tmp;
  fs::path data;
  shell::ResourceTable resources;
  shell::services::StoreService store;
};

TEST_F(Store, KeepsValuesAndWritesThemOnSave) {
  const auto rid = load("settings.json");
  EXPECT_EQ(call("length", rid), "ok 0");
  EXPECT_EQ(call("set", rid, {{"key", "zeta"}, {"value", {{"on", true}}}}), "ok null");
  EXPECT_EQ(call("set", rid, {{"key", "alpha"}, {"value", 2}}), "ok null");
  // A stored null is a real entry. `get` answers null both for it and for an absent key, so `has`
  // is what tells the two apart.
  EXPECT_EQ(call("set", rid, {{"key", "none"}, {"value", nullptr}}), "ok null");
  // Setting an existing key replaces the value but keeps its place: zeta stays ahead of alpha in
  // the lists below, which follow insertion and not the alphabet.
  EXPECT_EQ(call("set", rid, {{"key", "zeta"}, {"value", "again"}}), "ok null");
  EXPECT_EQ(call("get", rid, {{"key", "zeta"}}), R"(ok "again")");
  EXPECT_EQ(call("get", rid, {{"key", "missing"}}), "ok null");
  EXPECT_EQ(call("has", rid, {{"key", "none"}}), "ok true");
  EXPECT_EQ(call("has", rid, {{"key", "missing"}}), "ok false");
  EXPECT_EQ(call("keys", rid), R"(ok ["zeta","alpha","none"])");
  EXPECT_EQ(call("values", rid), R"(ok ["again",2,null])");
  EXPECT_EQ(call("entries", rid), R"(ok [["zeta","again"],["alpha",2],["none",null]])");
  EXPECT_EQ(call("delete", rid, {{"key", "none"}}), "ok true");
  EXPECT_EQ(call("delete", rid, {{"key", "none"}}), "ok false");
  EXPECT_EQ(call("length", rid), "ok 2");
  EXPECT_FALSE(fs::exists(data / "settings.json"));  // nothing on disk before save

  EXPECT_EQ(call("save", rid), "ok null");
  const auto file = data / "settings.json";
  // Parsing and dumping again removes the layout, so this checks the content and key order only.
  EXPECT_EQ(Json::parse(slurp(file)).dump(), R"({"zeta":"again","alpha":2})");
  struct stat info{};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);

  // Saving again replaces the file as a whole.
  EXPECT_EQ(call("clear", rid), "ok null");
  EXPECT_EQ(call("save", rid), "ok null");
  EXPECT_EQ(slurp(file), "{}");
}

TEST_F(Store, LoadsWhatWasSavedAndReloadDropsUnsavedChanges) {
  fs::create_directories(data / "prefs");
  std::ofstream(data / "prefs" / "ui.json") << R"({"theme":"dark","size":3})";
  // The file wins over the default for the same key, so theme is dark here. The default light
  // shows only after a reset.
  const auto rid = load("prefs/ui.json", {{"theme", "light"}});
  EXPECT_EQ(call("entries", rid), R"(ok [["theme","dark"],["size",3]])");
  EXPECT_EQ(call("set", rid, {{"key", "theme"}, {"value", "blue"}}), "ok null");
  EXPECT_EQ(call("reload", rid), "ok null");
  EXPECT_EQ(call("get", rid, {{"key", "theme"}}), R"(ok "dark")");
  // Reset goes back to the defaults alone: size came from the file, so it disappears, while the
  // file itself is still there for the next step to remove.
  EXPECT_EQ(call("reset", rid), "ok null");
  EXPECT_EQ(call("entries", rid), R"(ok [["theme","light"]])");

  // With the file gone, reload gives the defaults.
  EXPECT_EQ(call("clear", rid), "ok null");
  fs::remove(data / "prefs" / "ui.json");
  EXPECT_EQ(call("reload", rid), "ok null");
  EXPECT_EQ(call("entries", rid), R"(ok [["theme","light"]])");
}

TEST_F(Store, ANewStoreStartsWithItsDefaultsAndSaveMakesItsFolders) {
  // Neither a/b nor the data folder exists yet. Loading a path without a file is no error, and the
  // folders are there once save has run.
  const auto rid = load("a/b/new.json", {{"n", 1}});
  EXPECT_EQ(call("entries", rid), R"(ok [["n",1]])");
  EXPECT_EQ(call("save", rid), "ok null");
  EXPECT_EQ(slurp(data / "a/b/new.json"), "{\n  \"n\": 1\n}");
}

TEST_F(Store, OnePathIsOneStore) {
  const auto rid = load("s.json");
  EXPECT_EQ(call("set", rid, {{"key", "k"}, {"value", 1}}), "ok null");
  // Another spelling of the same file gives back the same id. The defaults of this second load are
  // ignored, so the key other never appears.
  EXPECT_EQ(load("./s.json", {{"other", 2}}), rid);
  EXPECT_EQ(load((data / "s.json").string()), rid);
  EXPECT_EQ(call("entries", rid), R"(ok [["k",1]])");  // the second load keeps the content
  // Any ".." is refused, even where it would cancel out: x/../s.json would reduce to the loaded
  // s.json, yet it is an error and not a match.
  EXPECT_EQ(text_of(store.run("get_store", {{"path", "x/../s.json"}})),
            "error the store path x/../s.json may not contain \"..\"");
  EXPECT_EQ(text_of(store.run("get_store", {{"path", "sub/../../s.json"}})),
            "error the store path sub/../../s.json may not contain \"..\"");
  EXPECT_EQ(text_of(store.run("get_store", {{"path", "s.json"}})), "ok " + std::to_string(rid));
  // get_store only looks up: a path that was not loaded answers null and is not opened by the
  // question.
  EXPECT_EQ(text_of(store.run("get_store", {{"path", "t.json"}})), "ok null");
  const auto other = load("t.json");
  EXPECT_NE(other, rid);
  EXPECT_EQ(call("length", other), "ok 0");
}

TEST_F(Store, PathsOutsideTheDataFolderAreRefused) {
  const std::string outside = (tmp.path() / "data" / "elsewhere.json").string();
  // The folder app2 begins with the same characters as the data folder app, so a plain comparison
  // of string prefixes would let it through. Whole path components have to be compared.
  const std::string sibling = (tmp.path() / "data" / "app2" / "s.json").string();
  const std::pair<std::string, std::string> cases[] = {
      {"../escape.json", "error the store path ../escape.json may not contain \"..\""},
      {"a/../../escape.json", "error the store path a/../../escape.json may not contain \"..\""},
      {outside, "error the store path " + outside + " is outside the data folder"},
      {sibling, "error the store path " + sibling + " is outside the data folder"},
      {"/etc/passwd", "error the store path /etc/passwd is outside the data folder"},
      {data.string(), "error the store path " + data.string() + " is outside the data folder"},
      {"", "error the store path  is outside the data folder"},
      {".", "error the store path . is outside the data folder"},
      {"dir/", "error the store path dir/ names no file"},
  };
  // Both operations must apply the same check with the same text; otherwise a lookup would answer
  // for a path that load refuses.
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(text_of(store.run("load", {{"path", path}})), expected) << path;
    EXPECT_EQ(text_of(store.run("get_store", {{"path", path}})), expected) << path;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.json"));
}

TEST_F(Store, LinksInsideTheDataFolderDoNotLeadOutsideIt) {
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(data / "inner");
  fs::create_symlink(outside, data / "linked");              // a folder link to outside
  // The target does not exist yet, so a check that resolves only existing files would miss that a
  // save through this link lands outside.
  fs::create_symlink(outside / "s.json", data / "file.json");  // a dangling file link to outside
  // A relative target counts from the link's own folder: inner/../linked/t.json is linked/t.json,
  // and linked leads on to the outside folder.
  fs::create_symlink("../linked/t.json", data / "inner/rel.json");
  fs::create_symlink(data / "inner", data / "inner-link");  // a link that stays inside
  for (const std::string& path : std::vector<std::string>{"linked/s.json", "file.json", "inner/rel.json", (data / "linked/s.json").string()}) {
    EXPECT_EQ(text_of(store.run("load", {{"path", path}})), "error the store path " + path + " is outside the data folder")
        << path;
    EXPECT_EQ(text_of(store.run("get_store", {{"path", path}})), "error the store path " + path + " is outside the data folder")
        << path;
  }
  EXPECT_TRUE(fs::is_empty(outside));

  // Through a link that stays inside, the store is the file it leads to.
  const auto rid = load("inner-link/k.json");
  // The id is the same by either route, so two stores can never overwrite each other's changes to
  // this file.
  EXPECT_EQ(load("inner/k.json"), rid);
  EXPECT_EQ(call("set", rid, {{"key", "k"}, {"value", 1}}), "ok null");
  EXPECT_EQ(call("save", rid), "ok null");
  EXPECT_EQ(slurp(data / "inner/k.json"), "{\n  \"k\": 1\n}");
  EXPECT_TRUE(fs::is_symlink(data / "inner-link"));
}

TEST_F(Store, APathWithANulByteIsRefused) {
  // A std::string keeps the zero byte and what follows it, whereas a C string would end at s.json.
  // A check on one form and a file call on the other would see different paths.
  const std::string path = std::string("s.json") + '\0' + "/../../escape.json";
  for (const char* operation : {"load", "get_store"})
    EXPECT_EQ(text_of(store.run(operation, {{"path", path}})), "error invalid path: it contains a NUL byte") << operation;
  // The fixture never creates this folder, so its absence shows that neither refused call did.
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(Store, BadFilesAndBadArgumentsAreErrors) {
  fs::create_directories(data);
  std::ofstream(data / "list.json") << "[1,2]";
  // Cut-off JSON gives the same message as the well-formed array above: in both cases the file
  // holds no record.
  std::ofstream(data / "broken.json") << "{\"a\":";
  fs::create_directories(data / "folder.json");
  EXPECT_EQ(text_of(store.run("load", {{"path", "list.json"}})),
            "error the store file " + (data / "list.json").string() + " does not hold a JSON record");
  EXPECT_EQ(text_of(store.run("load", {{"path", "broken.json"}})),
            "error the store file " + (data / "broken.json").string() + " does not hold a JSON record");
  EXPECT_EQ(text_of(store.run("load", {{"path", "folder.json"}})),
            "error the store file " + (data / "folder.json").string() + " is not a regular file");
  EXPECT_EQ(text_of(store.run("load", {{"path", "a.json"}, {"defaults", {1, 2}}})),
            "error the defaults must be a JSON record");
  // The failed load above registered nothing, so the path still counts as not loaded.
  EXPECT_EQ(text_of(store.run("get_store", {{"path", "list.json"}})), "ok null");

  const auto rid = load("ok.json");
  // Leaving value out is an error, while an explicit null is a value that can be stored.
  EXPECT_EQ(call("set", rid, {{"key", "k"}}),
            "error invalid args `value` for command `store.set`: command store.set missing required key value");
  EXPECT_TRUE(call("get", rid, {{"key", 5}}).starts_with("error invalid args `key`"));
  // Goes to the service directly because `call` would fill in the id whose absence is tested here.
  EXPECT_TRUE(text_of(store.run("get", {{"key", "k"}})).starts_with("error invalid args `rid`"));
  for (const char* operation : {"get", "set", "keys", "save", "reload"})
    EXPECT_EQ(call(operation, rid + 100, {{"key", "k"}, {"value", 1}}), "error store " + std::to_string(rid + 100) + " is not loaded")
        << operation;
  EXPECT_EQ(call("compact", rid), "error Command store.compact not found");

  // A save that cannot write leaves the store as it was and says why.
  EXPECT_EQ(call("set", rid, {{"key", "k"}, {"value", 1}}), "ok null");
  // A non-empty folder now stands where the file should go, so putting the finished file in its
  // place fails with EISDIR.
  fs::create_directories(data / "ok.json" / "in-the-way");
  EXPECT_EQ(call("save", rid),
            "error cannot replace " + (data / "ok.json").string() + ": " + util::os_error_text(EISDIR));
  EXPECT_EQ(call("get", rid, {{"key", "k"}}), "ok 1");
  // The four entries are list.json, broken.json, folder.json and the ok.json folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 4);  // no temporary file
}

TEST(StoreWithoutDataFolder, LoadSaysWhy) {
  shell::ResourceTable resources;
  // The folder is supplied by a callback that can fail. Construction still succeeds, and the
  // callback's reason appears in the reply to the load.
  shell::services::StoreService store([] { return std::expected<fs::path, std::string>(std::unexpected("no HOME")); },
                                      resources);
  EXPECT_EQ(text_of(store.run("load", {{"path", "s.json"}})), "error the data folder cannot be found: no HOME");
}

}  // namespace
