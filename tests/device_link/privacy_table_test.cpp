#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "device_link/link_fixture.hpp"
#include "device_link/link_state.hpp"
#include "device_link/privacy_filter.hpp"
#include "device_link/terminal_events.hpp"
#include "support/stand_in_link_backend.hpp"
#include "support/subprocess.hpp"

namespace zentravo::device_link::privacy_table_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using terminals::ProviderEventEnvelope;
using terminals::TerminalRecord;

struct LeakRow {
  std::string text;
  std::vector<std::string> secrets;
};

enum class InCommands { kept, masked };

struct KeptRow {
  std::string text;
  InCommands in_commands;
};

// Leaks: each listed secret must be gone from every text that leaves.
const LeakRow kLeaks[] = {
    // Secret names in camel case, as JSON and YAML members, at any depth.
    {"secretAccessKey: wJalrXUtnFEMIK7MDENG", {"wJalrXUtnFEMIK7MDENG"}},
    {R"({"secretAccessKey": "wJalrXUtnFEMIK7MDENX"})", {"wJalrXUtnFEMIK7MDENX"}},
    {"privateKey: 'pk-value-991'", {"pk-value-991"}},
    {R"({"privateKey":"pkv-55-abc"})", {"pkv-55-abc"}},
    {R"({"user":"me","password":"hunter2-json"})", {"hunter2-json"}},
    {R"({"db":{"host":"h","password":"deep-pw-7"}})", {"deep-pw-7"}},
    {R"({"a":1,"b":{"c":[{"apiKey":"ak-deep-3"}]}})", {"ak-deep-3"}},
    {"config = {'client_secret': 'cs-py-42'}", {"cs-py-42"}},
    {R"(body {\"password\":\"esc-pw-1\"})", {"esc-pw-1"}},
    {"authToken=at-val-9", {"at-val-9"}},
    {R"(accessToken: "paper clip orbit")", {"paper", "clip", "orbit"}},
    {"refresh_token=rt_abc123", {"rt_abc123"}},
    {"spring.datasource.password=ds-pw-8", {"ds-pw-8"}},
    {"X-Api-Key: xak-1234", {"xak-1234"}},
    {"x-auth-token: xat-98", {"xat-98"}},
    {"apiKey=AK-value-17", {"AK-value-17"}},
    {"client-secret: cs-dash-5", {"cs-dash-5"}},
    {"GITHUB_TOKEN=gh-env-val1", {"gh-env-val1"}},
    {"export AWS_SECRET_ACCESS_KEY=aws-sk-val", {"aws-sk-val"}},
    {R"({"credentials": {"password": "nested-cred-1"}})", {"nested-cred-1"}},
    {R"(TOKEN: "yaml-quoted-tok")", {"yaml-quoted-tok"}},
    {"token := go-assign-tok1", {"go-assign-tok1"}},
    {"'api_key' => 'php-arrow-key'", {"php-arrow-key"}},
    {"password:'nospace-56'", {"nospace-56"}},
    {R"("password" : "spaced-json-57")", {"spaced-json-57"}},
    {"SECRET_KEY_BASE=rails-base-51", {"rails-base-51"}},
    {"DJANGO_SECRET_KEY=django-52", {"django-52"}},
    {"JWT_SECRET=jwt-53", {"jwt-53"}},
    {"ENCRYPTION_KEY=enc-54", {"enc-54"}},
    {"passwd=pwd-val-48", {"pwd-val-48"}},
    {"--db-password=dbpw-49", {"dbpw-49"}},
    {"api key: prose-key-99", {"prose-key-99"}},
    {"MYSQL_PWD=mypwd77", {"mypwd77"}},
    {"SMTP_PASS=smtp-pw-3", {"smtp-pw-3"}},
    {"API_KEY=envfile-key-1\nDEBUG=true", {"envfile-key-1"}},
    {"database:\n  host: db\n  password: yaml-pw-6\n", {"yaml-pw-6"}},
    {"- secret: list-secret-2", {"list-secret-2"}},
    // Spaces around "=", and a name followed by a space and its value.
    {"DB_PASSWORD = spaced-pw-1", {"spaced-pw-1"}},
    {"DB_PASSWORD =  spaced-pw-2", {"spaced-pw-2"}},
    {"DB_PASSWORD =spaced-pw-3", {"spaced-pw-3"}},
    {"password : colon-space-4", {"colon-space-4"}},
    {"DB_PASSWORD spacepw55", {"spacepw55"}},
    {"password hunter2", {"hunter2"}},
    {"the password is Tr0ub4dor", {"Tr0ub4dor"}},
    {"token abc123def456", {"abc123def456"}},
    {"password\thunter-tab9", {"hunter-tab9"}},
    {"aws configure set aws_secret_access_key awscfg-42", {"awscfg-42"}},
    {"secret 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", {"9f86d081884c7d65"}},
    // Quoted values of several words.
    {R"(--password "correct horse battery staple")", {"correct", "horse", "battery", "staple"}},
    {R"(password="amber cobalt delta echo")", {"amber", "cobalt", "delta", "echo"}},
    {"password: 'quartz nebula'", {"quartz", "nebula"}},
    {"PASSWORD='tangerine walrus'", {"tangerine", "walrus"}},
    {"client_secret='marble quokka'", {"marble", "quokka"}},
    {"password: lunar basalt ferry", {"lunar", "basalt", "ferry"}},
    {"passphrase: fox glovebox", {"glovebox"}},
    {"export OPENAI_API_KEY=\"sk-quoted-value-1234567890\"", {"quoted-value-1234567890"}},
    // Headers.
    {"Authorization: Bearer bearer-tok-1", {"bearer-tok-1"}},
    {"authorization: Basic dXNlcjpwYXNz", {"dXNlcjpwYXNz"}},
    {"Proxy-Authorization: Digest dig-99", {"dig-99"}},
    {"Cookie: session=ck-1; theme=dark", {"ck-1"}},
    {"Set-Cookie: sid=sc-2; HttpOnly", {"sc-2"}},
    {R"(curl -H "Authorization: token ghs_tokvalue12345" x)", {"tokvalue12345"}},
    {R"(curl -H "X-API-Key: curl-hdr-47" https://x)", {"curl-hdr-47"}},
    {R"(git -c http.extraHeader="Authorization: Bearer git-hdr-26" clone x)", {"git-hdr-26"}},
    {"connection: Server=db;User Id=sa;Password=conn-pw-1;", {"conn-pw-1"}},
    {"basic_auth: ba-pw-1", {"ba-pw-1"}},
    // Credentials in URLs and webhook URLs whose path is the secret.
    {"postgresql://app:pg-url-pw@db:5432/x", {"pg-url-pw"}},
    {"mongodb+srv://admin:mongo-pw-2@cluster0.example.net", {"mongo-pw-2"}},
    {"redis://:redis-pw-3@cache:6379", {"redis-pw-3"}},
    {"https://x-access-token:xat-url-4@github.com/o/r.git", {"xat-url-4"}},
    {"https://oauth2:glo-5@gitlab.com/g/p.git", {"glo-5"}},
    {"ftp://user:ftp-pw-6@files.example.com", {"ftp-pw-6"}},
    {"git clone https://user:git-url-27@host/r.git", {"git-url-27"}},
    {"https://api.example.com/v1?api_key=qk-7&format=json", {"qk-7"}},
    {"https://maps.example.com/api?key=gk-8", {"gk-8"}},
    {"https://store.blob.core.windows.net/c/b?sv=2021&sig=sas-sig-9", {"sas-sig-9"}},
    {"https://example.com/cb?access_token=acc-10", {"acc-10"}},
    {"https://hooks.slack.com/services/T0ABCDEF/B0GHIJKL/slackhooksecret1", {"slackhooksecret1"}},
    {"https://discord.com/api/webhooks/123456789012345678/discordhooktoken_abc", {"discordhooktoken_abc"}},
    {"https://discordapp.com/api/webhooks/1234/dapphook-tok", {"dapphook-tok"}},
    {"https://contoso.webhook.office.com/webhookb2/abc@tenant/IncomingWebhook/teamshooksecret/xyz",
     {"teamshooksecret"}},
    {"https://hooks.zapier.com/hooks/catch/123/zapsecret9/", {"zapsecret9"}},
    {"https://api.telegram.org/bot123456789:AAtelegramsecretvalue/sendMessage", {"telegramsecret"}},
    {"post to hooks.slack.com/services/T1/B2/noscheme-secret now", {"noscheme-secret"}},
    {"https://chat.example.com/hooks/mmhooksecret7", {"mmhooksecret7"}},
    {"SLACK_WEBHOOK_URL=https://hooks.slack.com/services/T1/B2/envhooksecret55", {"envhooksecret55"}},
    {"https://0123456789abcdef0123456789abcdef@o1.ingest.sentry.io/42", {"0123456789abcdef0123456789abcdef"}},
    {"https://ghp_abcdefghijklmnopqrstuvwxyz0123456789@github.com/o/r",
     {"abcdefghijklmnopqrstuvwxyz0123456789"}},
    // Credential options of common tools.
    {"smbclient //srv/share -U alice%smb-pw-1", {"smb-pw-1"}},
    {"smbclient -U=bob%smb-pw-2 //srv/s", {"smb-pw-2"}},
    {R"(rpcclient -U "admin%rpc-pw-3" host)", {"rpc-pw-3"}},
    {"openssl pkcs12 -export -passout pass:ossl-pw-4 -out a.p12", {"ossl-pw-4"}},
    {"openssl enc -aes256 -passin pass:ossl-pw-5", {"ossl-pw-5"}},
    {R"(openssl rsa -in k.pem -passin pass:"opal thistle")", {"opal", "thistle"}},
    {"openssl enc -k ossl-k-7 -in x", {"ossl-k-7"}},
    {"htpasswd -b .htpasswd alice ht-pw-8", {"ht-pw-8"}},
    {"htpasswd -bc site.htpasswd bob ht-pw-9", {"ht-pw-9"}},
    {"htpasswd -nb carol ht-pw-10", {"ht-pw-10"}},
    {"sshpass -p 'walnut harbor' ssh host", {"walnut", "harbor"}},
    {"mysql -uroot -pmy-sql-pw12 shop", {"my-sql-pw12"}},
    {"mysqldump --password=dump-pw-13 db", {"dump-pw-13"}},
    {"mysql --password dump-pw-14 db", {"dump-pw-14"}},
    {R"(psql "host=db user=app password=psql-pw-15")", {"psql-pw-15"}},
    {"PGPASSWORD=pgpw-88 psql -h db", {"pgpw-88"}},
    {"docker login -u me -p dock-pw-16 reg.io", {"dock-pw-16"}},
    {"docker login --password dock-pw-17 reg.io", {"dock-pw-17"}},
    {"podman login -p pod-pw-18 quay.io", {"pod-pw-18"}},
    {"docker run -e POSTGRES_PASSWORD=pgenv-19 postgres", {"pgenv-19"}},
    {"curl -u alice:curl-pw-20 https://x", {"curl-pw-20"}},
    {"curl --user 'bob:violet canyon' x", {"violet", "canyon"}},
    {"curl -U proxyuser:proxy-pw-22 --proxy p x", {"proxy-pw-22"}},
    {"curl --oauth2-bearer oab-23 x", {"oab-23"}},
    {"wget --http-password=wget-pw-24 x", {"wget-pw-24"}},
    {"wget --password wget-pw-25 x", {"wget-pw-25"}},
    {"redis-cli -a redis-cli-28 ping", {"redis-cli-28"}},
    {"redis-cli --pass redis-pass-29", {"redis-pass-29"}},
    {"mongosh -u admin -p mongo-30", {"mongo-30"}},
    {"sqlcmd -S db -U sa -P sqlcmd-31", {"sqlcmd-31"}},
    {"ldapsearch -x -D cn=admin -w ldap-32", {"ldap-32"}},
    {"ssh-keygen -t ed25519 -N keygen-pw-33 -f k", {"keygen-pw-33"}},
    {"zip -P zip-pw-34 out.zip a.txt", {"zip-pw-34"}},
    {"7z a -p7z-pw-35 out.7z dir", {"7z-pw-35"}},
    {"az login -u me -p az-pw-36", {"az-pw-36"}},
    {"keytool -importkeystore -srcstorepass ks-pw-37 -deststorepass ks-pw-38", {"ks-pw-37", "ks-pw-38"}},
    {"lftp -u alice,lftp-pw-39 ftp.example.com", {"lftp-pw-39"}},
    {"npm config set //registry.npmjs.org/:_authToken=npm-auth-40", {"npm-auth-40"}},
    {"heroku config:set API_TOKEN=her-43", {"her-43"}},
    {"kubectl create secret generic db --from-literal=password=kube-pw-44", {"kube-pw-44"}},
    {"twine upload -u __token__ -p twine-pw-46 dist", {"twine-pw-46"}},
    {"keytool -storepass store-50 -list", {"store-50"}},
    // Tokens known by their prefix or shape.
    {"AKIAIOSFODNN7EXAMPLE", {"AKIAIOSFODNN7EXAMPLE"}},
    {"id ASIAY34FZKBOKMUTVV7A,", {"ASIAY34FZKBOKMUTVV7A"}},
    {"ghp_" + std::string("aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY3zA5"), {"aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY3zA5"}},
    {"github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz", {"11ABCDEFG0123456789"}},
    {"glpat-xYz123AbC456dEf789gH", {"xYz123AbC456dEf789gH"}},
    {"xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx", {"AbCdEfGhIjKlMnOpQrStUvWx"}},
    {"sk_live_51Habcdefghijklmnop", {"51Habcdefghijklmnop"}},
    {"STRIPE_KEY sk_test_abcdefghijklmnop", {"abcdefghijklmnop"}},
    {"sk-proj-AbCdEf1234567890GhIjKl", {"AbCdEf1234567890GhIjKl"}},
    {"use sk-ant-api03-AbCdEf1234567890-GhIjKl", {"AbCdEf1234567890"}},
    {"AIzaSyA1234567890abcdefghijklmnopqrstu", {"SyA1234567890abcdefghijklmnopqrstu"}},
    {"npm_abcdefghijklmnopqrstuvwxyz0123456789", {"abcdefghijklmnopqrstuvwxyz0123456789"}},
    {"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_"
     "adQssw5c",
     {"SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c", "eyJzdWIiOiIxMjM0NTY3ODkwIn0"}},
    {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", {"c2lnbmF0dXJl"}},
    {"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7bq3examplekeybody\nabcdEFGHijkl0123\n-----END RSA "
     "PRIVATE "
     "KEY-----",
     {"MIIEowIBAAKCAQEA7bq3examplekeybody", "abcdEFGHijkl0123"}},
    {"key:\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----",
     {"b3BlbnNzaC1rZXktdjEAAAAA"}},
    {"hf_AbCdEfGhIjKlMnOpQrStUvWxYz012345", {"AbCdEfGhIjKlMnOpQrStUvWxYz012345"}},
    {"pypi-AgEIcHlwaS5vcmcCJGFiY2RlZmdoLWlqa2wtbW5vcC1xcnN0", {"AgEIcHlwaS5vcmcCJGFiY2RlZmdo"}},
    {"dop_v1_" + std::string(64, 'a'), {std::string(64, 'a')}},
    {"shpat_0123456789abcdef0123456789abcdef", {"0123456789abcdef0123456789abcdef"}},
    {"SG.abcdefghijklmnopqrstuv.ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefg",
     {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"}},
    {"hvs.CAESIJabcdefghijklmnopqrstuvwx", {"CAESIJabcdefghijklmnopqrstuvwx"}},
    {"xapp-1-A0123456789-1234567890123-abcdef0123456789", {"A0123456789-1234567890123"}},
    {"whsec_abcdefghijklmnopqrstuvwxyz012345", {"abcdefghijklmnopqrstuvwxyz012345"}},
    {"GOCSPX-abcdefghijklmnopqrstuvwx", {"abcdefghijklmnopqrstuvwx"}},
    {"NRAK-ABCDEFGHIJKLMNOPQRSTUVWXYZ1", {"ABCDEFGHIJKLMNOPQRSTUVWXYZ1"}},
    {"123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw", {"AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw"}},
    // Long random runs in a sentence.
    {"use wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY for it", {"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"}},
    {"the key is 9vR2xQ7mK4pL8sT1wY6zB3nC5dF0gH2j", {"9vR2xQ7mK4pL8sT1wY6zB3nC5dF0gH2j"}},
};

// What is not secret: every text that leaves carries it unchanged. The piece rules that commands keep
// mask any run of 32 or more token characters, a UUID or a long hash as well; those rows say so.
const KeptRow kKept[] = {
    {"please revert 3f2a9c1d4e5b6a7f8e9d0c1b2a3f4e5d6c7b8a90 and re-run job "
     "5b0e3b8e-9c8d-4f6a-b2c1-0d9e8f7a6b5c",
     InCommands::masked},
    {"commit 3f2a9c1 fixed it", InCommands::kept},
    {"5b0e3b8e-9c8d-4f6a-b2c1-0d9e8f7a6b5c", InCommands::masked},
    {"5B0E3B8E-9C8D-4F6A-B2C1-0D9E8F7A6B5C", InCommands::masked},
    {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 is the digest", InCommands::masked},
    {"5b0e3b8e9c8d4f6ab2c10d9e8f7a6b5c", InCommands::masked},
    {"hash sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", InCommands::kept},
    {"id: 5b0e3b8e-9c8d-4f6a-b2c1-0d9e8f7a6b5c", InCommands::masked},
    {R"("sessionId": "5b0e3b8e-9c8d-4f6a-b2c1-0d9e8f7a6b5c")", InCommands::masked},
    {"see https://github.com/org/repo/commit/3f2a9c1d4e5b6a7f8e9d0c1b2a3f4e5d6c7b8a90", InCommands::kept},
    {"git checkout -b fix/terminal-event-publisher-v2-refactor-branch", InCommands::masked},
    {"src/device_link/privacy_filter_test_v2_extended.cpp", InCommands::kept},
    {"tests/e2e/journeys/dialog_journey_v2_spec.ts", InCommands::kept},
    {"AbstractSingletonProxyFactoryBean2Impl is the class", InCommands::masked},
    {"order 1234567890123456789012345678901234567890", InCommands::masked},
    {"npm install @scope/pkg scikit-learn sk-short task-abcdefghijklmnopq", InCommands::kept},
    {"Input tokens: 12,345, output tokens: 678", InCommands::kept},
    {"max_tokens=4096 temperature=0.2", InCommands::masked},
    {"token_count: 57", InCommands::kept},
    {"the password reset flow is broken", InCommands::kept},
    {"rotate the secret key now", InCommands::kept},
    {"primaryKey: id", InCommands::kept},
    {R"({"key": "build", "value": 3})", InCommands::kept},
    {"sortKey: createdAt", InCommands::kept},
    {"password_file: secrets.txt", InCommands::kept},
    {"token_type: Bearer", InCommands::kept},
    {"echo x | docker login --password-stdin -u me", InCommands::kept},
    {"mysql -u root -p shop", InCommands::kept},
    {"ssh -p 2222 host -w 5 -a -P 22", InCommands::kept},
    {"docker run -p 8080:80 -u 1000:1000 mysql", InCommands::kept},
    {"sudo -u admin ls", InCommands::kept},
    {"git clone git@github.com:o/r.git && ssh user@host", InCommands::kept},
    {"curl -H 'Accept: application/json' https://api.example.com/v1/items?page=2", InCommands::kept},
    {"version 1.2.3 built at 2025-01-02T03:04:05Z", InCommands::kept},
    {"Fix the build", InCommands::kept},
    {"mailto:someone@example.com", InCommands::kept},
    {"meeting at 10:30 in room 4", InCommands::kept},
    {"the bearer of bad news", InCommands::masked},
    {"tokenizer: fast, at 12:30 the bearers left", InCommands::kept},
    {"see RFC 7519 for JSON web tokens", InCommands::kept},
    {"run job 42 then job 43", InCommands::kept},
    {"docs at https://example.com/hooks-guide", InCommands::kept},
    {".git/hooks/pre-commit runs lint", InCommands::kept},
    {"Key: Enter to confirm", InCommands::kept},
    {"The API is ready", InCommands::kept},
    {"pass the flag --verbose", InCommands::kept},
    {"user@example.com wrote", InCommands::kept},
    {"https://user@host.example.com/path", InCommands::kept},
    {"python -m pytest tests/test_auth_tokens_v2.py -k refresh", InCommands::kept},
    {"GH_PATH=bin make", InCommands::kept},
    {"const authHeader = buildHeader(user)", InCommands::kept},
    {"passwordless login via magic link", InCommands::kept},
    {"author: Jane Doe", InCommands::kept},
    {"keyboard shortcut ctrl+k", InCommands::kept},
    {"monkey patch applied", InCommands::kept},
    {"ab12cd3", InCommands::kept},
    {"git rebase -i HEAD~3", InCommands::kept},
    {"cd ../proj && make -j8", InCommands::kept},
    {"Cargo.lock updated: serde 1.0.197 -> 1.0.203", InCommands::kept},
    {"sk-learn is not a package", InCommands::kept},
    {"Bearer", InCommands::kept},
    {"credentials were rotated yesterday", InCommands::kept},
    {"the token expired at 12:00", InCommands::kept},
    {"Secrets: none found", InCommands::kept},
    {"password123 is a weak example", InCommands::kept},
    {"Done in 3.2s", InCommands::kept},
    {"Auth: fixed the login bug", InCommands::kept},
    {"Cookie banner copy updated", InCommands::kept},
    {"lint: 0 errors, 2 warnings", InCommands::kept},
    {"ISO date 2025-01-02, UUIDv4 format", InCommands::kept},
    {"phone 555-0100 at noon", InCommands::kept},
};

TerminalRecord record_of(const std::string& text) {
  TerminalRecord record;
  record.id = "t-1";
  record.scope_id = "key-1";
  record.workspace_id = "jam-1";
  record.title = text;
  record.provider = terminals::TerminalProvider::claude_code;
  // A folder's name holds no slash; a text with one stands for a folder's name only after its last.
  record.cwd = text.find_first_of("/\\") == std::string::npos ? "/home/me/" + text : "/home/me/proj";
  record.status = terminals::TerminalStatus::running;
  return record;
}

ProviderEventEnvelope envelope_of(std::string kind, json event) {
  ProviderEventEnvelope envelope;
  envelope.id = "ev-1";
  envelope.occurred_at = "2025-01-02T03:04:05Z";
  envelope.provider = "claude";
  envelope.kind = std::move(kind);
  envelope.terminal.id = "t-1";
  envelope.event = std::move(event);
  return envelope;
}

std::string question_prompt(const TerminalRecord& record, std::string kind, json event) {
  return (*provider_event_payload(record, envelope_of(std::move(kind), std::move(event)), "ask",
                                  5))["question"]["prompt"];
}

// Every text of a terminal that leaves the machine, each built from `text` by the payload that carries it.
struct LeavingText {
  std::string field;
  std::string shown;
  std::string unfiltered;  // what it would be with nothing masked
};

std::vector<LeavingText> texts_leaving(const std::string& text) {
  const TerminalRecord record = record_of(text);
  const json upserted = terminal_upserted_payload(record, DeviceLinkSettings{}, 0);
  const std::string trimmed(trim_white_space(text));
  const json stopped =
      (*provider_event_payload(record, envelope_of("turn.stopped", {{"reason", text}}), "ask", 5))["summary"];
  return {
      {"title", upserted["title"], truncate_chars(trimmed, 300)},
      {"folder label", upserted["folderLabel"], folder_label(record.cwd)},
      {"attention prompt", question_prompt(record, "input.attention-requested", {{"message", text}}),
       truncate_chars(trimmed, 4000)},
      {"elicitation prompt", question_prompt(record, "input.elicitation-requested", {{"message", text}}),
       truncate_chars(trimmed, 4000)},
      {"command",
       question_prompt(record, "input.permission-requested",
                       {{"tool_name", "Bash"}, {"tool_input", {{"command", text}}}}),
       "Bash wants to run `" + truncate_chars(text, 120) + "`."},
      {"tool name", question_prompt(record, "input.permission-requested", {{"tool_name", text}}),
       truncate_chars(trimmed, 120) + " is waiting for your approval."},
      {"summary", stopped.is_string() ? stopped.get<std::string>() : "", truncate_chars(trimmed, 1000)},
      {"captain text", captain_message_payload("m-1", text, 5)["text"], truncate_chars(trimmed, 32000)},
  };
}

TEST(PrivacyTable, NoSecretLeavesInAnyText) {
  for (const LeakRow& row : kLeaks) {
    SCOPED_TRACE(row.text);
    for (const LeavingText& leaving : texts_leaving(row.text)) {
      for (const std::string& secret : row.secrets) {
        EXPECT_EQ(leaving.shown.find(secret), std::string::npos) << leaving.field << ": " << leaving.shown;
      }
    }
  }
}

TEST(PrivacyTable, WhatIsNoSecretArrivesUnchanged) {
  for (const KeptRow& row : kKept) {
    SCOPED_TRACE(row.text);
    ASSERT_FALSE(looks_like_path(row.text));
    for (const LeavingText& leaving : texts_leaving(row.text)) {
      if (leaving.field == "command" && row.in_commands == InCommands::masked) {
        EXPECT_NE(leaving.shown, leaving.unfiltered) << "the piece rules of commands mask a long run";
        continue;
      }
      EXPECT_EQ(leaving.shown, leaving.unfiltered) << leaving.field;
    }
  }
}

TEST(PrivacyTable, ASecretBecomesTheMaskWithItsNameSeparatorAndQuotesKept) {
  const std::string b(kMaskedSecret);
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {R"({"user":"me","password":"x1","n":{"apiKey":"y2"}})",
       R"({"user":"me","password":")" + b + R"(","n":{"apiKey":")" + b + R"("}})"},
      {"DB_PASSWORD = hunter2 and more", "DB_PASSWORD = " + b + " and more"},
      {R"(--password "correct horse battery staple" -v)", R"(--password ")" + b + R"(" -v)"},
      {"secretAccessKey: wJalr7", "secretAccessKey: " + b},
      {"password: lunar basalt ferry\nuser: me", "password: " + b + "\nuser: me"},
      {"the password is Tr0ub4dor.", "the password is " + b + "."},
      {"smbclient -U alice%pw1 //srv/x", "smbclient -U alice%" + b + " //srv/x"},
      {"openssl enc -passin pass:pw2 -in x", "openssl enc -passin pass:" + b + " -in x"},
      {"openssl enc -passin env:PW -in x", "openssl enc -passin env:PW -in x"},
      {"htpasswd -b site.htpasswd alice pw3", "htpasswd -b site.htpasswd alice " + b},
      {"https://hooks.slack.com/services/T1/B2/xyz.", "https://hooks.slack.com/services/" + b + "."},
      {"(https://discord.com/api/webhooks/12/tok)", "(https://discord.com/api/webhooks/" + b + ")"},
      {"postgres://app:pw@db/x", "postgres://app:" + b + "@db/x"},
      {"Authorization: Bearer abc1", "Authorization: Bearer " + b},
      {"https://h/x?a=1&api_key=zzz&b=2", "https://h/x?a=1&api_key=" + b + "&b=2"},
      {"-----BEGIN EC PRIVATE KEY-----\nAAAA\nBBBB\n-----END EC PRIVATE KEY-----",
       "-----BEGIN EC PRIVATE KEY-----\n" + b + "\n-----END EC PRIVATE KEY-----"},
      {"key AKIAIOSFODNN7EXAMPLE, done", "key " + b + ", done"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.text), c.shown) << c.text;

  // Commands keep their piece rules: a secret key=value keeps its key and "=" only, quotes and all.
  EXPECT_EQ(redact_command("export TOKEN=\"two words\" && ls"), "export TOKEN=" + b + " && ls");
  EXPECT_EQ(redact_command("run --password 'a b c' now"), "run --password '" + b + "' now");
}

TEST(PrivacyTable, LongHostileTextsAreReadThrough) {
  // Texts made to trip a scan that backtracks: names without values, open quotes, many "@", long runs.
  const std::string texts[] = {
      [] {
        std::string t;
        while (t.size() < 32000) t += "password:'";
        return t;
      }(),
      [] {
        std::string t;
        while (t.size() < 32000) t += "a:b@";
        return t;
      }(),
      std::string(32000, 'A'),
      [] {
        std::string t;
        while (t.size() < 32000) t += "-----BEGIN PRIVATE KEY-----";
        return t;
      }(),
      [] {
        std::string t;
        while (t.size() < 32000) t += "https://x/hooks/";
        return t;
      }(),
  };
  // No clock is read here (a shared machine makes any bound flaky): a rule that went quadratic on these
  // texts would take minutes and stop the suite at its time limit.
  for (const std::string& text : texts) {
    EXPECT_FALSE(redact_text(text).empty());
    EXPECT_FALSE(redact_command(text).empty());
  }
}

// Real events through the publisher into a live link to the stand-in backend: what the backend receives
// carries no secret and every UUID and hash intact.
class PrivacyOnTheLink : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.route("POST", "/api/devices", zentravo::testing::HttpAnswer{200, R"({"deviceId":"dev-1"})"});
    backend_.on_link({}, [](zentravo::testing::LinkPeer& peer, const zentravo::testing::LinkFrame& frame) {
      if (frame.is_text_containing(R"("type":"hello")")) {
        peer.send_text(zentravo::testing::welcome_text("dev-1", "user-1"));
      }
    });
    DeviceLinkConfig config = runtime_.config();
    config.settings_path = dir_.path() + "/device-link.json";
    config.settings.remote_control = true;
    link_ = runtime_.make(std::move(config));
    restart_device_link(*link_, LinkPrincipal{.backend_url = backend_.origin() + "/",
                                              .origin = backend_.origin(),
                                              .access_token = "tok",
                                              .user_id = "user-1",
                                              .principal_key = "key-1"});
  }
  void TearDown() override { restart_device_link(*link_, std::nullopt); }

  testing::LinkRuntime runtime_;
  zentravo::testing::TempDir dir_;
  zentravo::testing::StandInLinkBackend backend_;
  std::shared_ptr<DeviceLinkShared> link_;
};

TEST_F(PrivacyOnTheLink, CapturedFramesCarryNoSecretAndKeepIdentifiers) {
  zentravo::testing::LinkPeer* peer = backend_.wait_link(0);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(
      testing::eventually([&] { return link_->status_board().status().state == DeviceLinkState::online; }));

  TerminalEventPublisher publisher(link_);
  std::vector<std::string> published;
  auto publish_everywhere = [&](const std::string& text) {
    const TerminalRecord record = record_of(text);
    publisher.publish_terminal_changed(record);
    publisher.publish_provider_event(record, envelope_of("input.attention-requested", {{"message", text}}));
    publisher.publish_provider_event(record, envelope_of("input.elicitation-requested", {{"message", text}}));
    publisher.publish_provider_event(
        record, envelope_of("input.permission-requested",
                            {{"tool_name", "Bash"}, {"tool_input", {{"command", text}}}}));
    publisher.publish_provider_event(record, envelope_of("turn.stopped", {{"reason", text}}));
    publisher.publish_captain_message(record, "m-" + std::to_string(published.size()), text);
    published.push_back(text);
  };
  const std::vector<std::size_t> leak_rows = {0,  5,  11, 19, 37,  42,  48,  56,  60,  66,  76,
                                              79, 86, 90, 93, 100, 108, 114, 126, 137, 141, 155};
  for (std::size_t row : leak_rows) publish_everywhere(kLeaks[row].text);
  const std::string commit = "3f2a9c1d4e5b6a7f8e9d0c1b2a3f4e5d6c7b8a90";
  const std::string uuid = "5b0e3b8e-9c8d-4f6a-b2c1-0d9e8f7a6b5c";
  publish_everywhere("please revert " + commit + " and re-run job " + uuid);

  // Six frames for each text; the last Captain message closes the stream.
  const std::string last_id = "m-" + std::to_string(published.size() - 1);
  ASSERT_TRUE(peer->wait_frame_where(
      [&](const zentravo::testing::LinkFrame& frame) {
        return frame.is_text_containing(R"("messageId":")" + last_id + "\"");
      },
      0, 10s));
  std::string received;
  std::size_t events = 0;
  for (const auto& frame : peer->frames()) {
    if (!frame.is_text_containing(R"("type":"event")")) continue;
    ++events;
    received += frame.data;
    received += '\n';
  }
  EXPECT_EQ(events, published.size() * 6);
  for (std::size_t row : leak_rows) {
    for (const std::string& secret : kLeaks[row].secrets) {
      // The wire form of a text is JSON, so look for it as JSON writes it.
      const std::string written = json(secret).dump();
      EXPECT_EQ(received.find(written.substr(1, written.size() - 2)), std::string::npos) << kLeaks[row].text;
    }
  }
  // In every free text the identifiers arrive as they were: title, folder label, prompts, summary, Captain
  // text.
  const std::string sentence = "please revert " + commit + " and re-run job " + uuid;
  std::size_t count = 0;
  for (std::size_t at = received.find(sentence); at != std::string::npos;
       at = received.find(sentence, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 6u) << received;
}

}  // namespace
}  // namespace zentravo::device_link::privacy_table_test
