#include "larger.hpp"

int main() { return larger(2, 1) == 2 && larger(1, 2) == 2 ? 0 : 1; }
