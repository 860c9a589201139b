// Exceptions raised while reading the target description.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace ZELNS::EXCEPT {

// Base of the module's exceptions. Copyable; a copy carries all four fields.
class CZelException : public std::exception {
public:
    // A null message gives an empty text.
    CZelException(int32_t kind, int32_t code, int32_t detail, const char *message);
    ~CZelException() override;
    // The message; valid as long as this object lives.
    const char *what() const noexcept override;

    int32_t kind;   // kind of failure (35: a mandatory element is missing)
    int32_t code;   // which reading failed
    int32_t detail; // for a missing element, its tag number
    std::string text;
};

} // namespace ZELNS::EXCEPT

namespace ZELNS::ACTCO {

constexpr int32_t kMissingMandatoryElementKind = 35;
constexpr int32_t kMissingIntElementCode = 0x80001;  // element read as an integer
constexpr int32_t kMissingTextElementCode = 0x80002; // element read as text

// A mandatory element of the target description is absent. The text is
// "{ Missing mandatory element: NAME }.", NAME being the tag table's name for
// the number; for a number outside the table it is "#" and the number
// (e.g. "{ Missing mandatory element: #200 }.").
class ExceptionXmlMissingMandatoryElement : public ZELNS::EXCEPT::CZelException {
public:
    ExceptionXmlMissingMandatoryElement(int32_t code, int32_t tagNumber);
    ~ExceptionXmlMissingMandatoryElement() override;
};

} // namespace ZELNS::ACTCO
