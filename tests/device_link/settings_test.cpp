#include "device_link/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/subprocess.hpp"

namespace zentravo::device_link::settings_test {
namespace {

TEST(Settings, EncodesWithTwoSpacesAndEscapedKeys) {
  DeviceLinkSettings s;
  s.remote_control = true;
  s.question_policy = default_question_policy();
  EXPECT_EQ(encode_device_link_settings(s),
            "{\n  \"remoteControl\": true,\n  \"questionPolicy\": \"approval\",\n  \"registrations\": {}\n}");
  s.registrations[registration_key("https://zentravo.com/", "u1")] = {"dev-1", "Box (Zentravo Beta)", false};
  EXPECT_EQ(encode_device_link_settings(s),
            "{\n  \"remoteControl\": true,\n  \"questionPolicy\": \"approval\",\n  \"registrations\": {\n"
            "    \"https://zentravo.com\\u0000u1\": {\n      \"deviceId\": \"dev-1\",\n"
            "      \"name\": \"Box (Zentravo Beta)\",\n      \"revoked\": false\n    }\n  }\n}");
  auto back = parse_device_link_settings(encode_device_link_settings(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->registrations.begin()->first, std::string("https://zentravo.com\0u1", 23));
}

TEST(Settings, ReadingRules) {
  auto empty = parse_device_link_settings("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->remote_control);
  EXPECT_EQ(empty->question_policy, "approval");
  EXPECT_TRUE(empty->registrations.empty());

  auto on = parse_device_link_settings(R"({"remoteControl":true,"other":[1,2]})");
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->remote_control);

  auto later_wins = parse_device_link_settings(
      R"({"registrations":{"k":{"deviceId":"a","name":"n"},"k":{"deviceId":"b","name":"n","revoked":true}}})");
  ASSERT_TRUE(later_wins);
  EXPECT_EQ(later_wins->registrations.at("k").device_id, "b");
  EXPECT_TRUE(later_wins->registrations.at("k").revoked);

  for (const char* bad :
       {R"({"remoteControl":true,"remoteControl":false})", R"({"remoteControl":"yes"})",
        R"({"registrations":{"k":{"deviceId":"a"}}})", R"({} x)", R"({"questionPolicy":null})", "[", "nul"}) {
    EXPECT_FALSE(parse_device_link_settings(bad)) << bad;
  }
  // The positional form is accepted too.
  auto positional = parse_device_link_settings(R"([true,"ask",{}])");
  ASSERT_TRUE(positional);
  EXPECT_TRUE(positional->remote_control);
  EXPECT_EQ(positional->question_policy, "ask");
}

TEST(Settings, LoadNeverFailsAndSaveReplacesAtomically) {
  zentravo::testing::TempDir dir;
  const std::filesystem::path path = dir.path() + "/device-link.json";
  EXPECT_TRUE(load_device_link_settings(path).remote_control);  // missing: on
  EXPECT_FALSE(std::filesystem::exists(path));                  // and not created

  std::ofstream(path) << "{\"remoteControl\":tru";
  EXPECT_FALSE(load_device_link_settings(path).remote_control);  // damaged: off
  EXPECT_EQ(std::filesystem::file_size(path), 20u);              // and left as it was

  DeviceLinkSettings s;
  s.remote_control = true;
  s.question_policy = "approval";
  ASSERT_TRUE(save_device_link_settings(s, path));
  EXPECT_TRUE(load_device_link_settings(path).remote_control);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/device-link.tmp"));

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // unreadable as a file: off
  EXPECT_FALSE(load_device_link_settings(path).remote_control);
  EXPECT_EQ(save_device_link_settings(s, path).error().text.rfind("could not save Device Link settings: ", 0),
            0u);
}

}  // namespace
}  // namespace zentravo::device_link::settings_test
