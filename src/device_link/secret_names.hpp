#pragma once
// One list of the words that name a secret, and the judgement whether a name (an environment variable, a
// JSON or YAML member, an option, a header, a word in a sentence) names one. A name is split into its
// words and judged by its last word, the way people name things: "DB_PASSWORD", "secretAccessKey" and
// "X-Api-Key" name secrets; "token_count", "password_file" and "primaryKey" do not.
//
// Thread affinity: any thread; everything here is pure.
#include <string_view>

namespace zentravo::device_link {

// How a name is written, which says how sure a bare "name value" is to be a secret and its value.
enum class NameForm {
  option,      // "--password", "-pass"
  identifier,  // "DB_PASSWORD", "secretAccessKey", "user.password", "PASSWORD"
  prose,       // "password", "Token": a word of a sentence
};

NameForm name_form(std::string_view name);

// Whether the name names a secret. `previous_word` is the word before it in the text, which makes a
// plain "key" a secret in "API key" and "private key".
bool names_a_secret(std::string_view name, std::string_view previous_word = {});

// Whether the name names a secret when a value is assigned to it: also the short words "pass", "pw" and
// "auth", which in a sentence are words of their own.
bool names_a_secret_when_assigned(std::string_view name);

// A quick first look: whether the name holds any of the letters that every secret name holds.
bool may_name_a_secret(std::string_view name);

// Whether a word after "the password is" says what the secret is like rather than what it is.
bool describes_a_secret(std::string_view word);

// Whether the name is one whose value begins with an authorization scheme ("Authorization: Bearer x").
bool names_an_authorization(std::string_view name);
bool is_authorization_scheme(std::string_view word);

// Words that stand between a name and its value in a sentence ("the password is x").
bool is_linking_word(std::string_view word);
// Common words that never are the value of a secret named before them.
bool is_common_word(std::string_view word);

}  // namespace zentravo::device_link
