#include "shell/bridge.hpp"

#include <gtest/gtest.h>

namespace {

using util::Json;

TEST(BridgeRequest, ReadsTheCallAndRefusesMalformedMessages) {
  auto call = shell::bridge::parse_request(R"({"id":7,"key":"citius_sync","args":{"options":{"cases":[]}}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->key, "citius_sync");
  EXPECT_EQ(call->args, (Json{{"options", {{"cases", Json::array()}}}}));

  auto bare = shell::bridge::parse_request(R"({"id":1,"key":"email_list_accounts"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args, Json::object());

  // The id is given back whenever it was read, so that the page's call still gets its answer.
  struct Case {
    std::string text;
    Json id;
    const char* error;
  } cases[] = {
      {"{", nullptr, "malformed call: not JSON"},
      {"[1]", nullptr, "malformed call: not a record"},
      {R"({"key":"x"})", nullptr, "malformed call: no id"},
      {R"({"id":"1","key":"x"})", nullptr, "malformed call: no id"},
      {R"({"id":1,"key":3})", 1, "malformed call: no command key"},
      // What the page's JSON.stringify makes of a text with a lone surrogate.
      {R"({"id":8,"key":"email_sync","args":{"accountId":"\ud800"}})", 8, "malformed call: not JSON"},
      {R"({"id":9,"key":"event.emit","args":{"event":"x","payload":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}}",
       9, "malformed call: nested too deeply"},
  };
  for (const auto& c : cases) {
    auto r = shell::bridge::parse_request(c.text);
    ASSERT_FALSE(r) << c.text.substr(0, 80);
    EXPECT_EQ(r.error().id, c.id) << c.text.substr(0, 80);
    EXPECT_EQ(r.error().error, c.error) << c.text.substr(0, 80);
  }
}

// A call may nest as deeply as the limit allows (the record of the call itself counts), and
// what is read can be copied and written out again.
TEST(BridgeRequest, NestingUpToTheLimitIsRead) {
  const int inner = shell::bridge::max_nesting - 1;
  auto text = R"({"id":1,"key":"event.emit","args":)" + std::string(inner, '[') + std::string(inner, ']') + "}";
  auto call = shell::bridge::parse_request(text);
  ASSERT_TRUE(call) << call.error().error;
  Json copy = call->args;
  EXPECT_EQ(copy.dump().size(), 2u * inner);

  auto deeper = R"({"id":1,"key":"event.emit","args":)" + std::string(inner + 1, '[') + std::string(inner + 1, ']') + "}";
  EXPECT_FALSE(shell::bridge::parse_request(deeper));
}

TEST(BridgeReply, CarriesTheValueOrTheErrorTextUnderTheCallsId) {
  EXPECT_EQ(Json::parse(shell::bridge::reply_text(4, Json{{"a", 1}})), (Json{{"id", 4}, {"ok", true}, {"value", {{"a", 1}}}}));
  EXPECT_EQ(Json::parse(shell::bridge::reply_text(5, std::unexpected(std::string("sync already running")))),
            (Json{{"id", 5}, {"ok", false}, {"error", "sync already running"}}));
  // Bytes that are not UTF-8 do not make the reply fail: each becomes U+FFFD.
  EXPECT_EQ(Json::parse(shell::bridge::reply_text(6, Json(std::string("caf\xe9")))),
            (Json{{"id", 6}, {"ok", true}, {"value", "caf\xef\xbf\xbd"}}));
}

TEST(BridgeEvent, TheScriptCarriesThePageAndTheMessageAsSafeStringLiterals) {
  Json message{{"event", "deep-link://new-url"},
               {"handlers", {1}},
               {"payload", {"tavrinco://x\");alert(1);//", "a\u2028b\u2029c", "</script>"}}};
  const std::string page = "http://localhost:3001/a?q=\");alert(2);//#\u2028";
  auto script = shell::bridge::event_script(message, page);
  const std::string head = "window.__tavrinco_relay_event(";
  ASSERT_TRUE(script.starts_with(head)) << script;
  ASSERT_TRUE(script.ends_with(");")) << script;
  // Only ASCII: U+2028 and U+2029, which end a JavaScript line, are escaped.
  for (unsigned char c : script) EXPECT_LT(c, 0x80);
  auto arguments = Json::parse("[" + script.substr(head.size(), script.size() - head.size() - 2) + "]");
  ASSERT_EQ(arguments.size(), 2u) << script;
  EXPECT_EQ(arguments[0], page);
  EXPECT_EQ(Json::parse(arguments[1].get<std::string>()), message);
}

}  // namespace
