#pragma once
// `device-link.json`: whether remote control is allowed, the question policy, and the devices this
// installation registered per backend and user.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/json_reader.hpp"
#include "common/result.hpp"

namespace zentravo::device_link {

struct DeviceRegistration {
  std::string device_id;
  std::string name;
  bool revoked = false;
};

struct DeviceLinkSettings {
  bool remote_control = false;
  std::string question_policy;
  std::map<std::string, DeviceRegistration> registrations;  // ordered by key, byte-wise
};

std::string default_question_policy();

// The backend origin without trailing "/", a NUL character, then the user id.
std::string registration_key(std::string_view origin_text, std::string_view user_id);

// The pretty-printed document, two-space indent, no final line break.
std::string encode_device_link_settings(const DeviceLinkSettings& settings);
Result<void> save_device_link_settings(const DeviceLinkSettings& settings, const std::filesystem::path& path);

// Reads the document text. A repeated member, a missing required member, a wrong type or malformed JSON
// fails; a registration key given twice keeps its later entry.
Result<DeviceLinkSettings> parse_device_link_settings(std::string_view text);
Result<std::map<std::string, DeviceRegistration>> parse_device_registrations(const JsonValue& value);

// Never fails: a missing file gives remote control on; an unreadable or invalid one gives remote control
// off, after one line on standard error.
DeviceLinkSettings load_device_link_settings(const std::filesystem::path& path);

}  // namespace zentravo::device_link
