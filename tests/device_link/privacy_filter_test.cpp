#include "device_link/privacy_filter.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zentravo::device_link::privacy_filter_test {
namespace {

using nlohmann::json;

const std::string kBullets(kMaskedSecret);
const std::string kGithubToken = "ghp_" + std::string(36, 'A');

TEST(PrivacyFilter, CommandsKeepTheirShapeButLoseTheirSecrets) {
  struct Case {
    std::string command;
    std::string shown;
  };
  const Case cases[] = {
      {"export OPENAI_API_KEY=sk-123", "export OPENAI_API_KEY=" + kBullets},
      {"gh --token=abc repo", "gh --token=" + kBullets + " repo"},
      {"MONKEY=banana make", "MONKEY=" + kBullets + " make"},
      {"db_password=hunter2 ./run", "db_password=" + kBullets + " ./run"},
      {"GH_PAT=x GH_PATH=/bin", "GH_PAT=" + kBullets + " GH_PATH=/bin"},
      {"X=" + kGithubToken, "X=" + kBullets},
      {"gh auth login --with-token " + kGithubToken, "gh auth login --with-token " + kBullets},
      {"curl -H \"Authorization: Bearer abc123\" https://api.example.com",
       "curl -H \"Authorization: Bearer " + kBullets + "\" https://api.example.com"},
      {"curl -H 'authorization: bearer xyz' x", "curl -H 'authorization: bearer " + kBullets + "' x"},
      {"x \"Bearer abc\",", "x \"Bearer " + kBullets + "\","},
      {"BEARER: abc", "BEARER: " + kBullets},
      {"bearers abc", "bearers abc"},
      // A bearer value the first pass already masked, quotes and all, keeps that mask behind the new
      // one: what trails its last letter or digit is the mask itself.
      {"-H \"Authorization: Bearer " + kGithubToken + "\"",
       "-H \"Authorization: Bearer " + kBullets + kBullets},
      {"echo Bearer", "echo Bearer"},
      {"echo Bearer  x", "echo Bearer  x"},
      {"ls  -la   /tmp", "ls  -la   /tmp"},
      {"NAME=value make", "NAME=value make"},
      {"SECRET=x env_secret_file=y", "SECRET=" + kBullets + " env_secret_file=" + kBullets},
      {"TOKEN= run", "TOKEN=" + kBullets + " run"},
      {"opt=a=SECRET", "opt=a=SECRET"},
      {"echo '" + kGithubToken + "'", "echo " + kBullets},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_command(c.command), c.shown) << c.command;
}

TEST(PrivacyFilter, ALongCommandIsMaskedWholeBeforeItIsCut) {
  // The token straddles the 120th character: cutting first would leave its first part visible.
  const std::string prefix = "echo " + std::string(50, '.') + " " + std::string(50, '.') + " ";
  const std::string command = prefix + kGithubToken;
  const std::string shown = redact_and_cut_command(command, 120);
  EXPECT_EQ(shown.find("ghp_"), std::string::npos);
  EXPECT_EQ(shown, prefix + kBullets);
  // Cut by characters, never inside a bullet.
  EXPECT_EQ(redact_and_cut_command("KEY=x", 6), "KEY=" + kBullets.substr(0, 6));
}

TEST(PrivacyFilter, PathMentionsAreFoundAtTheStartOfAWord) {
  struct Case {
    const char* text;
    bool path;
  };
  const Case cases[] = {
      {"/usr/bin/env", true},
      {"run /usr/bin/env now", true},
      {"x=/a/b", true},
      {"see (/etc/hosts)", true},
      {"see ~/notes", true},
      {"C:\\Users", true},
      {"open d:/data", true},
      {"a\\\\b", true},
      {"`/opt/x/`", true},
      {"/tmp", false},
      {"a/b/c", false},
      {"http://host/path", false},
      {"// note/x", false},
      {"/a b/c", false},
      {"ratio 1/2/3", false},
      {"plain words", false},
      {"", false},
      {"x~/y", false},
      {"x\t/a/b", true},
      {"say \"/a/b\"", true},
      {"'/a/b'", true},
      {"a,/b/c", true},
      {"key:/a/b", true},
      {"a;/b/c", true},
      {"<~/x>", true},
      {"[/a/b]", true},
      {"x)/a/b", false},
      {"x./a/b", false},
      {"1:/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_path(c.text), c.path) << c.text;
}

TEST(PrivacyFilter, FolderLabelsAndTokens) {
  const std::pair<const char*, const char*> labels[] = {
      {"C:\\", "workspace"},     {"C:\\Users\\me\\proj\\", "proj"},
      {"/home/me/proj", "proj"}, {"  /home/me/proj//  ", "proj"},
      {"", "workspace"},         {"proj", "proj"},
      {"/", "workspace"},        {"C:", "workspace"},
      {"share\\D:", "share"},
  };
  for (const auto& [path, label] : labels) EXPECT_EQ(folder_label(path), label) << path;
  EXPECT_EQ(folder_label("/x/" + std::string(250, 'f')), std::string(200, 'f'));

  EXPECT_TRUE(looks_like_token("\"" + std::string(32, 'a') + "'"));
  EXPECT_FALSE(looks_like_token(std::string(31, 'a')));
  EXPECT_FALSE(looks_like_token(std::string(31, 'a') + "."));
}

TEST(PrivacyFilter, PermissionPromptsShowOnlyWhatLiesInsideTheProject) {
  struct Case {
    json event;
    std::string prompt;
  };
  const Case cases[] = {
      {{{"tool_name", "Read"}, {"tool_input", {{"file_path", "/home/me/proj/src/main.rs"}}}},
       "Read wants to access src/main.rs."},
      {{{"tool_name", "Read"}, {"tool_input", {{"file_path", "/home/me/proj"}}}},
       "Read wants to access <outside-project>/proj."},
      {{{"tool_name", "Read"}, {"tool_input", {{"path", "/home/me/projx/a"}}}},
       "Read wants to access <outside-project>/a."},
      {{{"toolName", "Edit"}, {"toolInput", {{"filePath", "/etc/passwd"}}}},
       "Edit wants to access <outside-project>/passwd."},
      {{{"tool_name", "Read"}, {"tool_input", {{"file_path", "C:\\home\\me\\proj\\a.txt"}}}},
       "Read wants to access <outside-project>/a.txt."},
      {{{"tool_name", "Read"}, {"tool_input", {{"notebook_path", "~/x/y.ipynb"}}}},
       "Read wants to access <outside-project>/y.ipynb."},
      {{{"tool_name", "Read"}, {"tool_input", {{"file_path", "src/a.rs"}}}},
       "Read wants to access src/a.rs."},
      {{{"tool_name", "Bash"}, {"tool_input", {{"command", "export API_KEY=1 && ls"}}}},
       "Bash wants to run `export API_KEY=" + kBullets + " && ls`."},
      {{{"tool_name", "  "}, {"tool_input", {{"file_path", 3}}}}, "A tool is waiting for your approval."},
      {{{"tool_name", "Bash"}, {"tool_input", "ls"}}, "Bash is waiting for your approval."},
      {{{"tool_name", "Read"}, {"tool_input", "x"}, {"toolInput", {{"path", "src/a"}}}},
       "Read wants to access src/a."},
      {{{"tool_name", "Read"}, {"tool_input", {{"file_path", 1}, {"filePath", "src/b"}, {"path", "src/c"}}}},
       "Read wants to access src/b."},
      {{{"tool_name", "Read"}, {"tool_input", {{"file_path", "~user/a.txt"}}}},
       "Read wants to access <outside-project>/a.txt."},
      {{{"tool_name", "Read"}, {"tool_input", {{"file_path", "/home/me/proj/\xff.txt"}}}},
       "Read wants to access \xEF\xBF\xBD.txt."},
      {{{"tool_name", "Read"}, {"tool_input", {{"file_path", "/home/me/proj/" + std::string(310, 'a')}}}},
       "Read wants to access " + std::string(300, 'a') + "."},
      {{{"tool_name", "Read"}, {"tool_input", {{"file_path", std::string(310, 'b')}}}},
       "Read wants to access " + std::string(300, 'b') + "."},
      {{{"tool_name", std::string(130, 'T')}}, std::string(120, 'T') + " is waiting for your approval."},
      {json::array(), "A tool is waiting for your approval."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(permission_prompt(c.event, "/home/me/proj"), c.prompt)
        << c.event.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(PrivacyFilter, SecretsInCommandsAreMaskedWhateverWhiteSpaceSeparatesThem) {
  struct Case {
    std::string command;
    std::string shown;
  };
  const std::string b = kBullets;
  const Case cases[] = {
      // Values after secret-named flags, with a space or a tab.
      {"mysql --password hunter2 shop", "mysql --password " + b + " shop"},
      {"deploy --token\tabc123", "deploy --token\t" + b},
      {"vault write --client-secret s3cr3t", "vault write --client-secret " + b},
      {"cli --api-key 'k-1' run", "cli --api-key '" + b + "' run"},
      {"openssl enc -pass hunter2", "openssl enc -pass " + b},
      // Short password flags of the tools whose -p or -a means a password.
      {"mysql -u root -phunter2 shop", "mysql -u root -p" + b + " shop"},
      {"docker exec db mysqldump -psecret1 x", "docker exec db mysqldump -p" + b + " x"},
      {"sshpass -p hunter2 ssh host", "sshpass -p " + b + " ssh host"},
      {"redis-cli -a hunter2 ping", "redis-cli -a " + b + " ping"},
      {"docker login -u me -p hunter2 registry.io", "docker login -u me -p " + b + " registry.io"},
      {"mongosh -u admin -p hunter2", "mongosh -u admin -p " + b},
      {"sqlcmd -S db -U sa -P hunter2", "sqlcmd -S db -U sa -P " + b},
      {"ldapsearch -D cn=admin -w hunter2", "ldapsearch -D cn=admin -w " + b},
      // Credentials of a user.
      {"curl -u admin:hunter2 https://x", "curl -u admin:" + b + " https://x"},
      {"curl --user=admin:hunter2 x", "curl --user=admin:" + b + " x"},
      {"git clone https://user:pw@host/repo.git", "git clone https://user:" + b + "@host/repo.git"},
      {"psql \"postgres://app:s3cret@db:5432/x\"", "psql \"postgres://app:" + b + "@db:5432/x\""},
      {"git push https://ghp_abcdefghij0123456789@github.com/o/r",
       "git push https://" + b + "@github.com/o/r"},
      // Header values, however the header is spaced.
      {"curl -H \"Authorization:Bearer x\" h", "curl -H \"Authorization:Bearer " + b + "\" h"},
      {"curl -H 'X-Api-Key: v' h", "curl -H 'X-Api-Key: " + b + "' h"},
      {"curl -H \"Authorization:\tBasic dXNlcjpwdw==\" h", "curl -H \"Authorization:\tBasic " + b + "\" h"},
      {"curl -H \"X-Auth-Token:\tabc\" h", "curl -H \"X-Auth-Token:\t" + b + "\" h"},
      {"curl -H 'Authorization: Bearer\tabc' h", "curl -H 'Authorization: Bearer\t" + b + "' h"},
      {"curl -H\n'Cookie: session=abc' h", "curl -H\n'Cookie: " + b + "' h"},
      {"echo '{\"password\":\"hunter2\",\"user\":\"me\"}'",
       "echo '{\"password\":\"" + b + "\",\"user\":\"me\"}'"},
      {"curl 'https://h/x?a=1&api_key=zzz&b=2'", "curl 'https://h/x?a=1&api_key=" + b + "&b=2'"},
      // Secrets known by their shape.
      {"echo eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln-Val_1", "echo " + b},
      {"echo AKIAIOSFODNN7EXAMPLE", "echo " + b},
      {"id:ASIAY34FZKBOKMUTVV7A,", "id:" + b + ","},
      {"echo gho_abcdef123456 | gh", "echo " + b + " | gh"},
      {"use github_pat_11AB0123456789", "use " + b},
      {"OPENAI=sk-proj-abc123def456", "OPENAI=" + b},
      {"stripe sk_live_abc123def456ghi", "stripe " + b},
      {"slack xoxb-1234-5678-abcdef", "slack " + b},
      {"gitlab glpat-abcdef1234567890ABCD", "gitlab " + b},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_command(c.command), c.shown) << c.command;
}

TEST(PrivacyFilter, OrdinaryCommandsAndWordsStayAsTheyAre) {
  // Flags that look alike but mean a port, a user or a folder, and words that only resemble a secret.
  const char* unchanged[] = {
      "ssh -p 2222 host -w 5 -a -P 22",
      "docker run -p 8080:80 -u 1000:1000 mysql",
      "mkdir -p a/b && cp -pr a b",
      "sudo -u admin ls",
      "mysql -u root -p shop",
      "echo x | docker login --password-stdin -u me",
      "git clone git@github.com:o/r.git && ssh user@host",
      "npm install @scope/pkg scikit-learn sk-short task-abcdefghijklmnopq",
      "tokenizer: fast, at 12:30 the bearers left",
      "AKIAIOSFODNN7EXAMPLE1 is too long",
      "curl -H 'Accept: application/json' x",
  };
  for (const char* command : unchanged) EXPECT_EQ(redact_command(command), command) << command;
}

TEST(PrivacyFilter, ToolPathsAreJudgedAfterTheirDotDotsAreResolved) {
  struct Case {
    std::string path;
    std::string shown;
  };
  const Case cases[] = {
      {"/home/me/proj/../../../etc/passwd", "<outside-project>/passwd"},
      {"/home/me/proj/src/../../projx/a", "<outside-project>/a"},
      {"/home/me/proj/./src/../b.txt", "b.txt"},
      {"../../../etc/passwd", "<outside-project>/passwd"},
      {"src/../../projx/a", "<outside-project>/a"},
      {"src/./../a.txt", "a.txt"},
      {"..\\..\\secret.txt", "<outside-project>/secret.txt"},
      {"\\\\server\\share\\x.txt", "<outside-project>/x.txt"},
      {".", "<outside-project>/proj"},
  };
  for (const auto& c : cases) {
    const json event = {{"tool_name", "Read"}, {"tool_input", {{"file_path", c.path}}}};
    EXPECT_EQ(permission_prompt(event, "/home/me/proj"), "Read wants to access " + c.shown + ".") << c.path;
  }
}

}  // namespace
}  // namespace zentravo::device_link::privacy_filter_test
