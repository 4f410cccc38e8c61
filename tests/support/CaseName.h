#pragma once

// Parameterised cases that carry a `name` field: the name becomes the test's name and is what
// a failure message prints of the case.
//
//   INSTANTIATE_TEST_SUITE_P(Modes, SomeSuite, testing::ValuesIn(kCases), test::CaseName());
//
// and, in the namespace of the case type, `using test::PrintTo;`.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace quorvane::test {

struct CaseName {
    template <class Case> std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return std::string(info.param.name);
    }
};

template <class Case>
concept NamedCase = requires(const Case& c, std::ostream& os) {
    os << c.name;
};

// GoogleTest finds it by argument-dependent lookup; being constrained, it is preferred over
// GoogleTest's own catch-all printer.
template <NamedCase Case> void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

} // namespace quorvane::test
