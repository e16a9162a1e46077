#include <cstdio>

int main() {
    std::puts("usage: quillon");
    return 0;
}
