// Base64 with the URL-safe alphabet ("-" and "_" in place of "+" and "/")
// and padding (RFC 4648, section 5): how a return address travels in a
// query.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace glyphgate::base {

// `in` encoded, padded with '=' to a multiple of four characters, on one
// line.
std::string EncodeBase64Url(std::string_view in);

// Decodes `in` quantum by quantum, as RFC 4648 reads: four alphabet
// characters give three bytes; "xx==" and "xxx=" end the data. CR and LF
// anywhere are skipped (a mailer's line breaks). A missing or misplaced
// padding character, a character outside the alphabet, or data after the
// padding is an InvalidArgument error "illegal base64 data at input byte N"
// (N counts input bytes from 0). "" decodes to "".
StatusOr<std::string> DecodeBase64Url(std::string_view in);

}  // namespace glyphgate::base
