#pragma once
// A provider event as the hook bridge posts it and the runtime keeps it, and the user's answer to a
// blocking question.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zentravo::terminals {

struct ProviderEventTarget {
  std::string id;  // terminal id
  std::optional<std::string> scope_id;
  std::optional<std::string> channel_id;
  std::optional<std::string> workspace_id;
};

struct ProviderEventEnvelope {
  std::string schema;
  std::string id;
  std::string occurred_at;
  std::string provider;
  std::string kind;
  ProviderEventTarget terminal;
  nlohmann::json session;  // stored as received
  nlohmann::json event;    // stored as received
  bool blocking = false;
};

struct ProviderDecision {
  std::string action;
  std::optional<std::string> message;
  std::optional<nlohmann::json> content;  // JSON null counts as absent
};

}  // namespace zentravo::terminals
