/*
 * Builds exceptions whose message is composed once, at construction, and kept in the object, so
 * what() only hands out a pointer to it.
 */
#include "xml/exceptions.h"

#include "xml/extract.h"

namespace ZELNS::EXCEPT {

// The null test must come first, because constructing a std::string from a null pointer is
// undefined.
CZelException::CZelException(int32_t kind_, int32_t code_, int32_t detail_, const char *message)
    : kind(kind_), code(code_), detail(detail_), text(message ? message : "") {}

CZelException::~CZelException() = default;

const char *CZelException::what() const noexcept {
    return text.c_str();
}

} // namespace ZELNS::EXCEPT

namespace ZELNS::ACTCO {

namespace {

std::string missingElementText(int32_t tagNumber) {
    const char *name = XmlTagName(tagNumber);
    std::string text = "{ Missing mandatory element: ";
    if (name)
        text += name;
    else
        text += "#" + std::to_string(tagNumber);
    text += " }.";
    return text;
}

} // namespace

// The temporary message lives until the base constructor returns, and the base copies its bytes,
// so c_str() leaves no dangling pointer.
ExceptionXmlMissingMandatoryElement::ExceptionXmlMissingMandatoryElement(int32_t errorCode,
                                                                         int32_t tagNumber)
    : CZelException(kMissingMandatoryElementKind, errorCode, tagNumber,
                    missingElementText(tagNumber).c_str()) {}

ExceptionXmlMissingMandatoryElement::~ExceptionXmlMissingMandatoryElement() = default;

} // namespace ZELNS::ACTCO
