// Finding elements of the target description by plain text search.
//
// The text is never parsed: an element N is found by a byte-exact,
// case-sensitive search for "<N>" and "</N>", with a separate test for the
// empty form "<N/>". Entities, comments, CDATA, attributes and nesting have no
// meaning. The rules below are relied on by callers and are kept as they are:
//  - Only the first occurrence of each tag counts.
//  - The empty-form probe is "<N" without a closing bracket, so it matches any
//    name beginning with N, and only its first occurrence is looked at: the
//    result is true when the first ">" after it is preceded by "/".
//  - An opening tag with attributes or white space before ">" is not found.
//
// Tag numbers index the table of kTagCount names. A number outside
// 0..kTagCount-1 names no element: XmlTagName returns nullptr, and every
// operation that takes a tag number treats the element as absent (false, an
// empty text, or ExceptionXmlMissingMandatoryElement whose message names the
// number as "#<number>"). No search is made for it.
#pragma once

#include <cstdint>
#include <string>

#include "xml/exceptions.h"

namespace ZELNS::ACTCO {

constexpr int32_t kTagCount = 189;

// Tag numbers read from the target description.
constexpr int32_t kTagHost = 66;
constexpr int32_t kTagPasswd = 84;
constexpr int32_t kTagPollInterval = 88;
constexpr int32_t kTagPort = 89;
constexpr int32_t kTagProxyDetails = 93;
constexpr int32_t kTagTimeout = 167;
constexpr int32_t kTagUri = 179;
constexpr int32_t kTagUserid = 181;

// The element name of a tag number; nullptr for a number outside the table.
const char *XmlTagName(int32_t tag);

// True when the first "<name" in the text is in the empty form ("<name/>",
// "<name attr='v' />", and also "<nameSuffix/>").
bool XmlIsEmptyElement(const std::string &text, const std::string &name);
bool XmlIsEmptyElement(const std::string &text, int32_t tag);

// The bytes between the first "<name>" and the first "</name>", both searched
// from the start of the text. When that closing tag stands before the opening
// one, the text runs to the end. The empty form gives true and an empty out.
// When the element is missing, out keeps its contents.
bool XmlFindElementText(const std::string &text, const std::string &name, std::string &out);
bool XmlGetElement(const std::string &text, int32_t tag, std::string &out);

// As XmlGetElement; a missing element throws ExceptionXmlMissingMandatoryElement
// with kMissingTextElementCode. A present but empty element is not missing.
std::string XmlGetMandatoryElement(const std::string &text, int32_t tag);

// The element's text after XmlDecimal; a missing element throws
// ExceptionXmlMissingMandatoryElement with kMissingIntElementCode.
int32_t XmlGetMandatoryInt(const std::string &text, int32_t tag);

// True for the empty form, or when "</name>" follows the first "<name>"
// (searched from the opening tag, unlike XmlFindElementText).
bool XmlHasElement(const std::string &text, int32_t tag);

// "<name>" + XmlFindElementText's text + "</name>"; out keeps its contents
// when the element is missing. The empty form rebuilds to "<name></name>".
bool XmlGetWholeElement(const std::string &text, const std::string &name, std::string &out);
// As above; a missing element gives an empty text.
std::string XmlGetWholeElement(const std::string &text, int32_t tag);

// Decimal reading: skips leading ASCII white space, takes one optional sign and
// the decimal digits that follow, ignores the rest. No digits give 0; values
// beyond the int32 range saturate. No hexadecimal or octal prefixes.
int32_t XmlDecimal(const std::string &text);

} // namespace ZELNS::ACTCO
