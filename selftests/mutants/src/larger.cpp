#include "larger.hpp"

// `a >= b` picks b when the two are equal, which is a as well.
int larger(int a, int b) { return a > b ? a : b; }
