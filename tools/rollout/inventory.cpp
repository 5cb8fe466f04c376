/*
 * Reads a JSON-lines inventory one line at a time, parsing each line as a document of its own.
 * Broken syntax, a non-object or an overlong line ends the read with an error, and the instances
 * gathered so far are dropped; bad fields cost just their own line, which goes to the skipped list
 * with its reasons.
 */
#include "tools/rollout/inventory.h"

#include <cerrno>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/common/base/text.h"

namespace telvar::rollout {
namespace {

// Far beyond any real instance; keeps a broken file from being read as one line.
constexpr size_t kMaxLine = 1 << 20;

// The parser's message without its "[json.exception...] " tag.
std::string parseMessage(const nlohmann::json::parse_error& e) {
  std::string text = e.what();
  if (auto close = text.find("] "); text.starts_with("[json.exception") && close != std::string::npos)
    text.erase(0, close + 2);
  // "parse error at line 1, column 14: syntax error ...": the position is in the prefix already.
  if (auto colon = text.find(": "); text.starts_with("parse error at line") && colon != std::string::npos)
    text.erase(0, colon + 2);
  return text;
}

}  // namespace

base::Result<Inventory> readInventory(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::ErrnoError("open " + path, errno));
  Inventory inventory;
  std::string text;
  // Blank lines are counted too, so the numbers match what an editor shows.
  for (size_t lineNo = 1; std::getline(in, text); lineNo++) {
    if (text.size() > kMaxLine) return base::Failf("{}:{}: line longer than {} bytes", path, lineNo, kMaxLine);
    if (base::TrimSpace(text).empty()) continue;
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
      // The parser sees one line at a time, so its byte offset, counted from 1, serves as the
      // column.
      return base::Failf("{}:{}:{}: {}", path, lineNo, e.byte, parseMessage(e));
    }
    if (!j.is_object()) return base::Failf("{}:{}:1: not a JSON object", path, lineNo);

    FleetInstance inst;
    inst.line = lineNo;
    std::vector<std::string> problems;
    // Problems are collected instead of returned, so one report names every bad field of the line.
    // A null counts as absent, while an empty text is accepted.
    auto text_field = [&](const char* name, std::string& out, bool required) {
      auto it = j.find(name);
      if (it == j.end() || it->is_null()) {
        if (required) problems.push_back(fmt::format("missing {}", name));
      } else if (!it->is_string()) {
        problems.push_back(fmt::format("{} is not a text", name));
      } else {
        out = it->get<std::string>();
      }
    };
    text_field("tenancy", inst.who.tenancy, true);
    text_field("compartment", inst.who.compartment, true);
    text_field("instance", inst.who.instance, true);
    text_field("os", inst.os, true);
    text_field("osVersion", inst.osVersion, true);
    text_field("realm", inst.who.realmKey, false);
    if (auto tags = j.find("tags"); tags != j.end() && !tags->is_null()) {
      bool ok = tags->is_object();
      if (ok)
        for (const auto& [k, v] : tags->items()) {
          if (!v.is_string()) {
            ok = false;
            break;
          }
          // Tags copied before a bad one is met do no harm: the problem recorded below discards
          // the whole instance.
          inst.who.tags.emplace(k, v.get<std::string>());
        }
      if (!ok) problems.push_back("tags is not an object of texts");
    }
    if (!problems.empty()) {
      inventory.skipped.push_back(fmt::format("{}:{}: {}; skipped", path, lineNo, fmt::join(problems, ", ")));
      continue;
    }
    inventory.instances.push_back(std::move(inst));
  }
  // getline stops the loop at the end of the file and on a read error alike; bad() tells the
  // second from the first.
  if (in.bad()) return base::Fail(base::ErrnoError("read " + path, errno));
  return inventory;
}

}  // namespace telvar::rollout
