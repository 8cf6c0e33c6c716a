// SPDX-License-Identifier: MIT
#include "startup.h"

// Passes the arguments on untouched; if run returns, the status is 0.
int main(int argc, char** argv) {
    nubo::run(argc, argv);
}
