#pragma once
// UUID version 4 identifiers: terminal ids, event ids, message ids, the installation id.
//
// Thread affinity: any thread.
#include <string>
#include <string_view>

namespace zentravo {

// A new random UUID version 4 (RFC 9562) in its hyphenated lower-case form, 8-4-4-4-12. Aborts when the
// random source fails (see random.hpp).
std::string new_uuid_v4();

// True for the canonical text: 36 characters, lower-case hex digits and hyphens at 8, 13, 18 and 23.
bool is_canonical_uuid(std::string_view text);

// True when the text reads as a UUID in any of its written forms: 32 hex digits, hyphenated, hyphenated
// in braces, or "urn:uuid:" and hyphenated; hex digits in either case; any version. The supervisor's check
// that a terminal id parses as a UUID is this test.
bool parses_as_uuid(std::string_view text);

}  // namespace zentravo
