// Writing text into XML: the one escaping rule of the library's own documents and details.
#pragma once

#include <string>
#include <string_view>

namespace zel::xml {

// Appends `text` as XML character data: '&', '<' and '>' become entity references, every
// other byte is copied unchanged.
void appendXmlText(std::string &out, std::string_view text);

} // namespace zel::xml
