// A text between double quotes, escaped so that every character shows.
#pragma once

#include <string>
#include <string_view>

namespace fr {

// UTF-8 in, UTF-8 out.
std::string quote_escaped(std::string_view text);

// The same for UTF-16 that may hold unpaired surrogates; each shows as a code
// point escape such as \u{d800}.
std::string quote_escaped(std::u16string_view units);

}  // namespace fr
