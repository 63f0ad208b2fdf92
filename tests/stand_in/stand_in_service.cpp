/*
 * Answers the sign-in, workspace and device-link requests of the backend from maps and lists in
 * memory. HTTP requests go through one dispatcher, which records them, applies planned faults,
 * matches a route table, checks the bearer token where the route asks for it, and calls a handler.
 * WebSocket upgrades are decided separately, and an accepted link updates the device that was
 * registered over HTTP, so registration has to come before the link. Sign-in leads from a code to
 * a session token, and the token leads back to the user. Requests under the control prefix read or
 * change the same state for tests.
 */
#include "stand_in/stand_in_service.hpp"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdio>

#include "common/clock.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace zentravo::stand_in {

using nlohmann::json;
using testing::LinkFrame;
using testing::LinkPeer;
using testing::UpgradeAnswer;

namespace {

// Times and lifetimes in this file are in Unix milliseconds, so ten minutes is 10 * 60000 =
// 600000. The two heartbeat values below are the exception and are in seconds.
constexpr std::uint64_t kMinute = 60 * 1000;
constexpr std::uint64_t kCodeLifetime = 10 * kMinute;
constexpr std::uint64_t kAccessTokenLifetime = 60 * kMinute;
// This and the stale limit are only announced to the desktop in the welcome message; no code here
// closes a link for being quiet.
constexpr std::uint64_t kHeartbeatSeconds = 25;
constexpr std::uint64_t kStaleAfterSeconds = 75;
// Compared with `std::string::size`, so the limit counts bytes: a name with accented letters
// reaches it with fewer than 120 characters.
constexpr std::size_t kDeviceNameLimit = 120;
constexpr std::size_t kArrivalLimit = 4096;

testing::HttpAnswer json_answer(unsigned status, const json& body) {
  return {status, body.dump()};
}
testing::HttpAnswer error_answer(unsigned status, const std::string& text) {
  return json_answer(status, {{"error", text}});
}

// A plain browser (a page test, the front end's development server) calls from another origin; no
// cookie ever travels, so any origin may read the answers.
testing::HttpAnswer with_cross_origin(testing::HttpAnswer answer) {
  answer.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return answer;
}
// 204 has no body; the allowed methods and headers must cover what a page sends, or the browser
// drops the real request before it gets here. A new route with another method needs its entry in
// this list as well.
testing::HttpAnswer preflight_answer() {
  testing::HttpAnswer answer{204, ""};
  answer.headers = {
      {"Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS"},
      {"Access-Control-Allow-Headers", "Authorization, Content-Type, Accept, Cache-Control, Pragma"},
      {"Access-Control-Max-Age", "600"}};
  return with_cross_origin(std::move(answer));
}

// `count` must not exceed 32, the size of the byte buffer. Each byte gives one digit by its
// remainder, so a byte of 137 becomes '7', and leading zeros are kept because the result is text.
std::string random_digits(std::size_t count) {
  std::string out;
  std::array<unsigned char, 32> bytes{};
  fill_random_bytes(bytes);
  for (std::size_t i = 0; i < count; ++i) out += static_cast<char>('0' + bytes[i] % 10);
  return out;
}
// Turns 20 random bytes into 40 hex digits after the prefix; the byte 0xa7 gives "a7". The prefix
// keeps access tokens and browser exchange codes distinguishable.
std::string random_token(std::string_view prefix) {
  std::array<unsigned char, 20> bytes{};
  fill_random_bytes(bytes);
  std::string out(prefix);
  for (unsigned char b : bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Users, codes and sessions are keyed or matched by this form, so an address from a request has to
// pass through here before it is looked up or stored.
std::string normalized_email(std::string_view text) {
  return ascii_lowercase(trim_white_space(text));
}
bool looks_like_email(std::string_view email) {
  const auto at = email.find('@');
  return at != std::string_view::npos && at > 0 && email.find('.', at) != std::string_view::npos;
}

// Gives an empty string when the member is missing or not text, and also when the body is not an
// object, including one that failed to parse. Handlers can therefore call it on an unchecked body
// and test only for emptiness.
std::string text_member(const json& object, const char* name) {
  if (!object.is_object() || !object.contains(name) || !object[name].is_string()) return {};
  return object[name].get<std::string>();
}

// The token of an "Authorization: Bearer …" header; empty without one.
std::string bearer_token(const testing::RecordedRequest& request) {
  // The scheme is compared in lowercase, but the token is cut from the original header, so its
  // case is kept. The 7 is the length of "bearer ".
  const std::string header = request.header("authorization").value_or("");
  if (!ascii_lowercase(header).starts_with("bearer ")) return {};
  return std::string(trim_white_space(std::string_view(header).substr(7)));
}

// Members a test may give a seeded jam to shape its workspace; the backend's own answers never carry them.
constexpr std::array<const char*, 3> kSeedOnlyMembers = {"rooms", "agents", "workspacesEnabled"};

// Works on a copy: the stored jam must keep these members, because the workspace routes read them
// later.
json public_jam(json item) {
  for (const char* member : kSeedOnlyMembers) item.erase(member);
  return item;
}

// An empty list passes, so a test can seed a jam that has no rooms or no agents at all.
bool is_list_of_identified_objects(const json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const json& entry) {
           return entry.is_object() && !text_member(entry, "id").empty();
         });
}

json workspace_room(const std::string& id, const std::string& title, std::uint64_t created_at,
                    json workspace = json::object()) {
  return {{"id", id},
          {"title", title},
          {"state", "planning"},
          {"isArchived", false},
          {"createdAt", created_at},
          {"metadata", {{"workspace", std::move(workspace)}}}};
}

// Enough of a workspace to fill every part of the sidebar: the home room (its id is the jam's), two
// channels, an app with a goal under it, and an archived channel that stays hidden.
json default_rooms(const std::string& jam_id) {
  // Ages are counted back from the moment of the call, so the creation times move along with the
  // clock between two requests. The ids are built from the jam's: "shop" gives "shop-general",
  // "shop-app" and so on.
  const std::uint64_t now = now_unix_millis();
  json archived = workspace_room(jam_id + "-launch", "launch-plan", now - 9 * 24 * 60 * kMinute);
  archived["isArchived"] = true;
  return json::array(
      {workspace_room(jam_id, "Home", now - 10 * 24 * 60 * kMinute),
       workspace_room(jam_id + "-general", "general", now - 5 * 24 * 60 * kMinute),
       workspace_room(jam_id + "-ideas", "ideas", now - 2 * 24 * 60 * kMinute),
       workspace_room(jam_id + "-app", "Storefront", now - 3 * 24 * 60 * kMinute, {{"kind", "app"}}),
       workspace_room(jam_id + "-checkout", "Checkout flow", now - 60 * kMinute,
                      {{"kind", "goal"}, {"appRoomId", jam_id + "-app"}}),
       std::move(archived)});
}

json default_agents() {
  return json::array({{{"id", "agent-1"},
                       {"agentUsername", "builder"},
                       {"displayName", "Builder"},
                       {"kind", "builder"},
                       {"status", "idle"},
                       {"avatarId", nullptr}}});
}

bool path_matches(std::string_view pattern, std::string_view path) {
  if (pattern.size() >= 2 && pattern.ends_with("/*"))
    return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == path;
}

}  // namespace

// One request as a handler sees it: its decoded path segments, the ones a "*" took, its query and body.
struct StandInService::Call {
  // Borrowed from the server for the duration of one `answer` call; a handler must not keep the
  // call or this reference.
  const RecordedRequest& request;
  std::vector<std::string> wildcards;
  std::map<std::string, std::string> query;
  json body;  // discarded when the body is not JSON
  // Set before the handler runs on routes marked as signed in, which is why those handlers use it
  // without a check. On the other routes it stays null, and a handler that needs the user looks it
  // up itself.
  User* user = nullptr;

  // A missing parameter and an empty one give the same result, so handlers treat both as not
  // given.
  std::string query_value(const std::string& name) const {
    auto found = query.find(name);
    return found == query.end() ? std::string() : found->second;
  }
};

const std::vector<StandInService::Route>& StandInService::routes() {
  static const std::vector<Route> table = {
      {"POST", "api/auth/otp/request", &StandInService::request_code, false},
      {"POST", "api/auth/otp/verify", &StandInService::verify_code, false},
      {"GET", "auth/mobile/start-google", &StandInService::start_browser_sign_in, false},
      {"POST", "api/auth/mobile/exchange", &StandInService::exchange_code, false},
      {"GET", "api/auth/session", &StandInService::read_session, false},
      {"POST", "api/auth/refresh", &StandInService::refresh, false},
      {"POST", "api/auth/signout", &StandInService::sign_out, false},
      {"GET", "api/jam/list", &StandInService::list_jams, true},
      {"GET", "api/feature-flags/workspaces", &StandInService::workspaces_flag, true},
      {"GET", "api/jam/*", &StandInService::jam, true},
      {"GET", "api/jam/*/workspace", &StandInService::workspace_shell, true},
      {"GET", "api/jam/*/workspace/rooms", &StandInService::rooms, true},
      {"POST", "api/devices", &StandInService::register_device, true},
      {"GET", "api/devices", &StandInService::list_devices, true},
      {"GET", "api/devices/ws", &StandInService::link_without_upgrade, false},
      {"PATCH", "api/devices/*", &StandInService::rename_device, true},
      {"GET", "__stand-in/codes", &StandInService::control_code, false},
      {"POST", "__stand-in/faults", &StandInService::control_add_fault, false},
      {"DELETE", "__stand-in/faults", &StandInService::control_clear_faults, false},
      {"GET", "__stand-in/link/frames", &StandInService::control_frames, false},
      {"POST", "__stand-in/link/close", &StandInService::control_close_links, false},
      {"POST", "__stand-in/workspaces", &StandInService::control_seed_workspaces, false},
      {"POST", "__stand-in/sessions/expire", &StandInService::control_expire_sessions, false},
      {"POST", "__stand-in/sessions", &StandInService::control_adopt_session, false},
      {"GET", "__stand-in/requests", &StandInService::control_arrivals, false},
  };
  return table;
}

// Only creates the server with its options; the handlers are attached in `start`, so a service
// that was never started answers none of the routes in the table.
StandInService::StandInService(ServiceOptions options, Print print)
    : options_(std::move(options)), print_(std::move(print)) {
  testing::StandInLinkBackend::Options server;
  server.port = options_.port;
  server.ipv6_loopback_too = true;
  server_ = std::make_unique<testing::StandInLinkBackend>(server);
}

// The server goes first, while the other members still exist: its callbacks capture `this` and use
// the maps of sessions, devices and links.
StandInService::~StandInService() {
  server_.reset();
}

// Registers one catch-all per method and leaves the choice of route to `answer`. PUT has no entry
// in the table, but registering it gives it the same 404 and cross-origin header as an unknown
// path. The callbacks hold `this`, so the service must stay at its address while the server lives.
void StandInService::start() {
  for (std::string_view method : {"GET", "POST", "PATCH", "PUT", "DELETE", "OPTIONS"}) {
    server_->route(std::string(method), "/*",
                   [this](const RecordedRequest& request) { return answer(request); });
  }
  server_->decide_upgrades([this](const RecordedRequest& request) { return answer_upgrade(request); });
  server_->on_link([this](LinkPeer& peer) { link_opened(peer); },
                   [this](LinkPeer& peer, const LinkFrame& frame) { link_frame(peer, frame); });
}

// The order of the steps counts: recording comes before faults, so a request that is failed or
// left hanging is still listed, and faults come before routing, so they can hit a path that has no
// route. Control requests skip both, which lets a test inspect or clear faults while others are
// active.
StandInService::HttpAnswer StandInService::answer(const RecordedRequest& request) {
  if (request.method == "OPTIONS") return preflight_answer();
  const bool control = request.path.starts_with(kControlPrefix);
  if (!control) {
    // Drops the oldest entry at the limit, so the list holds the latest 4096 requests.
    if (arrivals_.size() == kArrivalLimit) arrivals_.erase(arrivals_.begin());
    arrivals_.push_back({request.method, request.path, now_unix_millis()});
    // Taken before the session check, so a request without a valid token uses up a fault too.
    if (auto fault = take_fault(request.method, request.path)) {
      if (fault->hang) return HttpAnswer::never_answer();
      return with_cross_origin(error_answer(fault->status, fault->error));
    }
  }
  auto target = boost::urls::parse_origin_form(request.target);
  if (!target) return with_cross_origin(error_answer(400, "unreadable request target"));
  std::vector<std::string> segments;
  // The segments come out percent-decoded after splitting, so "a%2Fb" remains one segment with the
  // value "a/b" and cannot shift the match.
  for (auto segment : target->segments()) segments.push_back(segment);
  for (const Route& route : routes()) {
    if (route.method != request.method) continue;
    // Built anew for each candidate route, so wildcards collected by a pattern that failed halfway
    // do not reach the next one.
    Call call{request, {}, {}, json(), nullptr};
    std::size_t index = 0;
    bool matches = true;
    std::string_view rest = route.pattern;
    while (matches && !rest.empty()) {
      const auto slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (index >= segments.size()) {
        matches = false;
      } else if (part == "*") {
        call.wildcards.push_back(segments[index++]);
      } else {
        matches = part == segments[index++];
      }
    }
    if (!matches || index != segments.size()) continue;
    // When a parameter is repeated, its last value stays.
    for (auto param : target->params()) call.query[param.key] = param.value;
    // With exceptions turned off, an empty or malformed body becomes a discarded value instead of
    // throwing, and the handler decides whether that matters.
    call.body = json::parse(request.body, nullptr, false);
    // Checked only after a route has matched, so an unknown path gives 404 even without a token.
    if (route.signed_in) {
      call.user = signed_in_user(request);
      if (call.user == nullptr) return with_cross_origin(error_answer(401, "Unauthorized"));
    }
    return with_cross_origin((this->*route.handler)(call));
  }
  return with_cross_origin(error_answer(404, "Not found"));
}

// Hands out the oldest fault that fits and counts it down, so several faults for one path are
// served in the order they were added. The copy is made before the entry may be erased.
// `remaining` is at least 1 on entry, as `control_add_fault` requires, so the countdown cannot
// wrap.
std::optional<StandInService::Fault> StandInService::take_fault(std::string_view method,
                                                                std::string_view path) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->method != method || !path_matches(it->path, path)) continue;
    Fault fault = *it;
    if (--it->remaining == 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

// Null for a missing, unknown or expired token; a session ends at the very millisecond of
// `expires_at`. The lookup with `at` holds because both places that store a session call
// `user_for` first, and users are never removed.
StandInService::User* StandInService::signed_in_user(const RecordedRequest& request) {
  auto session = sessions_.find(bearer_token(request));
  if (session == sessions_.end() || session->second.expires_at <= now_unix_millis()) return nullptr;
  return &users_.at(session->second.email);
}

StandInService::User& StandInService::user_for(const std::string& email) {
  auto found = users_.find(email);
  if (found != users_.end()) return found->second;
  User user;
  user.id = "user-" + std::to_string(next_user_++);
  user.email = email;
  user.name = email.substr(0, email.find('@'));
  user.jams = seeded_jams();
  return users_.emplace(email, std::move(user)).first->second;
}

// The ids come from a counter shared by all accounts, so two accounts never get the same generated
// jam id.
json StandInService::seeded_jams() {
  const std::uint64_t now = now_unix_millis();
  const std::uint64_t day = 24 * 60 * kMinute;
  json planner = {{"id", "jam-" + std::to_string(next_jam_++)},
                  {"name", "Recipe Planner"},
                  {"description", "Plans a week of dinners from what is in the fridge."},
                  {"type", "web-app"},
                  {"createdAt", now - 3 * day},
                  {"updatedAt", now - 60 * kMinute},
                  {"isPublic", false},
                  {"roomStates", json::array({"planning"})},
                  {"hasPublishedRoom", false}};
  json agent = {{"id", "jam-" + std::to_string(next_jam_++)},
                {"name", "Support Agent"},
                {"description", "Answers questions about the team's handbook."},
                {"type", "agent"},
                {"createdAt", now - 10 * day},
                {"updatedAt", now - day},
                {"isPublic", true},
                {"roomStates", json::array({"merged"})},
                {"hasPublishedRoom", true}};
  return json::array({planner, agent});
}

json StandInService::session_user(const User& user, std::uint64_t expires_at) const {
  return {{"userId", user.id}, {"userName", user.name},  {"userImage", nullptr},   {"email", user.email},
          {"admin", false},    {"needsUsername", false}, {"expiresAt", expires_at}};
}

// Adds a session and leaves others of the same account alone, so several devices can be signed in
// at once. A caller that replaces a token, such as `refresh`, has to remove the old one itself.
json StandInService::grant_for(const std::string& email) {
  const User& user = user_for(email);
  const std::uint64_t expires_at = now_unix_millis() + kAccessTokenLifetime;
  const std::string token = random_token("stand-in-");
  sessions_[token] = Session{email, expires_at};
  return {{"accessToken", token}, {"session", session_user(user, expires_at)}, {"expiresAt", expires_at}};
}

StandInService::HttpAnswer StandInService::request_code(const Call& call) {
  const std::string email = normalized_email(text_member(call.body, "email"));
  if (!looks_like_email(email)) {
    return json_answer(400, {{"success", false}, {"message", "Enter a valid email address"}});
  }
  // Storing it under the address replaces a code requested earlier, so only the latest one works.
  IssuedCode issued{random_digits(6), now_unix_millis() + kCodeLifetime};
  print_("code for " + email + ": " + issued.code);
  // Read before the move below, after which `issued` should not be used.
  const std::uint64_t expires_at = issued.expires_at;
  codes_[email] = std::move(issued);
  return json_answer(200, {{"success", true},
                           {"message", "We sent a code to " + email},
                           {"canResend", true},
                           {"expiresAt", expires_at}});
}

StandInService::HttpAnswer StandInService::verify_code(const Call& call) {
  const std::string email = normalized_email(text_member(call.body, "email"));
  const std::string code(trim_white_space(text_member(call.body, "code")));
  auto issued = codes_.find(email);
  // The end check must come first, since the later conditions read the entry. A failed attempt
  // leaves the code in place, so a typing mistake does not force a new request.
  if (issued == codes_.end() || code.empty() || issued->second.code != code ||
      issued->second.expires_at <= now_unix_millis()) {
    return error_answer(400, "Invalid or expired code");
  }
  // Removed before the session is granted, which makes the code work once.
  codes_.erase(issued);
  return json_answer(200, grant_for(email));
}

// There is no page to fill in: the configured browser user counts as signed in at once, and the
// redirect carries a one-time exchange code, not the access token itself.
StandInService::HttpAnswer StandInService::start_browser_sign_in(const Call& call) {
  auto redirect = boost::urls::parse_uri(call.query_value("redirect_uri"));
  if (!redirect) return error_answer(400, "redirect_uri is not a URL");
  const std::string code = random_token("exchange-");
  exchange_[code] = normalized_email(options_.browser_user_email);
  boost::urls::url back(*redirect);
  back.params().append({"code", code});
  back.params().append({"state", call.query_value("state")});
  print_("browser sign-in as " + options_.browser_user_email);
  HttpAnswer answer{302, ""};
  answer.headers.emplace_back("Location", std::string(back.buffer()));
  return answer;
}

// The code works once and has no time limit. A missing code reads as an empty string, which is
// never a key here because stored codes start with "exchange-".
StandInService::HttpAnswer StandInService::exchange_code(const Call& call) {
  auto found = exchange_.find(text_member(call.body, "code"));
  if (found == exchange_.end()) return error_answer(400, "Invalid or expired code");
  const std::string email = found->second;
  exchange_.erase(found);
  return json_answer(200, grant_for(email));
}

// Being signed out is a normal answer with status 200 and a null session, not a 401, so the route
// is not marked as signed in and checks the token itself.
StandInService::HttpAnswer StandInService::read_session(const Call& call) {
  const User* user = signed_in_user(call.request);
  if (user == nullptr) return json_answer(200, {{"session", nullptr}});
  // Cannot miss, because `signed_in_user` has just found a session under the same token.
  const Session& session = sessions_.at(bearer_token(call.request));
  return json_answer(200, {{"session", session_user(*user, session.expires_at)}});
}

// An expired access token still refreshes until it is signed out: the token is the session's handle.
StandInService::HttpAnswer StandInService::refresh(const Call& call) {
  auto session = sessions_.find(bearer_token(call.request));
  if (session == sessions_.end()) return error_answer(401, "Session expired. Sign in again.");
  // Copied before the erase, which destroys the session that holds it. The new token is granted
  // only after the old one is gone, so the two are never valid together.
  const std::string email = session->second.email;
  sessions_.erase(session);
  return json_answer(200, grant_for(email));
}

StandInService::HttpAnswer StandInService::sign_out(const Call& call) {
  // `erase` returns how many entries it removed, so an unknown token or a second sign-out gives
  // "success": false, still with status 200.
  return json_answer(200, {{"success", sessions_.erase(bearer_token(call.request)) > 0}});
}

// The pointer leads into the user's own list and holds only until the jams are seeded again, so it
// is used within one request. With duplicate ids the first jam is found.
const json* StandInService::find_jam(const User& user, std::string_view id) {
  for (const json& item : user.jams) {
    if (item.value("id", "") == id) return &item;
  }
  return nullptr;
}

StandInService::HttpAnswer StandInService::list_jams(const Call& call) {
  json jams = json::array();
  for (const json& item : call.user->jams) jams.push_back(public_jam(item));
  return json_answer(200, {{"jams", std::move(jams)}});
}

// A jam seeded with workspacesEnabled false is a plain jam; any other id, or none, reads as enabled.
StandInService::HttpAnswer StandInService::workspaces_flag(const Call& call) {
  const std::string id(trim_white_space(call.query_value("jamId")));
  const json* item = id.empty() ? nullptr : find_jam(*call.user, id);
  // The null test comes first and stands for both "no id" and "unknown id"; only a jam that was
  // found can switch the flag off.
  const bool enabled = item == nullptr || item->value("workspacesEnabled", true);
  return json_answer(200, {{"enabled", enabled}, {"userId", call.user->id}});
}

StandInService::HttpAnswer StandInService::jam(const Call& call) {
  // Index 0 exists because the route's pattern contains one "*"; the same holds for the other
  // handlers that read it.
  const json* item = find_jam(*call.user, call.wildcards[0]);
  if (item == nullptr) return error_answer(404, "Jam not found");
  return json_answer(200, {{"jam", public_jam(*item)}});
}

// The workspace routes of a jam that is not a workspace answer as the backend does for an account
// without workspaces, so the front end's reading of that refusal can be tried against it.
const json* StandInService::workspace_of(const Call& call, HttpAnswer& refusal) {
  // Returns the jam or fills `refusal`, never both. Callers must return the refusal on null, since
  // it is left untouched on success.
  const json* item = find_jam(*call.user, call.wildcards[0]);
  if (item == nullptr) {
    refusal = error_answer(404, "Jam not found");
  } else if (!item->value("workspacesEnabled", true)) {
    refusal = error_answer(404, "Workspaces are not enabled for this jam");
    item = nullptr;
  }
  return item;
}

StandInService::HttpAnswer StandInService::workspace_shell(const Call& call) {
  HttpAnswer refusal;
  const json* item = workspace_of(call, refusal);
  if (item == nullptr) return refusal;
  const std::string& id = call.wildcards[0];
  return json_answer(200, {{"homeRoom", {{"id", id}, {"name", "Home"}}},
                           {"agents", item->contains("agents") ? (*item)["agents"] : default_agents()},
                           {"apps", json::array()},
                           {"activity", json::array()},
                           {"terminals", json::array()}});
}

StandInService::HttpAnswer StandInService::rooms(const Call& call) {
  HttpAnswer refusal;
  const json* item = workspace_of(call, refusal);
  if (item == nullptr) return refusal;
  json rooms = item->contains("rooms") ? (*item)["rooms"] : default_rooms(call.wildcards[0]);
  return json_answer(200, {{"rooms", std::move(rooms)}, {"hasHomeRoom", true}});
}

// All three parts are needed: an accepted link does not count until its hello has been welcomed,
// and `link` keeps pointing at the last peer after that peer has ended.
bool StandInService::online(const Device& device) const {
  return device.link != nullptr && device.welcomed && !device.link->ended();
}

json StandInService::device_json(const Device& device) const {
  return {{"id", device.id},
          {"name", device.name},
          {"platform", device.platform},
          {"appLine", device.app_line},
          {"appVersion", device.app_version},
          {"online", online(device)},
          {"remoteControl", device.remote_control},
          {"lastSeenAt", device.last_seen_at == 0 ? json(nullptr) : json(device.last_seen_at)}};
}

// Another account's device gives the same null as an unknown id, so callers do not reveal that it
// exists.
StandInService::Device* StandInService::device_of(const std::string& user_id, const std::string& device_id) {
  auto found = devices_.find(device_id);
  if (found == devices_.end() || found->second.user_id != user_id) return nullptr;
  return &found->second;
}

// One device per installation and account: a desktop registering again keeps its id.
StandInService::HttpAnswer StandInService::register_device(const Call& call) {
  const std::string installation = text_member(call.body, "installationId");
  if (installation.empty()) return error_answer(400, "installationId is required");
  Device* device = nullptr;
  // Both parts must match: the same installation signed in to a second account gets a second
  // device.
  for (auto& [id, known] : devices_) {
    if (known.user_id == call.user->id && known.installation_id == installation) device = &known;
  }
  if (device == nullptr) {
    const std::string id = "dev-" + std::to_string(next_device_++);
    device = &devices_[id];
    device->id = id;
    device->user_id = call.user->id;
    device->installation_id = installation;
  }
  // Overwritten on each registration, for a new device and a known one alike, while the link and
  // the remote-control setting stay as they are. A missing member becomes empty text.
  device->name = text_member(call.body, "name");
  device->platform = text_member(call.body, "platform");
  device->app_line = text_member(call.body, "appLine");
  device->app_version = text_member(call.body, "appVersion");
  return json_answer(200, {{"deviceId", device->id}});
}

StandInService::HttpAnswer StandInService::list_devices(const Call& call) {
  json list = json::array();
  for (const auto& [id, device] : devices_) {
    if (device.user_id == call.user->id) list.push_back(device_json(device));
  }
  return json_answer(200, {{"devices", list}});
}

StandInService::HttpAnswer StandInService::rename_device(const Call& call) {
  Device* device = device_of(call.user->id, call.wildcards[0]);
  if (device == nullptr) return error_answer(404, "Device not found");
  const std::string name(trim_white_space(text_member(call.body, "name")));
  // Checked after trimming, so a name of blanks counts as empty. A refused name leaves the old one
  // in place.
  if (name.empty() || name.size() > kDeviceNameLimit) return error_answer(400, "name is invalid");
  device->name = name;
  return json_answer(200, {{"device", device_json(*device)}});
}

// Serves a plain GET on the link's path; an actual upgrade is decided by `answer_upgrade`. The
// route needs no session, so the caller learns about the missing upgrade even without a token.
StandInService::HttpAnswer StandInService::link_without_upgrade(const Call&) {
  return error_answer(426, "the device link needs a WebSocket upgrade");
}

// Faults come first, as for plain requests, so a test can refuse or silence a reconnect. A missing
// or expired session gives 401 and a device the account does not own gives 403, which lets the
// desktop tell the two apart. Nothing is added to the recorded arrivals here.
UpgradeAnswer StandInService::answer_upgrade(const RecordedRequest& request) {
  if (auto fault = take_fault(request.method, request.path)) {
    return fault->hang ? UpgradeAnswer::silent() : UpgradeAnswer::refuse(fault->status);
  }
  const User* user = signed_in_user(request);
  if (user == nullptr) return UpgradeAnswer::refuse(401);
  auto target = boost::urls::parse_origin_form(request.target);
  std::string device_id;
  if (target) {
    for (auto param : target->params()) {
      if (param.key == "deviceId") device_id = param.value;
    }
  }
  // A device this account never registered counts as signed out of remote control.
  if (device_of(user->id, device_id) == nullptr) return UpgradeAnswer::refuse(403);
  return UpgradeAnswer::accept();
}

// Relies on `answer_upgrade` having accepted this same request: the target was parsed and the
// device found there, and devices are never removed, so neither is checked again.
void StandInService::link_opened(LinkPeer& peer) {
  auto target = boost::urls::parse_origin_form(peer.upgrade_request().target);
  std::string device_id;
  for (auto param : target->params()) {
    if (param.key == "deviceId") device_id = param.value;
  }
  // Entries are not removed when a link ends, so `control_frames` can still show what was
  // exchanged on earlier links.
  links_.emplace_back(&peer, device_id);
  Device& device = devices_.at(device_id);
  // One link per device: the newer window takes it.
  if (device.link != nullptr && !device.link->ended()) device.link->close(4001, "superseded");
  device.link = &peer;
  // The new link has to send its own hello; without this reset the device would appear online on
  // the strength of the previous link's welcome.
  device.welcomed = false;
}

void StandInService::link_frame(LinkPeer& peer, const LinkFrame& frame) {
  auto link = std::find_if(links_.begin(), links_.end(), [&](const auto& l) { return l.first == &peer; });
  Device& device = devices_.at(link->second);
  // Leaves before the message check below, which would otherwise treat the peer's close as a
  // protocol error.
  if (frame.kind == LinkFrame::Kind::close) return;
  const json message = frame.json();
  // Anything that is not a JSON object with a "type" ends the link with 4004. An unknown type is
  // accepted and only refreshes the time the device was last seen.
  if (frame.kind != LinkFrame::Kind::text || !message.is_object() || !message.contains("type")) {
    peer.close(4004, "protocol_error");
    return;
  }
  // A link that a newer one has replaced can still deliver frames; ignoring them keeps the old
  // window from marking the device online or changing its settings.
  if (device.link != &peer) return;
  const std::string type = message.value("type", "");
  device.last_seen_at = now_unix_millis();
  if (type == "hello") {
    // A hello without capabilities keeps the value from an earlier link, whereas capabilities that
    // lack `remoteControl` turn it off.
    if (message.contains("capabilities") && message["capabilities"].is_object()) {
      device.remote_control = message["capabilities"].value("remoteControl", false);
    }
    device.welcomed = true;
    peer.send_text(testing::welcome_text(device.id, device.user_id, kHeartbeatSeconds, kStaleAfterSeconds,
                                         device.last_seen_at));
    print_("device " + device.id + " (" + device.name + ") online");
  } else if (type == "capabilities" && message["capabilities"].is_object()) {
    device.remote_control = message["capabilities"].value("remoteControl", false);
  } else if (type == "event" && message.contains("id") && message["id"].is_string()) {
    // The acknowledgement repeats the event's own id so the sender can pair them; an event without
    // a text id gets no reply.
    peer.send_text(json{{"type", "event.ack"}, {"id", message["id"]}}.dump());
  }
}

// Only reads the code, so it can still be used to sign in afterwards. The expiry is returned, not
// checked.
StandInService::HttpAnswer StandInService::control_code(const Call& call) {
  const std::string email = normalized_email(call.query_value("email"));
  auto issued = codes_.find(email);
  if (issued == codes_.end()) return error_answer(404, "no code issued for " + email);
  return json_answer(
      200, {{"email", email}, {"code", issued->second.code}, {"expiresAt", issued->second.expires_at}});
}

StandInService::HttpAnswer StandInService::control_add_fault(const Call& call) {
  const json& body = call.body;
  Fault fault;
  fault.method = text_member(body, "method");
  fault.path = text_member(body, "path");
  if (fault.method.empty() || !fault.path.starts_with("/")) {
    return error_answer(400, "a fault needs a method and a path starting with /");
  }
  // The body is known to be an object at this point, because a method was read from it; `value`
  // would throw on anything else. Left-out members mean one use with status 500.
  const json count = body.value("count", json(1));
  const json status = body.value("status", json(500));
  // The type tests come first so `get` is not called on text, and the ranges are checked as `long
  // long` before the conversion to unsigned: a count of -1 is refused here instead of turning into
  // a huge number.
  if (!count.is_number_integer() || count.get<long long>() < 1 || count.get<long long>() > 1000000 ||
      !status.is_number_integer() || status.get<long long>() < 100 || status.get<long long>() > 599) {
    return error_answer(400, "count must be at least 1 and status an HTTP status");
  }
  fault.remaining = count.get<unsigned>();
  fault.status = status.get<unsigned>();
  fault.hang = body.value("hang", false);
  if (body.contains("error")) {
    if (!body["error"].is_string()) return error_answer(400, "a fault's error must be text");
    fault.error = body["error"].get<std::string>();
  }
  // Added at the end, since `take_fault` searches from the front and older faults must be served
  // first.
  faults_.push_back(std::move(fault));
  return json_answer(200, {{"faults", faults_.size()}});
}

StandInService::HttpAnswer StandInService::control_clear_faults(const Call&) {
  faults_.clear();
  return json_answer(200, {{"faults", 0}});
}

StandInService::HttpAnswer StandInService::control_arrivals(const Call& call) {
  const std::string only = call.query_value("path");
  json requests = json::array();
  for (const Arrival& arrival : arrivals_) {
    if (!only.empty() && arrival.path != only) continue;
    requests.push_back({{"method", arrival.method}, {"path", arrival.path}, {"at", arrival.at}});
  }
  return json_answer(200, {{"requests", std::move(requests)}});
}

// Lists links in the order they were opened, ended ones included, and can be narrowed to one
// device. Binary frames show only their size, because raw bytes may not be valid JSON text.
StandInService::HttpAnswer StandInService::control_frames(const Call& call) {
  const std::string only = call.query_value("deviceId");
  json links = json::array();
  for (const auto& [peer, device_id] : links_) {
    if (!only.empty() && device_id != only) continue;
    json frames = json::array();
    for (const LinkFrame& frame : peer->frames()) {
      switch (frame.kind) {
        case LinkFrame::Kind::text:
          frames.push_back({{"kind", "text"}, {"text", frame.data}});
          break;
        case LinkFrame::Kind::binary:
          frames.push_back({{"kind", "binary"}, {"size", frame.data.size()}});
          break;
        case LinkFrame::Kind::close:
          frames.push_back({{"kind", "close"},
                            {"code", frame.close_code ? json(*frame.close_code) : json(nullptr)},
                            {"reason", frame.data}});
          break;
        case LinkFrame::Kind::ended:
          frames.push_back({{"kind", "ended"}});
          break;
      }
    }
    links.push_back({{"deviceId", device_id}, {"open", !peer->ended()}, {"frames", frames}});
  }
  return json_answer(200, {{"links", links}});
}

StandInService::HttpAnswer StandInService::control_close_links(const Call& call) {
  const std::string only = text_member(call.body, "deviceId");
  std::optional<std::uint16_t> code;
  if (call.body.is_object() && call.body.contains("code")) {
    // Checked before the conversion to 16 bits, where 70000 would silently become 4464. The
    // unsigned test also rejects negative numbers, fractions and text.
    if (!call.body["code"].is_number_unsigned() || call.body["code"].get<unsigned>() > 4999) {
      return error_answer(400, "code must be a close code");
    }
    code = call.body["code"].get<std::uint16_t>();
  }
  const std::string reason = text_member(call.body, "reason");
  unsigned closed = 0;
  // Without a device id this closes every link still open. Ended ones are skipped, so the returned
  // count is the number of links that this request closed.
  for (const auto& [peer, device_id] : links_) {
    if ((!only.empty() && device_id != only) || peer->ended()) continue;
    peer->close(code, reason);
    ++closed;
  }
  return json_answer(200, {{"closed", closed}});
}

StandInService::HttpAnswer StandInService::control_seed_workspaces(const Call& call) {
  const std::string email = normalized_email(text_member(call.body, "email"));
  // The address check also guards the body: a valid address can only come from an object, so
  // `contains` and the indexing after it are sound.
  if (!looks_like_email(email) || !call.body.contains("jams") || !call.body["jams"].is_array()) {
    return error_answer(400, "seeding needs an email and a list of jams");
  }
  // The whole list is checked before anything is stored, so one bad jam among good ones leaves the
  // account as it was.
  for (const json& item : call.body["jams"]) {
    if (!item.is_object() || text_member(item, "id").empty())
      return error_answer(400, "every jam needs an id");
    for (const char* list : {"rooms", "agents"}) {
      if (item.contains(list) && !is_list_of_identified_objects(item[list]))
        return error_answer(400, std::string("a jam's ") + list + " must be objects with an id");
    }
    if (item.contains("workspacesEnabled") && !item["workspacesEnabled"].is_boolean())
      return error_answer(400, "a jam's workspacesEnabled must be true or false");
  }
  // Creates the account when needed, so a test can seed before the first sign-in. The given list
  // then replaces all of the account's jams, the two default ones included, and an empty list
  // leaves none.
  User& user = user_for(email);
  user.jams = call.body["jams"];
  return json_answer(200, {{"userId", user.id}, {"jams", user.jams.size()}});
}

StandInService::HttpAnswer StandInService::control_expire_sessions(const Call& call) {
  const std::string email = normalized_email(text_member(call.body, "email"));
  unsigned expired = 0;
  for (auto& [token, session] : sessions_) {
    if (session.email != email) continue;
    // One millisecond in the past is enough, since a session must end later than now to count as
    // live. The entry stays in the map so its token can still be refreshed.
    session.expires_at = now_unix_millis() - 1;
    ++expired;
  }
  return json_answer(200, {{"expired", expired}});
}

// The stand-in keeps nothing across a restart, so a journey that restarts it hands back the session the
// desktop still holds: the token becomes a live session of that account again.
StandInService::HttpAnswer StandInService::control_adopt_session(const Call& call) {
  const std::string email = normalized_email(text_member(call.body, "email"));
  const std::string token = text_member(call.body, "accessToken");
  if (!looks_like_email(email) || token.empty()) {
    return error_answer(400, "adopting a session needs an email and an accessToken");
  }
  // Called for its effect, not its result: `signed_in_user` expects the account of every stored
  // session to exist, and after a restart it does not yet.
  user_for(email);
  // Gives the token a full hour from now. A token that is already known is overwritten, including
  // the account it belongs to.
  sessions_[token] = Session{email, now_unix_millis() + kAccessTokenLifetime};
  return json_answer(200, {{"adopted", true}});
}

}  // namespace zentravo::stand_in
