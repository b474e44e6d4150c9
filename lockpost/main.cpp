/*
 * Runs the shared driver with operations that lock each queue separately.
 */
#include "lockpost.hpp"

int main(int argc, char* argv[]) { return post::Post_main(&lockpost::PROGRAM, argc, argv); }
