#include "config/access.hpp"

#include <gtest/gtest.h>

#include <set>

#include "config/app_config.hpp"

namespace {

using config::AccessAuthority;
using config::CommandGrant;

const config::BuildLiterals literals{"0.5.1", "rozi.kelmora.tavrinco", "http://localhost:3001/",
                                     "https://app.example.pt", "https://assets.example.pt", "", false};

const config::AppContext& context() {
  static const config::AppContext built = config::build_context_from(literals);
  return built;
}
const AccessAuthority& authority() { return context().authority; }
const config::GrantMap& granted() { return authority().table().granted; }

std::string remote_text(const CommandGrant& grant) {
  return std::get<config::RemoteContext>(grant.context).pattern.text();
}

TEST(PermissionTable, HoldsTheCountsOfTheWindowGrants) {
  std::size_t grants = 0, remote = 0;
  for (const auto& [key, row] : granted()) {
    grants += row.size();
    for (const auto& grant : row) {
      remote += grant.is_remote();
      ASSERT_EQ(grant.window_patterns.size(), 1u) << key;
      EXPECT_EQ(grant.window_patterns[0].text(), "main") << key;
      EXPECT_TRUE(grant.webview_patterns.empty()) << key;
    }
  }
  EXPECT_EQ(granted().size(), 179u);
  EXPECT_EQ(grants, 919u);
  EXPECT_EQ(remote, 732u);
  EXPECT_TRUE(authority().table().refused.empty());
  EXPECT_TRUE(authority().table().has_app_manifest);
}

TEST(PermissionTable, GroupsAreLocalThenTheFourOriginPatterns) {
  const auto& row = granted().at("citius_sync");
  ASSERT_EQ(row.size(), 5u);
  EXPECT_FALSE(row[0].is_remote());
  EXPECT_EQ(remote_text(row[1]), "https://app.example.pt");
  EXPECT_EQ(remote_text(row[2]), "https://app.example.pt/*");
  EXPECT_EQ(remote_text(row[3]), "http://localhost:3001");
  EXPECT_EQ(remote_text(row[4]), "http://localhost:3001/*");
}

// Every row's grants by scope set, group by group: "-" for a group without one.
std::string shape_of(const std::vector<CommandGrant>& row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); i += 5) {
    const auto& group_head = row[i];
    if (!out.empty()) out += ",";
    if (i + 5 > row.size()) {
      out += group_head.is_remote() ? "?" : "L";  // the odd sixth grant
      out += group_head.scope_set ? std::to_string(*group_head.scope_set) : "-";
      break;
    }
    for (std::size_t j = i; j < i + 5; ++j) {
      EXPECT_EQ(row[j].scope_set, group_head.scope_set) << "scope differs inside a group";
      EXPECT_EQ(row[j].is_remote(), j != i) << "group is not local then remote";
    }
    out += group_head.scope_set ? std::to_string(*group_head.scope_set) : "-";
  }
  return out;
}

TEST(PermissionTable, RowsThatDifferFromTheStandardGroup) {
  const std::map<std::string, std::string> expected = {
      {"fs.copy_file", "3"},     {"fs.create", "3"},         {"fs.ftruncate", "3"},
      {"fs.remove", "3"},        {"fs.rename", "3"},         {"fs.truncate", "3"},
      {"fs.write", "3"},         {"fs.write_file", "3"},     {"fs.write_text_file", "3"},
      {"fs.mkdir", "-,3"},       {"fs.read_file", "-,4"},    {"fs.exists", "-,5"},
      {"fs.watch", "6"},         {"fs.stat", "7"},           {"opener.open_url", "-,1"},
      {"opener.open_path", "2"}, {"updater.check", "-,L-"},  {"updater.download", "-,L-"},
      {"updater.download_and_install", "-,L-"},              {"updater.install", "-,L-"},
  };
  std::size_t standard = 0;
  for (const auto& [key, row] : granted()) {
    const auto it = expected.find(key);
    const std::string want = it == expected.end() ? "-" : it->second;
    EXPECT_EQ(shape_of(row), want) << key;
    standard += it == expected.end();
  }
  EXPECT_EQ(standard, 179u - expected.size());
}

TEST(PermissionTable, ApplicationRowsAreTheSetMembersAndSetFileReadonly) {
  const auto& manifest = authority().manifests().at("__app-acl__");
  std::set<std::string> from_manifest;
  for (const auto& [id, set] : manifest.permission_sets) {
    for (const auto& member : set.permissions) {
      for (const auto& command : manifest.permissions.at(member).allow_commands) from_manifest.insert(command);
    }
  }
  from_manifest.insert("set_file_readonly");
  std::set<std::string> rows;
  for (const auto& [key, row] : granted()) {
    if (key.find('.') == std::string::npos) rows.insert(key);
  }
  EXPECT_EQ(rows.size(), 33u);
  EXPECT_EQ(rows, from_manifest);
  EXPECT_FALSE(granted().contains("email_connect_graph"));
  EXPECT_FALSE(granted().contains("email_connect_imap"));
}

TEST(PermissionTable, ServiceRowsPerService) {
  std::map<std::string, std::size_t> per_service;
  for (const auto& [key, row] : granted()) {
    if (const auto dot = key.find('.'); dot != std::string::npos) ++per_service[key.substr(0, dot)];
  }
  const std::map<std::string, std::size_t> expected = {
      {"app", 8},   {"deep-link", 1}, {"dialog", 1}, {"event", 4},     {"fs", 20},     {"image", 5},
      {"menu", 22}, {"opener", 3},    {"os", 7},     {"path", 8},      {"process", 2}, {"resources", 1},
      {"store", 14}, {"tray", 12},    {"updater", 4}, {"upload", 2},   {"webview", 4}, {"window", 28},
  };
  EXPECT_EQ(per_service, expected);
}

struct CallCase {
  const char* key;
  const char* window;
  const char* page;
  bool admitted;
};

void PrintTo(const CallCase& c, std::ostream* os) {
  *os << c.key << " from window \"" << c.window << "\" at \"" << c.page << "\"";
}

class AccessCheck : public testing::TestWithParam<CallCase> {};

TEST_P(AccessCheck, AdmitsOrRefusesWithTheAclText) {
  const auto& c = GetParam();
  const auto result = authority().check(c.key, c.window, c.page);
  if (c.admitted) {
    EXPECT_EQ(result, std::nullopt) << c.key << " from " << c.page;
  } else {
    EXPECT_EQ(result, "Command " + std::string(c.key) + " not allowed by ACL") << c.page;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Origins, AccessCheck,
    testing::Values(
        // The production origin is local at any path, query and fragment.
        CallCase{"citius_sync", "main", "https://app.example.pt/", true},
        CallCase{"citius_sync", "main", "https://app.example.pt/cases/12?tab=docs#top", true},
        CallCase{"citius_sync", "main", "https://APP.example.pt:443/x", true},
        // The development server on port 3001, at any path: remote, admitted by P3 and P4.
        CallCase{"citius_sync", "main", "http://localhost:3001/", true},
        CallCase{"citius_sync", "main", "http://localhost:3001/a/b/c?q=1#frag", true},
        CallCase{"set_file_readonly", "main", "http://localhost:3001/index.html", true},
        // The shell's own page origin is local.
        CallCase{"citius_sync", "main", "tavrinco-shell://localhost/", true},
        // Other ports, schemes and hosts.
        CallCase{"citius_sync", "main", "http://localhost:3000/", false},
        CallCase{"citius_sync", "main", "https://localhost:3001/", false},
        CallCase{"citius_sync", "main", "http://localhost/", false},
        CallCase{"citius_sync", "main", "http://127.0.0.1:3001/", false},
        CallCase{"citius_sync", "main", "http://app.example.pt/", false},
        CallCase{"citius_sync", "main", "https://app.example.pt:8443/", false},
        CallCase{"citius_sync", "main", "https://app.example.pt.evil.test/", false},
        CallCase{"citius_sync", "main", "https://evil.test/?next=https://app.example.pt/", false},
        CallCase{"citius_sync", "main", "http://localhost:3001@evil.test/", false},
        CallCase{"citius_sync", "main", "tavrinco-shell://evil.test/", false},
        CallCase{"citius_sync", "main", "tavrinco://localhost/", false},
        CallCase{"citius_sync", "main", "about:blank", false},
        CallCase{"citius_sync", "main", "not a url", false},
        CallCase{"citius_sync", "main", "", false}));

INSTANTIATE_TEST_SUITE_P(
    WindowLabels, AccessCheck,
    testing::Values(CallCase{"citius_sync", "other", "https://app.example.pt/", false},
                    CallCase{"citius_sync", "Main", "https://app.example.pt/", false},
                    CallCase{"citius_sync", "main2", "http://localhost:3001/", false},
                    CallCase{"event.listen", "", "https://app.example.pt/", false},
                    CallCase{"updater.check", "mai", "https://app.example.pt/", false}));

INSTANTIATE_TEST_SUITE_P(
    Keys, AccessCheck,
    testing::Values(CallCase{"email_connect_graph", "main", "https://app.example.pt/", false},
                    CallCase{"email_connect_graph", "main", "http://localhost:3001/", false},
                    CallCase{"email_connect_imap", "main", "https://app.example.pt/", false},
                    CallCase{"citius_synk", "main", "https://app.example.pt/", false},
                    CallCase{"Citius_sync", "main", "https://app.example.pt/", false},
                    CallCase{"citius_sync ", "main", "https://app.example.pt/", false},
                    CallCase{"dialog.open", "main", "https://app.example.pt/", false},
                    CallCase{"dialog.ask", "main", "https://app.example.pt/", false},
                    CallCase{"dialog.confirm", "main", "https://app.example.pt/", false},
                    CallCase{"dialog.message", "main", "https://app.example.pt/", false},
                    CallCase{"window.close", "main", "https://app.example.pt/", false},
                    CallCase{"window.maximize", "main", "https://app.example.pt/", false},
                    CallCase{"window.set_title", "main", "https://app.example.pt/", false},
                    CallCase{"os.hostname", "main", "https://app.example.pt/", false},
                    CallCase{"deep-link.register", "main", "https://app.example.pt/", false},
                    CallCase{"dialog.save", "main", "https://app.example.pt/", true},
                    CallCase{"window.internal_toggle_maximize", "main", "https://app.example.pt/", true},
                    CallCase{"webview.internal_toggle_devtools", "main", "http://localhost:3001/", true},
                    CallCase{"event.listen", "main", "http://localhost:3001/", true},
                    CallCase{"fs.read_file", "main", "https://app.example.pt/", true},
                    CallCase{"opener.open_url", "main", "https://app.example.pt/", true}));

// The scope sets of the kept grants, in order: 0 for a grant without one.
std::vector<std::uint64_t> kept_scopes(const char* key, const char* page) {
  const auto& auth = authority();
  const auto url = config::parse_url(page);
  if (!url) {
    ADD_FAILURE() << "not a URL: " << page;
    return {};
  }
  const auto kept = auth.grants_for_call(key, "main", "main", auth.origin_of(*url));
  std::vector<std::uint64_t> out;
  if (!kept) return out;
  for (const CommandGrant* grant : *kept) out.push_back(grant->scope_set.value_or(0));
  return out;
}

TEST(GrantsForCall, KeepsTheCoveringGrantsInRowOrder) {
  struct Case {
    const char* key;
    const char* page;
    std::vector<std::uint64_t> scopes;
  };
  const Case cases[] = {
      {"citius_sync", "https://app.example.pt/deep/path", {0}},
      {"citius_sync", "http://localhost:3001/deep/path", {0, 0}},
      {"fs.read_file", "https://app.example.pt/", {0, 4}},
      {"fs.read_file", "http://localhost:3001/", {0, 0, 4, 4}},
      {"fs.mkdir", "https://app.example.pt/", {0, 3}},
      {"fs.stat", "https://app.example.pt/", {7}},
      {"fs.watch", "https://app.example.pt/", {6}},
      {"opener.open_path", "http://localhost:3001/", {2, 2}},
      {"updater.check", "https://app.example.pt/", {0, 0}},
      {"updater.install", "http://localhost:3001/", {0, 0}},
      {"citius_sync", "http://localhost:3000/", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_scopes(c.key, c.page), c.scopes) << c.key << " " << c.page;
}

TEST(GrantsForCall, DevelopmentCallsKeepTheP3AndP4Grants) {
  const auto& auth = authority();
  const auto origin = auth.origin_of(*config::parse_url("http://localhost:3001/page"));
  ASSERT_FALSE(origin.is_local());
  const auto kept = auth.grants_for_call("citius_sync", "main", "main", origin);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ(remote_text(*(*kept)[0]), "http://localhost:3001");
  EXPECT_EQ(remote_text(*(*kept)[1]), "http://localhost:3001/*");
}

TEST(GrantsForCall, ALocalGrantNeverFitsARemoteOriginNorTheReverse) {
  config::PermissionTable table = config::build_permission_table(
      *config::parse_url("https://app.example.pt/"), *config::parse_url("http://localhost:3001/"));
  // Keep only the remote P2 grant of one row, then call from the production origin (local).
  auto& row = table.granted.at("citius_sync");
  row.erase(row.begin());
  AccessAuthority auth({}, std::move(table), *config::parse_url("https://app.example.pt/"));
  EXPECT_EQ(auth.check("citius_sync", "main", "https://app.example.pt/"),
            "Command citius_sync not allowed by ACL");
  EXPECT_EQ(auth.check("citius_sync", "main", "http://localhost:3001/"), std::nullopt);
}

TEST(CallerOrigin, CustomSchemesRegisteredWithTheShellAreLocal) {
  AccessAuthority auth({}, {}, *config::parse_url("https://app.example.pt/"), {"tavrinco-assets"});
  EXPECT_TRUE(auth.origin_of(*config::parse_url("tavrinco-assets://anything/x")).is_local());
  EXPECT_TRUE(auth.origin_of(*config::parse_url("tavrinco-shell://localhost/")).is_local());
  EXPECT_FALSE(auth.origin_of(*config::parse_url("tavrinco-shell://elsewhere/")).is_local());
  EXPECT_FALSE(auth.origin_of(*config::parse_url("tavrinco://localhost/")).is_local());
}

TEST(GrantsForCall, AWebviewPatternIsTestedBeforeTheWindowPatterns) {
  config::PermissionTable table;
  CommandGrant grant;
  grant.webview_patterns.push_back(*config::LabelPattern::compile("panel-*"));
  grant.window_patterns.push_back(*config::LabelPattern::compile("main"));
  table.granted["probe"].push_back(std::move(grant));
  AccessAuthority auth({}, std::move(table), *config::parse_url("https://app.example.pt/"));
  const config::CallerOrigin local{config::CallerOrigin::Local{}};
  EXPECT_TRUE(auth.grants_for_call("probe", "other", "panel-1", local));
  EXPECT_TRUE(auth.grants_for_call("probe", "main", "other", local));
  EXPECT_FALSE(auth.grants_for_call("probe", "other", "other", local));
}

}  // namespace
