// The text of a portal page fixture under tests/fixtures/citius/.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

inline std::string citius_fixture(const std::string& name) {
  std::ifstream in(std::string(TAVRINCO_FIXTURES) + "/citius/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
