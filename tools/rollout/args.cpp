/*
 * Parses the words after the program name into an Args, driven by one static table that gives each
 * command its positional count and its options. parseArgs settles help and version before it looks
 * at the table, then walks the remaining words in order, sorting them into positional arguments
 * and options. The first unusable option ends the parse; the positional count and the required
 * options are checked only after the walk, in that order. Callers then read the options through
 * flag, value and values.
 */
#include "tools/rollout/args.h"

#include <algorithm>

#include <fmt/format.h>

namespace telvar::rollout {
namespace {

struct Option {
  const char* name;
  bool takesValue;
  // Checked by presence alone once all words are read, so where the option stands on the line does
  // not matter.
  bool required;
};

struct CommandSpec {
  const char* name;
  // An exact count, not a minimum; positionalNames only words the error when the count differs.
  size_t positional;
  const char* positionalNames;
  std::vector<Option> options;
};

// Built on the first call and kept for the life of the process. Every call returns the same
// vector, which is what lets parseArgs compare iterators taken from separate calls.
const std::vector<CommandSpec>& commands() {
  static const std::vector<CommandSpec> specs = {
      {"check", 1, "DOC", {{"format", true, false}}},
      {"whatif",
       1,
       "DOC",
       {{"os", true, true},
        {"os-version", true, true},
        {"tenancy", true, true},
        {"compartment", true, true},
        {"instance", true, true},
        {"tag", true, false},
        {"realm", true, false},
        {"explain", false, false},
        {"format", true, false}}},
      {"coverage", 1, "DOC", {{"fleet", true, true}, {"format", true, false}}},
      {"diff", 2, "OLD NEW", {{"fleet", true, true}, {"max-changed", true, false}, {"format", true, false}}},
  };
  return specs;
}

}  // namespace

const char* const kUsage = R"(usage:
  telvar-rollout check DOC [--format text|json|sarif]
      Lint a rollout document: one line per finding, a JSON object, or a SARIF 2.1.0 log.
  telvar-rollout whatif DOC --os NAME --os-version V --tenancy T --compartment C --instance I
                        [--tag KEY=VALUE]... [--realm R] [--explain] [--format text|json]
      The decision the plugin would take for one instance; --explain says why each
      earlier entry did not select it.
  telvar-rollout coverage DOC --fleet FILE [--format table|json]
      Target version -> instances for a fleet inventory (JSON lines).
  telvar-rollout diff OLD NEW --fleet FILE [--max-changed N] [--format table|json]
      Instances whose target version changes from OLD to NEW.
  telvar-rollout version

exit status, the same in every format:
  0  fine: no finding, a decision, a report
  1  check found something, or bad input: a document, inventory or option that cannot
     be used (one line on standard error saying which and where)
  2  diff: more instances change than --max-changed allows
)";

// The fallback covers both an option not given and a flag, whose list is empty. An explicit empty
// value, as in --format=, is still a value and is returned as "".
std::string Args::value(const std::string& name, const std::string& fallback) const {
  auto it = options.find(name);
  return it == options.end() || it->second.empty() ? fallback : it->second.back();
}

std::vector<std::string> Args::values(const std::string& name) const {
  auto it = options.find(name);
  return it == options.end() ? std::vector<std::string>{} : it->second;
}

base::Result<Args> parseArgs(const std::vector<std::string>& argv) {
  Args args;
  if (argv.empty()) return base::Fail("no command given");
  args.command = argv[0];
  // All spellings become one command name, so callers compare against "help" alone. Any words
  // after it are ignored.
  if (args.command == "help" || args.command == "-h" || args.command == "--help") {
    args.command = "help";
    return args;
  }
  if (args.command == "version" || args.command == "--version") {
    args.command = "version";
    return args;
  }
  auto spec =
      std::find_if(commands().begin(), commands().end(), [&](const CommandSpec& c) { return args.command == c.name; });
  if (spec == commands().end()) return base::Failf("unknown command {:?}", args.command);

  for (size_t i = 1; i < argv.size(); i++) {
    const std::string& a = argv[i];
    // Only words longer than "--" that start with it are options. A single-dash word such as -x,
    // or a bare "--", counts as positional, and options are still recognised after it.
    if (!a.starts_with("--") || a == "--") {
      args.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    std::optional<std::string> inlineValue;
    // Splits at the first '=' only, so --tag=env=prod gives the name "tag" and the value
    // "env=prod".
    if (auto eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
    }
    auto opt =
        std::find_if(spec->options.begin(), spec->options.end(), [&](const Option& o) { return name == o.name; });
    if (opt == spec->options.end()) return base::Failf("{}: unknown option --{}", args.command, name);
    if (!opt->takesValue) {
      if (inlineValue) return base::Failf("{}: --{} takes no value", args.command, name);
      // operator[] creates the entry with an empty list; the key's presence is what flag() tests.
      args.options[name];
      continue;
    }
    if (!inlineValue) {
      if (i + 1 >= argv.size()) return base::Failf("{}: --{} needs a value", args.command, name);
      // The next word is taken as the value whatever it looks like, even if it starts with "--".
      // Advancing i keeps the loop from reading it again as an argument.
      inlineValue = argv[++i];
    }
    args.options[name].push_back(*inlineValue);
  }
  if (args.positional.size() != spec->positional)
    return base::Failf("{} takes {}, got {} argument{}", args.command, spec->positionalNames, args.positional.size(),
                       args.positional.size() == 1 ? "" : "s");
  for (const auto& o : spec->options)
    if (o.required && !args.options.contains(o.name)) return base::Failf("{}: --{} is required", args.command, o.name);
  return args;
}

}  // namespace telvar::rollout
