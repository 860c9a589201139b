// Scripted answers of the local activation service.
//
// A request text that starts with "!" is a directive list
// "!key=value;key=value;..." whose values are percent-decoded; any other text
// is an ordinary request, answered with "echo:" and the text.
#pragma once

#include <string>

namespace zelservice {

// What one request asks the service to do.
struct Script {
    std::string response;    // responseData of the answer: the echo or reply=
    int polls = 0;           // 0: answer at once; N: ready at the N-th receive; -1: never
    int delayMs = 0;         // wait before the answer
    bool fault = false;      // answer a SOAP fault instead of a response
    std::string faultCode;   // fault=
    std::string faultString; // string=
    std::string faultDetail; // detail=, raw XML placed inside the detail element
};

// Reads a request text into `out`. Returns the empty text on success, else a
// one-line description of what is wrong with the directive list.
std::string parseScript(const std::string &text, Script &out);

// Decodes %XX escapes; false when a '%' is not followed by two hex digits.
bool percentDecode(const std::string &in, std::string &out);

// The log form of a text: '%', controls, space and bytes from 0x7F up become %XX.
std::string percentEncode(const std::string &in);

} // namespace zelservice
