#pragma once

int larger(int a, int b);
