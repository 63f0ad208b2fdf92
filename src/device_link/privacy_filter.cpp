#include "device_link/privacy_filter.hpp"

#include <vector>

#include "common/text.hpp"
#include "device_link/secret_rules.hpp"
#include "device_link/secret_scan.hpp"

// The helpers live in a namespace of their own: the build joins several sources into one unit, where
// unnamed namespaces would meet.
namespace zentravo::device_link::command_pieces {

using namespace secret_scan;

bool is_token_char(char c) {
  return is_ascii_alphanumeric(c) || c == '+' || c == '/' || c == '-' || c == '=' || c == '_';
}

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return text;
}

std::string_view trailing_non_alphanumerics(std::string_view piece) {
  std::size_t start = piece.size();
  while (start > 0 && !is_ascii_alphanumeric(piece[start - 1])) --start;
  return piece.substr(start);
}

std::string_view alphanumeric_core(std::string_view piece) {
  while (!piece.empty() && !is_ascii_alphanumeric(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && !is_ascii_alphanumeric(piece.back())) piece.remove_suffix(1);
  return piece;
}

bool key_names_a_secret(std::string_view key) {
  while (!key.empty() && key.front() == '-') key.remove_prefix(1);
  std::string normalised(key);
  for (char& c : normalised) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view word : {"TOKEN", "SECRET", "PASSWORD", "KEY"}) {
    if (normalised.find(word) != std::string::npos) return true;
  }
  return normalised.ends_with("_PAT");
}

struct Split {
  std::vector<std::string> pieces;
  std::vector<std::string> separators;  // separators[i] lies between pieces i and i + 1
};

// Split at every white-space character; empty pieces stay, so joining with the same separators restores
// the text.
Split split_at_white_space(std::string_view text) {
  Split split;
  std::size_t start = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const Utf8Scalar scalar = decode_utf8_at(text, offset);
    if (scalar.valid && is_white_space(scalar.value)) {
      split.pieces.emplace_back(text.substr(start, offset - start));
      split.separators.emplace_back(text.substr(offset, scalar.length));
      start = offset + scalar.length;
    }
    offset += scalar.length;
  }
  split.pieces.emplace_back(text.substr(start));
  return split;
}

// A key=value whose value opens a quote that a later piece closes ("TOKEN=\"two words\"") is one piece:
// its value is all of it, and masking only the first word would show the rest.
void join_quoted_values(Split& split) {
  auto& pieces = split.pieces;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::size_t equals = pieces[i].find('=');
    if (equals == std::string::npos || equals + 1 >= pieces[i].size()) continue;
    const char quote = pieces[i][equals + 1];
    if (quote != '"' && quote != '\'') continue;
    if (pieces[i].find(quote, equals + 2) != std::string::npos) continue;
    std::size_t last = i + 1;
    while (last < pieces.size() && pieces[last].find(quote) == std::string::npos) ++last;
    if (last == pieces.size()) continue;
    for (std::size_t j = i + 1; j <= last; ++j) pieces[i] += split.separators[j - 1] + pieces[j];
    pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(i + 1),
                 pieces.begin() + static_cast<std::ptrdiff_t>(last + 1));
    split.separators.erase(split.separators.begin() + static_cast<std::ptrdiff_t>(i),
                           split.separators.begin() + static_cast<std::ptrdiff_t>(last));
  }
}

// The piece rules every command keeps: a secret key=value keeps its key, a token-like piece goes, and
// the piece after "Bearer" goes with only its closing punctuation left.
std::string mask_command_pieces(std::string_view command) {
  Split split = split_at_white_space(command);
  join_quoted_values(split);
  auto& pieces = split.pieces;
  for (std::string& piece : pieces) {
    const std::size_t equals = piece.find('=');
    if (equals != std::string::npos) {
      const std::string_view key = std::string_view(piece).substr(0, equals);
      if (key_names_a_secret(key) || looks_like_token(std::string_view(piece).substr(equals + 1))) {
        piece = std::string(key) + "=" + std::string(kMaskedSecret);
      }
    } else if (looks_like_token(piece)) {
      piece = std::string(kMaskedSecret);
    }
  }
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (ascii_lowercase(alphanumeric_core(pieces[i])) == "bearer" && !pieces[i + 1].empty()) {
      pieces[i + 1] = std::string(kMaskedSecret) + std::string(trailing_non_alphanumerics(pieces[i + 1]));
    }
  }
  std::string joined;
  joined.reserve(command.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += split.separators[i - 1];
    joined += pieces[i];
  }
  return joined;
}

}  // namespace zentravo::device_link::command_pieces

namespace zentravo::device_link {

std::string truncate_chars(std::string_view text, std::size_t count) {
  return std::string(cut_to_scalars(text, count));
}

bool looks_like_token(std::string_view text) {
  text = command_pieces::strip_quotes(text);
  if (text.size() < 32) return false;
  for (char c : text) {
    if (!command_pieces::is_token_char(c)) return false;
  }
  return true;
}

std::string redact_command(std::string_view command) {
  return mask_secrets(command_pieces::mask_command_pieces(command));
}

std::string redact_and_cut_command(std::string_view command, std::size_t limit) {
  return truncate_chars(redact_command(command), limit);
}

std::string redact_text(std::string_view text) {
  return mask_secrets(text);
}

std::string redact_and_cut_text(std::string_view text, std::size_t limit) {
  return truncate_chars(redact_text(text), limit);
}

std::optional<std::string> first_text_field(const nlohmann::json& object,
                                            std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    auto member = object.find(key);
    if (member == object.end() || !member->is_string()) continue;
    const std::string_view trimmed = trim_white_space(member->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::string permission_prompt(const nlohmann::json& event, std::string_view cwd) {
  const std::string tool =
      redact_and_cut_text(first_text_field(event, {"tool_name", "toolName"}).value_or("A tool"), 120);
  const nlohmann::json* input = nullptr;
  if (event.is_object()) {
    for (const char* key : {"tool_input", "toolInput"}) {
      auto member = event.find(key);
      if (member != event.end() && member->is_object()) {
        input = &*member;
        break;
      }
    }
  }
  if (input) {
    auto command = input->find("command");
    if (command != input->end() && command->is_string()) {
      return tool + " wants to run `" + redact_and_cut_command(command->get_ref<const std::string&>(), 120) +
             "`.";
    }
    for (const char* key : {"file_path", "filePath", "path", "notebook_path"}) {
      auto member = input->find(key);
      if (member == input->end() || !member->is_string()) continue;
      return tool + " wants to access " + display_tool_path(member->get_ref<const std::string&>(), cwd) + ".";
    }
  }
  return tool + " is waiting for your approval.";
}

}  // namespace zentravo::device_link
