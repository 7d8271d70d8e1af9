/*
 * Checks the filter that picks the product's links out of a command line, and the event that a
 * second instance's links become. The sink is read directly after the calls, so
 * on_second_instance() has to emit before it returns.
 */
#include "app/deep_links.hpp"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

TEST(DeepLinks, KeepsOnlyArgumentsOfTheProductScheme) {
  struct Case {
    Args arguments;
    Args kept;
  } cases[] = {
      {{"/usr/bin/tavrinco", "tavrinco://case/1", "--verbose", "tavrinco://open?x=1"},
       {"tavrinco://case/1", "tavrinco://open?x=1"}},
      {{"tavrinco://"}, {"tavrinco://"}},
      {{"TAVRINCO://case", "Tavrinco://case", "tavrinco:/case", "tavrinco:case", "xtavrinco://case",
        " tavrinco://case", "tavrinco//case", "tavrinco:"},
       {}},
      {{}, {}},
      {{"/usr/bin/tavrinco"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(app::deep_links::filter(c.arguments), c.kept);
}

TEST(DeepLinks, SendsOneEventWithTheLinksInOrder) {
  auto sink = std::make_shared<runtime::RecordingSink>();
  runtime::AppHandle handle("rozi.kelmora.tavrinco.test", sink, std::make_shared<runtime::TaskPool>(1));

  app::deep_links::on_second_instance(handle, {"/usr/bin/tavrinco", "--flag"}, "/tmp");
  // Neither call holds a link, so no event is sent, not even an empty one.
  app::deep_links::on_second_instance(handle, {}, "/");
  EXPECT_TRUE(sink->events().empty());

  // Three calls give three equal events: the working folder plays no part.
  for (const char* cwd : {"/", "/tmp", ""})
    app::deep_links::on_second_instance(handle, {"/usr/bin/tavrinco", "tavrinco://a", "-x", "tavrinco://b"}, cwd);
  auto events = sink->events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "deep-link://new-url");
    EXPECT_EQ(e.payload.dump(), R"(["tavrinco://a","tavrinco://b"])");
  }
}

}  // namespace
