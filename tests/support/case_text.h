// Text helpers of the tables of cases: a GoogleTest name made from a case's
// note, and messages compared against a pattern where part of the text is
// the request's own (an ARN, a generated id) or not worth spelling out.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace support {

// The note with every character that is not a letter or digit as '_', which
// GoogleTest takes as a test name.
inline std::string case_name(std::string_view note) {
  std::string name;
  for (char ch : note) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

// Whether `text` is `pattern` with each '*' standing for any run of text.
inline bool text_matches(std::string_view text, std::string_view pattern) {
  const size_t star = pattern.find('*');
  if (star == std::string_view::npos) return text == pattern;
  if (text.substr(0, star) != pattern.substr(0, star)) return false;
  const std::string_view rest = pattern.substr(star + 1);
  for (size_t at = star; at <= text.size(); ++at) {
    if (text_matches(text.substr(at), rest)) return true;
  }
  return false;
}

}  // namespace support
