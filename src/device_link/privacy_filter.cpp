#include "device_link/privacy_filter.hpp"

#include <algorithm>
#include <optional>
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

// A piece of a command between white space, as bytes [begin, end) of it; what lies between two pieces
// is the white space that separated them.
struct Piece {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Split at every white-space character; empty pieces stay, so the text between the pieces restores it.
std::vector<Piece> split_at_white_space(std::string_view text) {
  std::vector<Piece> pieces;
  std::size_t start = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const Utf8Scalar scalar = decode_utf8_at(text, offset);
    if (scalar.valid && is_white_space(scalar.value)) {
      pieces.push_back(Piece{start, offset});
      start = offset + scalar.length;
    }
    offset += scalar.length;
  }
  pieces.push_back(Piece{start, text.size()});
  return pieces;
}

// A key=value whose value opens a quote that a later piece closes ("TOKEN=\"two words\"") is one piece:
// its value is all of it, and masking only the first word would show the rest; a quote that never closes
// holds the rest of its line. The pieces are read once: for each quote character, the next piece that
// holds one is known ahead.
std::vector<Piece> join_quoted_values(std::string_view text, const std::vector<Piece>& pieces) {
  const std::size_t count = pieces.size();
  auto piece_text = [&](std::size_t i) {
    return text.substr(pieces[i].begin, pieces[i].end - pieces[i].begin);
  };
  std::vector<std::size_t> next_double(count + 1, count);
  std::vector<std::size_t> next_single(count + 1, count);
  std::vector<std::size_t> line_last(count + 1, count - 1);
  for (std::size_t i = count; i-- > 0;) {
    next_double[i] = piece_text(i).find('"') != std::string_view::npos ? i : next_double[i + 1];
    next_single[i] = piece_text(i).find('\'') != std::string_view::npos ? i : next_single[i + 1];
    const bool breaks = i + 1 < count && text.substr(pieces[i].end, 1).find_first_of("\r\n") == 0;
    line_last[i] = breaks || i + 1 == count ? i : line_last[i + 1];
  }
  std::vector<Piece> joined;
  joined.reserve(count);
  for (std::size_t i = 0; i < count;) {
    std::size_t last = i;
    const std::string_view piece = piece_text(i);
    const std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos && equals + 1 < piece.size()) {
      const char quote = piece[equals + 1];
      if ((quote == '"' || quote == '\'') && piece.find(quote, equals + 2) == std::string_view::npos) {
        const std::size_t closing = (quote == '"' ? next_double : next_single)[i + 1];
        last = std::min(closing, line_last[i]);
      }
    }
    joined.push_back(Piece{pieces[i].begin, pieces[last].end});
    i = last + 1;
  }
  return joined;
}

bool is_bearer(std::string_view piece) {
  const std::string_view core = alphanumeric_core(piece);
  constexpr std::string_view kBearer = "bearer";
  if (core.size() != kBearer.size()) return false;
  for (std::size_t i = 0; i < core.size(); ++i) {
    const char c = core[i] >= 'A' && core[i] <= 'Z' ? static_cast<char>(core[i] - 'A' + 'a') : core[i];
    if (c != kBearer[i]) return false;
  }
  return true;
}

// The first pass over one piece: a secret key=value keeps its key, a token-like piece goes; none when the
// piece stays.
std::optional<std::string> mask_piece(std::string_view piece) {
  const std::size_t equals = piece.find('=');
  if (equals != std::string_view::npos) {
    const std::string_view key = piece.substr(0, equals);
    if (key_names_a_secret(key) || looks_like_token(piece.substr(equals + 1))) {
      return std::string(key) + "=" + std::string(kMaskedSecret);
    }
    return std::nullopt;
  }
  if (looks_like_token(piece)) return std::string(kMaskedSecret);
  return std::nullopt;
}

// The piece rules every command keeps: a secret key=value keeps its key, a token-like piece goes, and
// the piece after "Bearer" goes with only its closing punctuation left.
std::string mask_command_pieces(std::string_view command) {
  const std::vector<Piece> pieces = join_quoted_values(command, split_at_white_space(command));
  std::string joined;
  joined.reserve(command.size());
  bool after_bearer = false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined.append(command.substr(pieces[i - 1].end, pieces[i].begin - pieces[i - 1].end));
    const std::string_view piece = command.substr(pieces[i].begin, pieces[i].end - pieces[i].begin);
    const std::optional<std::string> masked = mask_piece(piece);
    const std::string_view first = masked ? std::string_view(*masked) : piece;
    const bool replaced = after_bearer && !piece.empty();
    if (replaced) {
      joined.append(kMaskedSecret);
      joined.append(trailing_non_alphanumerics(first));
    } else {
      joined.append(first);
    }
    after_bearer = !replaced && is_bearer(first);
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
  return truncate_chars(redact_command(cut_to_scalars(command, limit + kMaskMargin)), limit);
}

std::string redact_text(std::string_view text) {
  return mask_secrets(text);
}

std::string redact_and_cut_text(std::string_view text, std::size_t limit) {
  return truncate_chars(redact_text(cut_to_scalars(text, limit + kMaskMargin)), limit);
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
