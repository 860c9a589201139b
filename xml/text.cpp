/*
 * Escapes in a single pass that never rereads its output, so the ampersands it adds are not
 * escaped again.
 */
#include "xml/text.h"

namespace zel::xml {

void appendXmlText(std::string &out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
}

} // namespace zel::xml
