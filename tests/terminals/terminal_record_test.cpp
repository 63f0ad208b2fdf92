/*
 * Pins down the JSON text of terminal records and process identities, character by character, in
 * both directions. A fully filled record goes through the compact or indented writer, is compared
 * with literal text, and is mostly read back and compared with the original. The reader is also
 * fed hand-built text in two shapes, an object with named members and an array of values in a
 * fixed order, and its refusals are compared down to the column. The helper functions build those
 * inputs, so a changed member name, order or default has to be carried into them as well as into
 * the expected texts.
 */
#include "terminals/runtime/records/terminal_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace zentravo::terminals::terminal_record_test {
namespace {

// Checked at compile time, so a move-only member added to the record breaks the build here and not
// at some distant copy.
static_assert(std::is_copy_constructible_v<TerminalRecord> && std::is_copy_assignable_v<TerminalRecord>);

// The base record that the writer tests alter. It leaves stop_reason, provider_session_id,
// archived_at, exit_code and last_error unset, and the byte-exact test relies on that to see them
// written as null.
TerminalRecord full_record() {
  TerminalRecord r;
  r.id = "11111111-1111-4111-8111-111111111111";
  r.scope_id = "scope";
  r.device_id = "dev";
  r.workspace_id = "ws";
  r.channel_id = "ch";
  // Covers three cases of string writing at once: quotes and the newline must come out escaped,
  // while the two UTF-8 bytes of the accented letter must pass through as they are.
  r.title = "Tab \"1\"\n\xC3\xA9";
  r.provider = TerminalProvider::claude_code;
  r.purpose = TerminalPurpose::work;
  r.cwd = "C:\\work";
  r.status = TerminalStatus::running;
  r.resume_capability_verified = true;
  r.process_id = 4242;
  // The start time is odd on purpose of the check: doubles of this size lie 128 apart, so a detour
  // through floating point would change the last digits and fail the comparisons.
  r.process_identity = ProcessIdentity{4242, 4242, 638'500'000'000'000'001ull, "/usr/bin/zentravo"};
  r.run_nonce = "nonce";
  r.launch_guard_version = 1;
  r.created_at = 1'714'564'800'000;
  r.updated_at = 1'714'564'800'500;
  return r;
}

// The compact form, without spaces or line breaks, which the expected texts and substring searches
// below depend on.
std::string summary(const TerminalRecord& r) {
  std::string buf;
  write_terminal_record_json(r, buf);
  return buf;
}

// The members of a JSON object text in order (keys at nesting level 1 only).
std::vector<std::string> top_level_names(const std::string& json) {
  // The result is used without a check, so the argument must be valid JSON. Members of nested
  // objects stay inside their parent's value, which is why the identity's own `processId` does not
  // show up a second time.
  auto parsed = parse_json(json);
  std::vector<std::string> names;
  for (const auto& m : parsed->members) names.push_back(m.name);
  return names;
}

TEST(TerminalRecordJson, SummaryIsByteExact) {
  // Two kinds of unset value meet in this format. Here `stopReason`, `providerSessionId`,
  // `archivedAt`, `exitCode` and `lastError` are unset and still written, as null; the process
  // members are dropped when unset, as AbsentProcessMembersAreLeftOut shows.
  EXPECT_EQ(summary(full_record()),
            "{\"id\":\"11111111-1111-4111-8111-111111111111\",\"scopeId\":\"scope\",\"deviceId\":\"dev\","
            "\"workspaceId\":\"ws\",\"channelId\":\"ch\",\"title\":\"Tab \\\"1\\\"\\n\xC3\xA9\","
            "\"provider\":\"claude-code\",\"purpose\":\"work\",\"cwd\":\"C:\\\\work\",\"status\":\"running\","
            "\"stopReason\":null,\"providerSessionId\":null,\"providerSessionEstablished\":false,"
            "\"resumeCapabilityVerified\":true,\"processId\":4242,\"processIdentity\":{\"processId\":4242,"
            "\"processGroupId\":4242,\"startedAt\":638500000000000001,\"executable\":\"/usr/bin/zentravo\"},"
            "\"runNonce\":\"nonce\",\"launchGuardVersion\":1,\"createdAt\":1714564800000,"
            "\"updatedAt\":1714564800500,\"archivedAt\":null,\"exitCode\":null,\"lastError\":null}");
}

TEST(TerminalRecordJson, MemberOrderFollowsTheHistoryFileLayout) {
  // The same 23 members in the same order as the values in `positional()`. A member that is added
  // or moved has to change in both lists.
  const std::vector<std::string> sample = {"id",
                                           "scopeId",
                                           "deviceId",
                                           "workspaceId",
                                           "channelId",
                                           "title",
                                           "provider",
                                           "purpose",
                                           "cwd",
                                           "status",
                                           "stopReason",
                                           "providerSessionId",
                                           "providerSessionEstablished",
                                           "resumeCapabilityVerified",
                                           "processId",
                                           "processIdentity",
                                           "runNonce",
                                           "launchGuardVersion",
                                           "createdAt",
                                           "updatedAt",
                                           "archivedAt",
                                           "exitCode",
                                           "lastError"};
  EXPECT_EQ(top_level_names(summary(full_record())), sample);
}

TEST(TerminalRecordJson, EveryOptionalSetRoundTrips) {
  TerminalRecord r = full_record();
  r.status = TerminalStatus::stopped;
  r.stop_reason = TerminalStopReason::stopped_after_app_crash;
  r.provider_session_id = "sess";
  r.provider_session_established = true;
  r.purpose = TerminalPurpose::plugin_setup;
  r.archived_at = 1'714'564'900'000;
  // Needs the full unsigned 32-bit range: taken as a signed number, this code would be written as
  // -1073741510.
  r.exit_code = 3'221'225'786u;  // 0xC000013A, above 2^31
  r.last_error = "terminal stopped after the app crashed.";
  // The largest value the reader takes for this member; 256 is refused in the table of cases
  // below.
  r.launch_guard_version = 255;
  const std::string json = summary(r);
  // The comma is part of the search, so a number with further digits after these would not match.
  EXPECT_NE(json.find("\"exitCode\":3221225786,"), std::string::npos);
  EXPECT_NE(json.find("\"stopReason\":\"stopped_after_app_crash\""), std::string::npos);
  auto back = parse_terminal_record(json);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, r);
  EXPECT_EQ(back->process_identity->started_at, 638'500'000'000'000'001ull);  // above 2^53, exact
}

TEST(TerminalRecordJson, AbsentProcessMembersAreLeftOut) {
  TerminalRecord r = full_record();
  r.process_id.reset();
  r.process_identity.reset();
  r.run_nonce.reset();
  const std::string json = summary(r);
  // This search alone would also catch `processIdentity`, since that name begins with `processId`.
  EXPECT_EQ(json.find("processId"), std::string::npos);
  EXPECT_EQ(json.find("processIdentity"), std::string::npos);
  EXPECT_EQ(json.find("runNonce"), std::string::npos);
  // With the three members gone, their neighbours must touch, separated by a single comma. This
  // catches a stray comma as well as a null written in their place.
  EXPECT_NE(json.find("\"resumeCapabilityVerified\":true,\"launchGuardVersion\":1,"), std::string::npos);
  auto back = parse_terminal_record(json);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->process_id);
  EXPECT_FALSE(back->process_identity);
  EXPECT_FALSE(back->run_nonce);
  EXPECT_EQ(*back, r);
}

TEST(TerminalRecordJson, IndentedLayout) {
  TerminalRecord r = full_record();
  r.title = "t";
  std::string buf;
  // The last argument is the nesting depth of the record, at two spaces a level. Depth 2 puts the
  // members at 6 spaces, the identity's members at 8 and the closing brace at 4. The opening brace
  // gets no indentation, so the text can follow a key or an indent that is already written.
  write_terminal_record_json_indented(r, buf, 2);
  EXPECT_EQ(buf,
            "{\n"
            "      \"id\": \"11111111-1111-4111-8111-111111111111\",\n"
            "      \"scopeId\": \"scope\",\n"
            "      \"deviceId\": \"dev\",\n"
            "      \"workspaceId\": \"ws\",\n"
            "      \"channelId\": \"ch\",\n"
            "      \"title\": \"t\",\n"
            "      \"provider\": \"claude-code\",\n"
            "      \"purpose\": \"work\",\n"
            "      \"cwd\": \"C:\\\\work\",\n"
            "      \"status\": \"running\",\n"
            "      \"stopReason\": null,\n"
            "      \"providerSessionId\": null,\n"
            "      \"providerSessionEstablished\": false,\n"
            "      \"resumeCapabilityVerified\": true,\n"
            "      \"processId\": 4242,\n"
            "      \"processIdentity\": {\n"
            "        \"processId\": 4242,\n"
            "        \"processGroupId\": 4242,\n"
            "        \"startedAt\": 638500000000000001,\n"
            "        \"executable\": \"/usr/bin/zentravo\"\n"
            "      },\n"
            "      \"runNonce\": \"nonce\",\n"
            "      \"launchGuardVersion\": 1,\n"
            "      \"createdAt\": 1714564800000,\n"
            "      \"updatedAt\": 1714564800500,\n"
            "      \"archivedAt\": null,\n"
            "      \"exitCode\": null,\n"
            "      \"lastError\": null\n"
            "    }");
  auto back = parse_terminal_record(buf);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

// An identity is written as an object but also read from an array of its four values. The refusals
// fix the columns too: a wrong number is reported at its last character, a missing member at the
// closing brace.
TEST(ProcessIdentityJson, WritesAndReadsBothForms) {
  ProcessIdentity id{7, 7, 638'500'000'000'000'000ull, "/opt/z\\x"};
  std::string buf;
  write_process_identity_json(id, buf);
  EXPECT_EQ(buf,
            "{\"processId\":7,\"processGroupId\":7,\"startedAt\":638500000000000000,\"executable\":\"/opt/"
            "z\\\\x\"}");
  EXPECT_EQ(*parse_process_identity(buf), id);
  // White space after the value, a line break included, is accepted; other text there is refused,
  // as the last check of this test shows.
  EXPECT_EQ(*parse_process_identity("[7, 7, 638500000000000000, \"/opt/z\\\\x\"]  \n"), id);
  EXPECT_EQ(parse_process_identity("[7, 7]").error().text,
            "invalid length 2, expected struct ProcessIdentity with 4 elements at line 1 column 6");
  // Reading ends after the fourth value, so a fifth is not a length error. Column 16 is the extra
  // 5 itself, not the comma before it.
  EXPECT_EQ(parse_process_identity("[7, 7, 1, \"x\", 5]").error().text,
            "trailing characters at line 1 column 16");
  // Both `processId` and `processGroupId` are missing, and the one declared first is named.
  EXPECT_EQ(parse_process_identity("{\"executable\":\"x\",\"startedAt\":1}").error().text,
            "missing field `processId` at line 1 column 32");
  EXPECT_EQ(parse_process_identity("{\"processId\":1,\"processGroupId\":1,\"startedAt\":1}").error().text,
            "missing field `executable` at line 1 column 48");
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds. It must be refused, not
  // wrapped round to process 0.
  EXPECT_EQ(parse_process_identity(
                "{\"processId\":4294967296,\"processGroupId\":1,\"startedAt\":1,\"executable\":\"x\"}")
                .error()
                .text,
            "invalid value: integer `4294967296`, expected u32 at line 1 column 23");
  EXPECT_EQ(
      parse_process_identity("{\"processId\":1,\"processGroupId\":1,\"startedAt\":1.5,\"executable\":\"x\"}")
          .error()
          .text,
      "invalid type: floating point `1.5`, expected u64 at line 1 column 49");
  EXPECT_EQ(
      parse_process_identity("{\"processId\":1,\"processGroupId\":1,\"startedAt\":1,\"executable\":\"x\"} x")
          .error()
          .text,
      "trailing characters at line 1 column 67");
}

// A minimal object with every required member; `extra` is spliced in before the closing brace.
std::string minimal(std::string_view extra = "", std::string_view leave_out = "") {
  // The nine members without a default; the other 14 of the record may be absent from an object.
  // Giving one of these nine again in `extra` makes a duplicate, which some cases want and others
  // avoid through `leave_out`.
  std::vector<std::pair<std::string, std::string>> members = {
      {"id", "\"t1\""},         {"workspaceId", "\"w\""},  {"channelId", "\"c\""},
      {"title", "\"T\""},       {"provider", "\"shell\""}, {"cwd", "\"/\""},
      {"status", "\"exited\""}, {"createdAt", "1"},        {"updatedAt", "2"}};
  std::string json = "{";
  bool first = true;
  for (const auto& [name, value] : members) {
    // Names to drop are given between bars, and neighbours may share one, as in "|cwd|id|". The
    // bars make the match whole: a bare search for `id` would also succeed inside `provider`.
    if (leave_out.find("|" + name + "|") != std::string_view::npos) continue;
    if (!first) json += ",";
    first = false;
    json += "\"" + name + "\":" + value;
  }
  // `extra` comes without a comma at either end. It lands last, so cases can work out an error's
  // column from the length of the whole text.
  if (!extra.empty()) {
    if (!first) json += ",";
    json += extra;
  }
  return json + "}";
}

// Folds success and failure into one string, so a table row can expect either. "(read)" says that
// the text was accepted, not that the values are right.
std::string error_of(const std::string& json) {
  auto read = parse_terminal_record(json);
  return read ? std::string("(read)") : read.error().text;
}

// The defaults matter for records that lack these members: the purpose becomes `work`, the guard
// version 0, both flags false, and the texts for scope and device empty instead of being refused.
TEST(TerminalRecordRead, AbsentMembersTakeTheirDefaults) {
  auto r = parse_terminal_record(minimal());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->scope_id, "");
  EXPECT_EQ(r->device_id, "");
  EXPECT_EQ(r->purpose, TerminalPurpose::work);
  EXPECT_EQ(r->launch_guard_version, 0);
  EXPECT_FALSE(r->provider_session_established);
  EXPECT_FALSE(r->resume_capability_verified);
  EXPECT_FALSE(r->stop_reason);
  EXPECT_FALSE(r->provider_session_id);
  EXPECT_FALSE(r->archived_at);
  EXPECT_FALSE(r->exit_code);
  EXPECT_FALSE(r->last_error);
  EXPECT_EQ(r->status, TerminalStatus::exited);
  EXPECT_EQ(r->provider, TerminalProvider::shell);
  EXPECT_EQ(r->created_at, 1u);
  EXPECT_EQ(r->updated_at, 2u);
}

struct ReadCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores, as GoogleTest requires.
  std::string name;
  std::string json;
  std::string result;  // "(read)" or the error text
};

class TerminalRecordReadCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TerminalRecordReadCases, MatchTheReadingRules) {
  EXPECT_EQ(error_of(GetParam().json), GetParam().result);
}

// Reading stops at the first error, so a row about one bad value can leave out the required
// members: `{"launchGuardVersion":256}` fails on 256, not on the missing `id`. Bad values are
// reported at their last character, duplicates at the closing quote of the second name, missing
// members at the closing brace. A repeated known member is refused, but a repeated unknown one is
// skipped. Null is taken for optional members and refused for `title`. Whole numbers written as
// 1.0 or 1e3 are refused as floating point.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, TerminalRecordReadCases,
    ::testing::Values(
        ReadCase{"StopReasonNull", minimal("\"stopReason\":null"), "(read)"},
        ReadCase{"LegacyGuardZero", minimal("\"launchGuardVersion\":0"), "(read)"},
        ReadCase{"GuardOf255", minimal("\"launchGuardVersion\":255"), "(read)"},
        ReadCase{"GuardOf256", "{\"launchGuardVersion\":256}",
                 "invalid value: integer `256`, expected u8 at line 1 column 25"},
        ReadCase{"StatusInAnotherCase", "{\"status\":\"Running\"}",
                 "unknown variant `Running`, expected one of `starting`, `running`, `stopped`, `exited`, "
                 "`archived`, `failed`, `unknown` at line 1 column 19"},
        ReadCase{"StatusAsUnitObject", minimal("\"status\":{\"running\":null}"),
                 // The minimal object already has `status`; the error names the second one's closing quote.
                 "duplicate field `status` at line 1 column " +
                     std::to_string(minimal("\"status\":{\"running\":null}").rfind("\"status\"") + 8)},
        ReadCase{"PurposeUnknown", minimal("\"purpose\":\"play\""),
                 "unknown variant `play`, expected `work` or `plugin_setup` at line 1 column " +
                     std::to_string(minimal("\"purpose\":\"play\"").size() - 1)},
        ReadCase{"ProviderUnknown", "{\"provider\":\"claude\"}",
                 "unknown variant `claude`, expected one of `shell`, `claude-code`, `codex`, `cursor`, "
                 "`kimi-code` at line 1 column 20"},
        ReadCase{
            "StopReasonUnknown", "{\"stopReason\":\"stopped\"}",
            "unknown variant `stopped`, expected one of `stopped_by_context_change`, `stopped_by_app_quit`, "
            "`stopped_after_app_crash` at line 1 column 23"},
        ReadCase{"UnknownMemberSkipped", minimal("\"rows\":40,\"nested\":{\"title\":[1,{\"x\":null}]}"),
                 "(read)"},
        ReadCase{"TwoTitles", "{\"title\":\"a\",\"id\":\"x\",\"title\":\"b\"}",
                 "duplicate field `title` at line 1 column 29"},
        ReadCase{"TwoUnknowns", minimal("\"rows\":1,\"rows\":2"), "(read)"},
        ReadCase{"NoCwd", minimal("", "|cwd|"),
                 "missing field `cwd` at line 1 column " + std::to_string(minimal("", "|cwd|").size())},
        ReadCase{"NoCwdNoId", minimal("", "|cwd|id|"),
                 "missing field `id` at line 1 column " + std::to_string(minimal("", "|cwd|id|").size())},
        ReadCase{"NegativeExitCode", "{\"exitCode\":-1}",
                 "invalid value: integer `-1`, expected u32 at line 1 column 14"},
        ReadCase{"ExitCodeTooLarge", "{\"exitCode\":4294967296}",
                 "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
        ReadCase{"CreatedAtFraction", "{\"createdAt\":1.0}",
                 "invalid type: floating point `1.0`, expected u64 at line 1 column 16"},
        ReadCase{"CreatedAtExponent", "{\"createdAt\":1e3}",
                 "invalid type: floating point `1000.0`, expected u64 at line 1 column 16"},
        ReadCase{"CreatedAtNegative", "{\"createdAt\":-5}",
                 "invalid value: integer `-5`, expected u64 at line 1 column 15"},
        ReadCase{"TitleNull", "{\"title\":null}",
                 "invalid type: null, expected a string at line 1 column 13"},
        ReadCase{"FlagAsText", "{\"resumeCapabilityVerified\":\"yes\"}",
                 "invalid type: string \"yes\", expected a boolean at line 1 column 33"},
        ReadCase{"IdentityIncomplete", "{\"processIdentity\":{\"processId\":1}}",
                 "missing field `processGroupId` at line 1 column 34"},
        ReadCase{"IdentityNull", minimal("\"processIdentity\":null,\"processId\":null,\"runNonce\":null"),
                 "(read)"},
        ReadCase{"NotAnObject", "42",
                 "invalid type: integer `42`, expected struct TerminalRecord at line 1 column 2"},
        ReadCase{"TrailingGarbage", minimal() + " x",
                 "trailing characters at line 1 column " + std::to_string(minimal().size() + 2)},
        ReadCase{"TrailingWhiteSpace", minimal() + " \n\t", "(read)"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(TerminalRecordRead, EnumerationAsUnitObject) {
  // The plain `status` is left out first, or the object form would count as a duplicate. Position
  // 1 is just behind the opening brace, which is why the inserted text brings its own trailing
  // comma.
  auto r = parse_terminal_record(minimal("", "|status|").insert(1, "\"status\":{\"running\":null},"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, TerminalStatus::running);
}

// The positional form: the 23 values in declaration order.
std::string positional(int count) {
  // Each value stands at its member's place, counted from 0: `status` is 9, `stopReason` 10,
  // `createdAt` 18, `lastError` 22. The length errors below are expressed in these places.
  const std::vector<std::string> values = {"\"t1\"",
                                           "\"s\"",
                                           "\"d\"",
                                           "\"w\"",
                                           "\"c\"",
                                           "\"T\"",
                                           "\"codex\"",
                                           "\"plugin_setup\"",
                                           "\"/\"",
                                           "\"stopped\"",
                                           "\"stopped_by_app_quit\"",
                                           "null",
                                           "true",
                                           "true",
                                           "9",
                                           "[9,9,638500000000000000,\"/x\"]",
                                           "\"n\"",
                                           "1",
                                           "10",
                                           "20",
                                           "null",
                                           "2147483648",
                                           "\"e\""};
  std::string json = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) json += ",";
    // Past the 23 known values a 0 fills in, so a count of 24 gives an array that is one element
    // too long.
    json += i < static_cast<int>(values.size()) ? values[static_cast<std::size_t>(i)] : "0";
  }
  return json + "]";
}

TEST(TerminalRecordRead, PositionalFormComplete) {
  auto r = parse_terminal_record(positional(23));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->provider, TerminalProvider::codex);
  EXPECT_EQ(r->purpose, TerminalPurpose::plugin_setup);
  EXPECT_EQ(r->stop_reason, TerminalStopReason::stopped_by_app_quit);
  // The identity inside the array was itself given as an array, so this also covers the positional
  // form when nested.
  EXPECT_EQ(r->process_identity, (ProcessIdentity{9, 9, 638'500'000'000'000'000ull, "/x"}));
  // 2147483648 is 2^31, the first value that a signed 32-bit number cannot hold.
  EXPECT_EQ(r->exit_code, 2'147'483'648u);
  EXPECT_EQ(r->last_error, "e");
  // Written back as an object, it reads to the same record.
  EXPECT_EQ(*parse_terminal_record(summary(*r)), *r);
}

// The length in the message is the place of the first value that may not be missing, not the
// number of values given. The array form is stricter than the object form: `providerSessionId`,
// `archivedAt`, `exitCode` and `lastError` may be absent from an object but not cut off an array.
TEST(TerminalRecordRead, PositionalFormShortOrLong) {
  const std::string expected = ", expected struct TerminalRecord with 23 elements at line 1 column ";
  EXPECT_EQ(error_of("[]"), "invalid length 0" + expected + "2");
  std::string three = positional(3);
  EXPECT_EQ(error_of(three), "invalid length 3" + expected + std::to_string(three.size()));
  // Through `status`: `stopReason` may be cut off, `providerSessionId` may not.
  std::string ten = positional(10);
  // Ten values were given, yet 11 is reported: place 10, `stopReason`, takes its default, and
  // place 11 is the first without one.
  EXPECT_EQ(error_of(ten), "invalid length 11" + expected + std::to_string(ten.size()));
  std::string eleven = positional(11);
  EXPECT_EQ(error_of(eleven), "invalid length 11" + expected + std::to_string(eleven.size()));
  // Through `providerSessionId`: every default field up to `launchGuardVersion` may be cut off.
  std::string twelve = positional(12);
  // Places 12 to 17 take their defaults, so the reader gets as far as `createdAt` at 18 before it
  // fails.
  EXPECT_EQ(error_of(twelve), "invalid length 18" + expected + std::to_string(twelve.size()));
  std::string twenty = positional(20);
  EXPECT_EQ(error_of(twenty), "invalid length 20" + expected + std::to_string(twenty.size()));
  std::string twenty_two = positional(22);
  EXPECT_EQ(error_of(twenty_two), "invalid length 22" + expected + std::to_string(twenty_two.size()));
  std::string too_long = positional(24);
  // The array ends in "0]", so one less than its length is the column of the surplus 0.
  EXPECT_EQ(error_of(too_long),
            "trailing characters at line 1 column " + std::to_string(too_long.size() - 1));
}

TEST(TerminalRecordRead, StoppedRecordRoundTripsThroughBothWriters) {
  TerminalRecord r = full_record();
  // The largest unsigned 64-bit number, 2^64 - 1. A signed or floating-point step in either writer
  // or in the reader would not bring it back unchanged.
  r.process_identity->started_at = 18'446'744'073'709'551'615ull;
  std::string compact = summary(r);
  std::string indented;
  write_terminal_record_json_indented(r, indented, 0);
  EXPECT_EQ(*parse_terminal_record(compact), r);
  EXPECT_EQ(*parse_terminal_record(indented), r);
}

TEST(TerminalEnums, TextsBothWays) {
  for (auto s :
       {TerminalStatus::starting, TerminalStatus::running, TerminalStatus::stopped, TerminalStatus::exited,
        TerminalStatus::archived, TerminalStatus::failed, TerminalStatus::unknown}) {
    // Shows that the seven texts are distinct and readable, but not how they are spelled: renaming
    // one in both directions would still pass here.
    EXPECT_EQ(terminal_status_from_text(to_text(s)), s);
  }
  // Provider texts join words with a hyphen where the enumerator has an underscore, while the
  // purpose and stop reason texts below keep the underscore.
  EXPECT_EQ(to_text(TerminalProvider::kimi_code), "kimi-code");
  EXPECT_EQ(to_text(TerminalProvider::claude_code), "claude-code");
  EXPECT_EQ(terminal_provider_from_text("cursor"), TerminalProvider::cursor);
  // Matching is by exact case, and an unknown text gives no value instead of falling back to some
  // provider.
  EXPECT_EQ(terminal_provider_from_text("Cursor"), std::nullopt);
  EXPECT_EQ(to_text(TerminalPurpose::plugin_setup), "plugin_setup");
  EXPECT_EQ(terminal_purpose_from_text("work"), TerminalPurpose::work);
  EXPECT_EQ(to_text(TerminalStopReason::stopped_by_context_change), "stopped_by_context_change");
  EXPECT_EQ(terminal_stop_reason_from_text("stopped_after_app_crash"),
            TerminalStopReason::stopped_after_app_crash);
}

}  // namespace
}  // namespace zentravo::terminals::terminal_record_test
