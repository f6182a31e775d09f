// Amounts whose two-decimal text is easy to get wrong: halves, binary fractions just below a
// half, signed zeros, values past whole cents' reach, tiny and infinite ones.
#pragma once

#include <limits>
#include <vector>

namespace dkt::test {

inline const std::vector<double>& awkward_amounts() {
  static const std::vector<double> amounts = {12.34,
                                              -12.34,
                                              0.0,
                                              -0.0,
                                              0.05,
                                              -0.05,
                                              100.0,
                                              1234567.89,
                                              9999999999999.99,
                                              1e13,
                                              -1e15,
                                              0.1 + 0.2,
                                              2.675,
                                              -0.001,
                                              0.005,
                                              1e-300,
                                              -7.1,
                                              123.456,
                                              std::numeric_limits<double>::infinity(),
                                              -std::numeric_limits<double>::infinity()};
  return amounts;
}

}  // namespace dkt::test
