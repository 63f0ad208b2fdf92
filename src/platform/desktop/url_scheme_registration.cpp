#include "platform/desktop/url_scheme_registration.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstdlib>

#include "common/unique_handle.hpp"
#include "platform/desktop/gobject_ptr.hpp"
#include "platform/os/atomic_file.hpp"
#include "platform/os/paths.hpp"

namespace zentravo::platform {
namespace {

// An argument of the Exec key: in double quotes, with the characters that are special inside them escaped
// by a backslash; then the key's own string escaping doubles every backslash, and "%" is doubled because
// launchers expand field codes.
std::string exec_argument(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

// A string value of a key: one line, so line breaks cannot add keys of their own.
std::string single_line(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string desktop_entry_text(const UrlSchemeHandler& handler) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         single_line(handler.name) +
         "\n"
         "Exec=" +
         exec_argument(handler.executable) +
         " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/" +
         single_line(handler.scheme) + ";\n";
}

Result<std::filesystem::path> user_applications_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg) / "applications";
  auto home = user_home_dir();
  if (!home) return home.error();
  return *home / ".local" / "share" / "applications";
}

Result<bool> write_desktop_entry(const std::filesystem::path& folder, const UrlSchemeHandler& handler) {
  const std::string text = desktop_entry_text(handler);
  const auto path = folder / handler.file_name;
  auto current = read_file_if_exists(path);
  if (!current) return fail("could not read " + path.string() + ": " + current.error().text);
  if (*current && **current == text) return false;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("could not create " + folder.string() + ": " + ec.message());
  // An entry is no secret: launchers of the session read it, like any other in the folder.
  auto written = write_file_atomically_through(path, atomic_temp_path(path), text, 0644);
  if (!written) return fail("could not write " + path.string() + ": " + written.error().text);
  return true;
}

Result<void> set_default_scheme_handler(const std::filesystem::path& entry, std::string_view scheme) {
  const GobjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(entry.c_str()));
  if (!info) return fail("the entry " + entry.string() + " could not be read back");
  const std::string type = "x-scheme-handler/" + std::string(scheme);
  UniqueHandle<GError, g_error_free> error;
  if (g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), type.c_str(), error.out())) return {};
  return fail("could not make it the handler of " + type + ": " + (error ? error->message : "refused"));
}

}  // namespace zentravo::platform
