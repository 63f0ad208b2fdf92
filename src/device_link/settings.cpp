/*
 * Turns the Device Link settings into JSON and back, and decides what holds when the file is
 * missing or bad. Loading reads the file, checks its encoding and then parses it into a struct
 * already filled with defaults, so absent members keep them. Parsing reports errors as results,
 * and the loader turns those into a log line and settings with remote control off. Saving encodes
 * the whole document first and hands it to an atomic write.
 */
#include "device_link/settings.hpp"

#include <array>

#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/os/atomic_file.hpp"

namespace zentravo::device_link {
namespace {

// Whether remote control is on where no setting read from the file says otherwise.
enum class RemoteControl { off, on };

DeviceLinkSettings defaults(RemoteControl remote_control) {
  DeviceLinkSettings s;
  s.remote_control = remote_control == RemoteControl::on;
  s.question_policy = default_question_policy();
  return s;
}

// The field readers write straight into r, so r is returned only after the whole struct was read
// without error. A missing "revoked" leaves the member's initial value.
Result<DeviceRegistration> read_registration(const JsonValue& value) {
  DeviceRegistration r;
  const std::array<JsonField, 3> fields = {{
      {"deviceId", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(r.device_id, read_json_string(v)); }},
      {"name", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(r.name, read_json_string(v)); }},
      {"revoked", Presence::optional, PositionalEnd::allowed,
       [&](const JsonValue& v) { return store(r.revoked, read_json_bool(v)); }},
  }};
  if (auto read = read_json_struct(value, "DeviceRegistration", fields); !read) return read.error();
  return r;
}

}  // namespace

std::string default_question_policy() {
  return "approval";
}

// Trailing slashes are dropped so that "host" and "host//" give the same key. The null character
// between the parts keeps pairs apart that would otherwise join alike: "ab" with "c" and "a" with
// "bc". Stored entries are found by this exact form, so changing it would orphan them.
std::string registration_key(std::string_view origin_text, std::string_view user_id) {
  while (!origin_text.empty() && origin_text.back() == '/') origin_text.remove_suffix(1);
  std::string key(origin_text);
  key.push_back('\0');
  key.append(user_id);
  return key;
}

std::string encode_device_link_settings(const DeviceLinkSettings& settings) {
  std::string out;
  JsonObjectWriter doc(out, 0);
  doc.boolean("remoteControl", settings.remote_control);
  doc.string("questionPolicy", settings.question_policy);
  {
    // The nested writers append to the same string, so an inner object must be closed before its
    // parent goes on: each entry before the next key, and the registrations before the document.
    JsonObjectWriter regs(doc.member("registrations"), doc.nested_depth());
    for (const auto& [key, reg] : settings.registrations) {
      JsonObjectWriter entry(regs.member(key), regs.nested_depth());
      entry.string("deviceId", reg.device_id);
      entry.string("name", reg.name);
      entry.boolean("revoked", reg.revoked);
      entry.close();
    }
    regs.close();
  }
  doc.close();
  return out;
}

Result<void> save_device_link_settings(const DeviceLinkSettings& settings,
                                       const std::filesystem::path& path) {
  if (auto written = platform::write_file_atomically(path, encode_device_link_settings(settings)); !written) {
    return fail("could not save Device Link settings: " + written.error().text);
  }
  return {};
}

Result<std::map<std::string, DeviceRegistration>> parse_device_registrations(const JsonValue& value) {
  if (!value.is_object()) return json_invalid_type(value, "a map");
  std::map<std::string, DeviceRegistration> out;
  for (const auto& member : value.members) {
    auto reg = read_registration(member.value);
    // One bad entry fails the whole map, and with it the whole settings file; no entry is skipped
    // silently.
    if (!reg) return reg.error();
    out.insert_or_assign(member.name, std::move(*reg));  // a repeated key keeps its later entry
  }
  return out;
}

Result<DeviceLinkSettings> parse_device_link_settings(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return parsed.error();
  // Starts from off, so a file that exists but does not mention "remoteControl" leaves it off,
  // unlike a missing file.
  DeviceLinkSettings s = defaults(RemoteControl::off);
  const std::array<JsonField, 3> fields = {{
      {"remoteControl", Presence::optional, PositionalEnd::allowed,
       [&](const JsonValue& v) { return store(s.remote_control, read_json_bool(v)); }},
      {"questionPolicy", Presence::optional, PositionalEnd::allowed,
       [&](const JsonValue& v) { return store(s.question_policy, read_json_string(v)); }},
      {"registrations", Presence::optional, PositionalEnd::allowed,
       [&](const JsonValue& v) { return store(s.registrations, parse_device_registrations(v)); }},
  }};
  if (auto read = read_json_struct(*parsed, "DeviceLinkSettings", fields); !read) return read.error();
  return s;
}

// Gives usable settings in every case. Whatever goes wrong with an existing file leaves remote
// control off, so damage to the file cannot turn on something the user had switched off.
DeviceLinkSettings load_device_link_settings(const std::filesystem::path& path) {
  auto text = platform::read_file_if_exists(path);
  if (!text) {
    log_problem("device link",
                "settings could not be read (" + text.error().text + "); remote control stays off");
    return defaults(RemoteControl::off);
  }
  // The read succeeded but found no file: this is the one case where remote control starts on
  // without the file saying so.
  if (!*text) return defaults(RemoteControl::on);
  if (!is_valid_utf8(**text)) {
    log_problem("device link",
                "settings could not be read (stream did not contain valid UTF-8); remote control stays off");
    return defaults(RemoteControl::off);
  }
  auto settings = parse_device_link_settings(**text);
  if (!settings) {
    log_problem("device link", "settings were unreadable (" + settings.error().text +
                                   "); remote control stays off until it is turned on from this machine");
    return defaults(RemoteControl::off);
  }
  return std::move(*settings);
}

}  // namespace zentravo::device_link
