/*
 * Reads the command line against a table of known flags. parseFlagArgs walks the arguments, looks
 * each name up with findFlag and stores the value through setFlag, touching nothing outside its
 * result. parseFlags wraps it for the process: it prints and exits on help or an error, and
 * otherwise publishes the settings.
 */
#include "plugins/telvar/flag.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace telvar {
namespace {

// isBool decides how a value is read: a boolean takes one only after "=", a text flag may also
// take the next argument.
struct FlagDef {
  const char* name;
  bool isBool;
  const char* help;
};

// Sorted by name, as the usage list prints them.
constexpr FlagDef kFlags[] = {
    {"agent-config", false, "agent config yml file"},
    {"cli", true, "run the monitoring in cli mode"},
    {"debug", true, "enable debug logging"},
    {"dev", true, "enable dev runs"},
    {"metadata-config", false, "metadata config json file"},
    {"plan", true, "with -cli: print what one pass would do here, and change nothing"},
    {"qelm-config", false, "qelm config file"},
};

const FlagDef* findFlag(const std::string& name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Accepts just these spellings; others, such as "yes" or an empty text, give no value.
std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// The caller fills b or text according to the flag's type. A new flag needs a line here as well as
// a kFlags entry, or it would be accepted and then dropped.
void setFlag(configutil::CommandLine& c, const std::string& name, bool b, const std::string& text) {
  if (name == "cli") c.cli = b;
  if (name == "debug") c.debug = b;
  if (name == "dev") c.dev = b;
  if (name == "plan") c.plan = b;
  if (name == "agent-config") c.agentConfig = text;
  if (name == "qelm-config") c.qelmConfig = text;
  if (name == "metadata-config") c.metadataConfig = text;
}

}  // namespace

FlagParse parseFlagArgs(const std::vector<std::string>& args) {
  FlagParse out;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or a plain word ends the flags and is not an error.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.error = fmt::format("bad flag syntax: {}", s);
      return out;
    }
    i++;
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits, so "-agent-config=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagDef* def = findFlag(name);
    if (def == nullptr) {
      // Checked after the table and returned at once, so later arguments are not examined.
      if (name == "help" || name == "h") {
        out.help = true;
        return out;
      }
      out.error = fmt::format("flag provided but not defined: -{}", name);
      return out;
    }
    if (def->isBool) {
      // The next argument is never consumed: "-cli false" turns cli on, and "false" then ends the
      // parsing.
      bool b = true;
      if (hasValue) {
        auto parsed = parseBool(value);
        if (!parsed) {
          out.error = fmt::format("invalid boolean value {:?} for -{}: parse error", value, name);
          return out;
        }
        b = *parsed;
      }
      setFlag(out.flags, name, b, "");
    } else {
      // The next argument is taken even when it looks like a flag: "-agent-config -cli" stores
      // "-cli". An empty value after "=" counts as given, so nothing more is consumed.
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) {
        out.error = fmt::format("flag needs an argument: -{}", name);
        return out;
      }
      setFlag(out.flags, name, false, value);
    }
  }
  return out;
}

std::string flagUsage(const std::string& program) {
  std::string u = fmt::format("Usage of {}:\n", program);
  for (const auto& f : kFlags) {
    u += fmt::format("  -{}{}\n    \t{}\n", f.name, f.isBool ? "" : " string", f.help);
  }
  return u;
}

void parseFlags(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : "telvar";
  FlagParse p = parseFlagArgs(args);
  if (p.help) {
    std::string u = flagUsage(program);
    (void)::write(2, u.data(), u.size());
    std::exit(0);
  }
  if (p.error) {
    std::string u = *p.error + "\n" + flagUsage(program);
    (void)::write(2, u.data(), u.size());
    std::exit(2);
  }
  // Reached only after a parse without errors, so a rejected command line never changes the shared
  // settings.
  configutil::SetFlags(p.flags);
}

}  // namespace telvar
