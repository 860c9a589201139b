// The exceptions of the target description reading.
#include "xml/exceptions.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <type_traits>

using ZELNS::ACTCO::ExceptionXmlMissingMandatoryElement;
using ZELNS::EXCEPT::CZelException;

namespace {

// Pins down the exception types that the target description reading throws: their inheritance and
// copying at compile time, then their field values and texts at run time. The base carries three
// integers and a text, and what() hands out that text. The derived type is built from a code and a
// tag number alone and fills in the kind and the message itself. Handlers may therefore catch at
// any of the three levels or keep a copy.
static_assert(std::is_base_of_v<std::exception, CZelException>);
static_assert(std::is_base_of_v<CZelException, ExceptionXmlMissingMandatoryElement>);
static_assert(std::has_virtual_destructor_v<CZelException>);
static_assert(std::is_copy_constructible_v<CZelException>);
static_assert(std::is_copy_assignable_v<CZelException>);
static_assert(std::is_copy_constructible_v<ExceptionXmlMissingMandatoryElement>);
static_assert(sizeof(ExceptionXmlMissingMandatoryElement) == sizeof(CZelException),
              "the derived exception adds no fields");

TEST(CZelException, Fields) {
    CZelException e(7, -3, 12, "some text");
    EXPECT_EQ(e.kind, 7);
    EXPECT_EQ(e.code, -3);
    EXPECT_EQ(e.detail, 12);
    EXPECT_EQ(e.text, "some text");
    EXPECT_STREQ(e.what(), "some text");
    // Compares addresses, not characters: what() points into the exception's own text, so the
    // pointer is good only while that object lives.
    EXPECT_EQ(e.what(), e.text.c_str());
}

TEST(CZelException, NullMessageGivesEmptyText) {
    // Building a std::string straight from a null pointer is undefined, so the constructor has to
    // turn null into an empty text.
    CZelException e(1, 2, 3, nullptr);
    EXPECT_EQ(e.text, "");
    EXPECT_STREQ(e.what(), "");
}

TEST(CZelException, CopyTakesAllFields) {
    const CZelException original(4, 5, 6, "copied");
    CZelException copy(original);
    EXPECT_EQ(copy.kind, 4);
    EXPECT_EQ(copy.code, 5);
    EXPECT_EQ(copy.detail, 6);
    EXPECT_STREQ(copy.what(), "copied");
    // On two const char pointers this compares addresses: the copy must own its buffer, or its
    // what() would dangle once the original is gone.
    EXPECT_NE(copy.what(), original.what());

    // Starts from values that differ from the original's in all four fields, so a field the
    // assignment skipped would show.
    CZelException assigned(0, 0, 0, "");
    assigned = original;
    EXPECT_EQ(assigned.kind, 4);
    EXPECT_EQ(assigned.code, 5);
    EXPECT_EQ(assigned.detail, 6);
    EXPECT_STREQ(assigned.what(), "copied");
}

TEST(ExceptionXmlMissingMandatoryElement, KindCodeDetailText) {
    const struct {
        int32_t code;
        int32_t tag;
        const char *text;
    } cases[] = {
        {0x80002, 179, "{ Missing mandatory element: URI }."},
        {0x80001, 89, "{ Missing mandatory element: Port }."},
        {0x80002, 66, "{ Missing mandatory element: Host }."},
        {0x80001, 0, "{ Missing mandatory element: Action }."},
        {0x80002, 188, "{ Missing mandatory element: Virtual }."},
        {0x80002, 200, "{ Missing mandatory element: #200 }."},
    };
    // The code is passed through unchanged, while the message comes from the tag number. Tag 0 is
    // a real entry, Action, and 200 lies past the table's 189 entries, so its message shows #200.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ExceptionXmlMissingMandatoryElement e(c.code, c.tag);
        EXPECT_EQ(e.kind, 35);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.detail, c.tag);
        EXPECT_EQ(e.text, c.text);
        EXPECT_STREQ(e.what(), c.text);
    }
}

TEST(ExceptionXmlMissingMandatoryElement, CaughtAsEachBase) {
    try {
        throw ExceptionXmlMissingMandatoryElement(0x80002, 179);
    } catch (const ExceptionXmlMissingMandatoryElement &e) {
        EXPECT_EQ(e.detail, 179);
    }
    try {
        throw ExceptionXmlMissingMandatoryElement(0x80001, 89);
    } catch (const CZelException &e) {
        EXPECT_EQ(e.kind, 35);
        EXPECT_EQ(e.code, 0x80001);
        EXPECT_EQ(e.detail, 89);
        EXPECT_STREQ(e.what(), "{ Missing mandatory element: Port }.");
    }
    try {
        throw ExceptionXmlMissingMandatoryElement(0x80002, 66);
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "{ Missing mandatory element: Host }.");
    }
}

TEST(ExceptionXmlMissingMandatoryElement, CopyKeepsText) {
    std::string kept;
    try {
        throw ExceptionXmlMissingMandatoryElement(0x80002, 179);
    } catch (const CZelException &e) {
        // Slicing is harmless because the derived type adds no fields. The text is moved on to a
        // std::string since the copy ends with the handler.
        const CZelException copy(e); // sliced to the base: all four fields remain
        EXPECT_EQ(copy.kind, 35);
        EXPECT_EQ(copy.code, 0x80002);
        EXPECT_EQ(copy.detail, 179);
        kept = copy.what();
    }
    EXPECT_EQ(kept, "{ Missing mandatory element: URI }.");

    const ExceptionXmlMissingMandatoryElement original(0x80001, 89);
    const ExceptionXmlMissingMandatoryElement copy(original);
    EXPECT_EQ(copy.kind, 35);
    EXPECT_EQ(copy.code, 0x80001);
    EXPECT_EQ(copy.detail, 89);
    EXPECT_STREQ(copy.what(), "{ Missing mandatory element: Port }.");
}

} // namespace
