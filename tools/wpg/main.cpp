#include <cstdio>
int main() { std::puts("wpg"); return 0; }
