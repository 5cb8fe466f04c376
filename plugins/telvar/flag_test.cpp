/*
 * Drives the parser through tables of argument lists, which is possible because parseFlagArgs
 * returns errors and help requests instead of exiting. Accepted lines are compared field by field,
 * rejected ones by their exact message, and the usage text by fragments.
 */
#include "plugins/telvar/flag.h"

#include <gtest/gtest.h>

namespace telvar {
namespace {

TEST(ParseFlags, Table) {
  struct Case {
    std::vector<std::string> args;
    bool cli, debug, dev;
    std::string agentConfig, qelmConfig, metadataConfig;
  };
  // Several rows end the flags early: "extra", "--" and "-" each leave the flag after them unset.
  // The row with "-agent-config=" shows that an empty value does not swallow the "-cli=1" behind
  // it.
  for (const Case& c : {
           Case{{}, false, false, false, "", "", ""},
           Case{{"-cli", "-debug", "extra", "-dev"}, true, true, false, "", "", ""},
           Case{{"--cli", "-debug=false", "-dev=true"}, true, false, true, "", "", ""},
           Case{{"-agent-config", "/a.yml", "--qelm-config=/q", "-metadata-config=/m.json"},
                false,
                false,
                false,
                "/a.yml",
                "/q",
                "/m.json"},
           Case{{"-agent-config=", "-cli=1"}, true, false, false, "", "", ""},
           Case{{"-cli", "--", "-dev"}, true, false, false, "", "", ""},
           Case{{"-", "-cli"}, false, false, false, "", "", ""},
       }) {
    FlagParse p = parseFlagArgs(c.args);
    ASSERT_FALSE(p.error) << *p.error;
    EXPECT_FALSE(p.help);
    EXPECT_EQ(p.flags.cli, c.cli) << c.args.size();
    EXPECT_EQ(p.flags.debug, c.debug);
    EXPECT_EQ(p.flags.dev, c.dev);
    EXPECT_EQ(p.flags.agentConfig, c.agentConfig);
    EXPECT_EQ(p.flags.qelmConfig, c.qelmConfig);
    EXPECT_EQ(p.flags.metadataConfig, c.metadataConfig);
  }
}

TEST(ParseFlags, HelpAndErrors) {
  EXPECT_TRUE(parseFlagArgs({"-h"}).help);
  EXPECT_TRUE(parseFlagArgs({"--help"}).help);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The last rows fail on syntax before any lookup: "---cli" still starts with a dash once two are
  // removed, and "-=x" has no name.
  for (const Case& c : {
           Case{{"-verbose"}, "flag provided but not defined: -verbose"},
           Case{{"-cli=maybe"}, "invalid boolean value \"maybe\" for -cli: parse error"},
           Case{{"-agent-config"}, "flag needs an argument: -agent-config"},
           Case{{"---cli"}, "bad flag syntax: ---cli"},
           Case{{"-=x"}, "bad flag syntax: -=x"},
       }) {
    FlagParse p = parseFlagArgs(c.args);
    ASSERT_TRUE(p.error) << c.args[0];
    EXPECT_EQ(*p.error, c.error);
  }
}

TEST(FlagUsage, ListsEveryFlagWithTypeAndHelp) {
  std::string u = flagUsage("telvar");
  EXPECT_NE(u.find("Usage of telvar:"), std::string::npos);
  EXPECT_NE(u.find("  -agent-config string\n    \tagent config yml file\n"), std::string::npos);
  EXPECT_NE(u.find("  -cli\n    \trun the monitoring in cli mode\n"), std::string::npos);
  // A text flag is expected with " string" after its name, a boolean by name alone.
  for (const char* name : {"-debug", "-dev", "-metadata-config string", "-qelm-config string"}) {
    EXPECT_NE(u.find(name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace telvar
