/*
 * Checks the functions that prepare the link's outgoing requests and read the registration reply:
 * the socket URL, the registration body, the joined backend path and the device id taken from the
 * reply. They are called directly with plain values, so no link or runtime is needed. Tables hold
 * either the expected value or the expected error text in one column.
 */
#include "device_link/link_requests.hpp"

#include <gtest/gtest.h>

namespace zentravo::device_link::link_requests_test {
namespace {

TEST(LinkSocketUrl, MapsTheOriginAndCarriesTheDeviceIdAsAFormPair) {
  struct Case {
    std::string_view origin;
    std::string_view device_id;
    std::string_view url_or_error;
  };
  // http becomes ws and https becomes wss; a trailing slash and the default port 443 are dropped,
  // while 8443 is kept. The id is trimmed first, so two spaces count as missing, and escaping
  // works byte by byte: C3 A9 becomes %C3%A9. The case with a NUL gives its length, 4, because a
  // string_view made from the literal alone would stop at "dev", a valid id.
  const Case cases[] = {
      {"http://127.0.0.1:8123", "dev-1", "ws://127.0.0.1:8123/api/devices/ws?deviceId=dev-1"},
      {"http://localhost:8123/", "dev-1", "ws://localhost:8123/api/devices/ws?deviceId=dev-1"},
      {"https://zentravo.com", "dev-1", "wss://zentravo.com/api/devices/ws?deviceId=dev-1"},
      {"https://zentravo.com:443", "dev-1", "wss://zentravo.com/api/devices/ws?deviceId=dev-1"},
      {"https://api.zentravo.com:8443", "dev-1", "wss://api.zentravo.com:8443/api/devices/ws?deviceId=dev-1"},
      // Everything but letters, digits and "*-._" is escaped, a space as "+": the backend reads a form.
      {"http://[::1]:9", "a b+c&d=e/f~g*h-i.j_k",
       "ws://[::1]:9/api/devices/ws?deviceId=a+b%2Bc%26d%3De%2Ff%7Eg*h-i.j_k"},
      {"http://127.0.0.1:1", "  dev-1 ", "ws://127.0.0.1:1/api/devices/ws?deviceId=dev-1"},
      {"http://127.0.0.1:1", "d\xC3\xA9v", "ws://127.0.0.1:1/api/devices/ws?deviceId=d%C3%A9v"},
      {"http://example.com", "dev-1", "backend URL is outside the desktop allowlist"},
      {"ftp://zentravo.com", "dev-1", "backend URL is outside the desktop allowlist"},
      {"http://127.0.0.1:1", "  ", "device ID is required"},
      {"http://127.0.0.1:1", "dev\n1", "device ID is invalid"},
      {"http://127.0.0.1:1", std::string_view("dev\0", 4), "device ID is invalid"},
  };
  for (const auto& c : cases) {
    auto url = link_socket_url(c.origin, c.device_id);
    EXPECT_EQ(url ? *url : url.error().text, c.url_or_error) << c.origin << " " << c.device_id;
  }
  // The longest id accepted is 200 bytes. These strings are built at run time, and the table's
  // string_views would not keep them alive.
  const std::string long_id(201, 'x');
  auto too_long = link_socket_url("http://127.0.0.1:1", long_id);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text, "device ID is invalid");
  EXPECT_TRUE(link_socket_url("http://127.0.0.1:1", std::string(200, 'x')));
}

TEST(RegistrationRequest, BodyIsSortedWithNullsForAbsentMembers) {
  DeviceDescriptor device;
  device.name = "Box (Zentravo Beta)";
  device.platform = DevicePlatform::linux;
  device.app_line = AppLine::beta;
  device.app_version = "0.9.1";
  // Compares the dumped text, so key order and the explicit nulls both count. The raw strings need
  // the j delimiter because the name ends in )" and would close a plain one early.
  EXPECT_EQ(
      registration_body("inst-1", device).dump(),
      R"j({"appLine":"beta","appVersion":"0.9.1","arch":null,"channel":null,"installationId":"inst-1",)j"
      R"j("kind":"desktop","name":"Box (Zentravo Beta)","platform":"linux"})j");
  device.arch = "x86_64";
  device.channel = "beta";
  const auto body = registration_body("inst-1", device);
  EXPECT_EQ(body.at("arch"), "x86_64");
  EXPECT_EQ(body.at("channel"), "beta");
}

TEST(RegistrationRequest, JoinsPathsOntoTheBackendUrl) {
  // The base ends in a slash and the path has none in front; exactly one must stand between them.
  auto url = join_backend_path("https://zentravo.com/", "api/devices");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://zentravo.com/api/devices");
  EXPECT_FALSE(join_backend_path("not a url", "api/devices"));
}

// Unknown members are skipped and an array with the id as its element is accepted, but repeated
// fields, wrong types and trailing text are errors. Columns count from 1: in the trailing text
// case the object fills columns 1 to 20, a space follows, and the x is at 22.
TEST(RegistrationRequest, ReadsTheReplyStrictly) {
  struct Case {
    std::string_view body;
    std::string_view id_or_error;
  };
  const Case cases[] = {
      {R"({"deviceId":"dev-1"})", "dev-1"},
      {R"( {"other":[1,{"x":2}],"deviceId":"dev-2"} )", "dev-2"},
      {R"(["dev-3"])", "dev-3"},
      {R"({"deviceId":"dev-1"} x)", "invalid registration reply: trailing characters at line 1 column 22"},
      {R"({"deviceId":"a","deviceId":"b"})",
       "invalid registration reply: duplicate field `deviceId` at line 1 column 26"},
      {R"({})", "invalid registration reply: missing field `deviceId` at line 1 column 2"},
      {R"({"deviceId":7})",
       "invalid registration reply: invalid type: integer `7`, expected a string at line 1 column 13"},
      {"", "invalid registration reply: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto id = read_registration_reply(c.body);
    EXPECT_EQ(id ? *id : id.error().text, c.id_or_error) << c.body;
  }
}

}  // namespace
}  // namespace zentravo::device_link::link_requests_test
