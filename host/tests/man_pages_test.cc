// The man pages: each renders without a warning, and each names every
// option that its program's --help lists.

#include "subprocess.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <set>
#include <string>

namespace {

using quarn_test::process_result;
using quarn_test::run_process;

struct page {
  const char* program;
  const char* path;  // the built program
};

// tallyscan takes no options, so it has no --help.
const page WITH_OPTIONS[] = {
  {"quarn_capture", QUARN_CAPTURE_PATH},
  {"quarn_transmit", QUARN_TRANSMIT_PATH},
  {"quarn_info", QUARN_INFO_PATH},
};
const page ALL[] = {
  WITH_OPTIONS[0], WITH_OPTIONS[1], WITH_OPTIONS[2], {"tallyscan", TALLYSCAN_PATH},
};

std::string page_file(const page& p)
{
  return std::string(MAN_DIR) + "/" + p.program + ".1";
}

// The options in the left column of --help: "  -n N", "  -h, --help",
// "      --version".
std::set<std::string> help_options(const std::string& help)
{
  std::set<std::string> options;
  static const std::regex line(R"(^ +((-[A-Za-z])(, (--[a-z-]+))?|(--[a-z-]+))\b)");
  size_t at = 0;
  while (at < help.size()) {
    size_t end = help.find('\n', at);
    std::string l = help.substr(at, end - at);
    std::smatch m;
    if (std::regex_search(l, m, line))
      for (int g : {2, 4, 5})
        if (m[g].matched)
          options.insert(m[g]);
    at = end == std::string::npos ? help.size() : end + 1;
  }
  return options;
}

class ManPage : public ::testing::TestWithParam<page> {};
class ManPageOfOptions : public ::testing::TestWithParam<page> {};

std::string param_name(const ::testing::TestParamInfo<page>& i)
{
  return i.param.program;
}

// What the test lists print for a case: the program, not the struct's bytes.
void PrintTo(const page& p, std::ostream* os)
{
  *os << p.program;
}

TEST_P(ManPage, RendersWithoutWarnings)
{
  process_result r = run_process({GROFF_PATH, "-man", "-ww", "-z", "-Tutf8", page_file(GetParam())},
                                 nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // whatis can read its NAME section.
  r = run_process({LEXGROG_PATH, page_file(GetParam())}, nullptr);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_P(ManPageOfOptions, NamesEveryOptionOfTheHelp)
{
  const page& p = GetParam();
  process_result help = run_process({p.path, "--help"}, nullptr);
  ASSERT_EQ(help.status, 0);
  std::set<std::string> options = help_options(help.out);
  EXPECT_GE(options.size(), 4u) << help.out;
  // Plain ASCII text: no overstriking, no escape sequences.
  process_result text = run_process(
      {GROFF_PATH, "-man", "-Tascii", "-P", "-cbou", page_file(p)}, nullptr);
  ASSERT_EQ(text.status, 0);
  for (const std::string& o : options) {
    std::regex word("(^|[^-A-Za-z])" + o + "($|[^-A-Za-z])");
    EXPECT_TRUE(std::regex_search(text.out, word)) << o << " is not in " << page_file(p);
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ManPage, ::testing::ValuesIn(ALL), param_name);
INSTANTIATE_TEST_SUITE_P(Programs, ManPageOfOptions, ::testing::ValuesIn(WITH_OPTIONS), param_name);

}  // namespace
